#pragma once

// Module signing under UEFI Secure Boot. The setup program keeps a Machine Owner Key of its own
// in "/var/lib/sb" (mode 0700, every file it writes 0600): the certificate "MOK.2" (DER) and
// the private key, which lies in plain form ("MOK.1") only while a signing step runs and is
// kept session-encrypted ("MOK.secdata", "MOK.secmeta", "MOK.seclock") between steps. It asks
// mokutil to enrol the certificate (confirmed in the firmware at the next boot), signs every
// file of an installed module with the kernel's sign-file and records the outcome in the
// process-wide Secure Boot state that the final screen reads.
//
// The enrolment password of the fallback way is random per install, made when that way is
// first taken, handed to mokutil only as a crypt(3) hash in "f.hh", and never logged: the final
// screen alone shows it (GetSecureBootEnrolmentPassword).

#include <string>

// The outcomes of the signing step and of the final screen's reboot question.
enum SecureBootStateValue : int {
    kSecureBootOff = 0,
    kSecureBootCentos7FixFailed = 1,
    kSecureBootOracleUek = 2,
    kSecureBootHeadersMissing = 3,
    kSecureBootKeyGenerationFailed = 4,
    kSecureBootEnrolmentFailed = 5,
    kSecureBootSigningFailed = 6,
    kSecureBootEnrolmentRootPassword = 7,
    kSecureBootEnrolmentPassword = 8,
    kSecureBootKeyEnrolled = 9,
    kSecureBootRestartChosen = 10,
    kSecureBootRestartDeclined = 11,
};

namespace SecureBootUtils {

// Signs every file of the module under the running kernel's module tree, making and enrolling
// the key first when needed, and sets the Secure Boot state. True when every file of the module
// was signed; false (state 0) when Secure Boot is off, and false on every failure (its state),
// a single file left unsigned included. Raises the
// FatalError for a missing mokutil while the firmware reports Secure Boot on, and the error of a
// stored key that cannot be decrypted.
bool sign_kernel_module(const char* module);

// For the purge: deletes the product's signing key from the key directory, the private key in
// plain and stored form (and a pair whose making was cut short), the store's lock and the
// enrolment password's hash, and then the
// directory when nothing else is left in it. The certificate "MOK.2" is public and stays while
// the key may still be enrolled: taking it out of the firmware (mokutil --delete) needs it.
// True when none of those files is left; each failure is logged.
bool RemoveSigningKey();
// The text telling the administrator how to take the product's key out of the firmware, with
// the certificate's path (UTF-8); empty when there is no certificate.
std::string EnrolledKeyRemovalText();

}  // namespace SecureBootUtils

void SetSecureBootState(int state);
int GetSecureBootState();

// The enrolment password of the fallback way, for the final screen; empty until that way was
// taken.
std::string GetSecureBootEnrolmentPassword();

// The key directory and its entries.
inline constexpr char kSecureBootKeyDir[] = "/var/lib/sb";

// The steps of sign_kernel_module, each logging what it does; true on success.
bool do_sb_state();
bool do_fix_centos7_bug();
bool sb_keys_exist();
bool generate_sb_keys();
void decrypt_sb_keys();
void encrypt_sb_keys();
bool check_if_sb_keys_imported();
bool do_import_sb_keys_root_pass();
bool do_import_sb_keys_veltrano_pass();
bool do_sign_kernel_module(const char* module);
// Compresses the signed FILE back to the form EXTENSION (".xz", ".gz", ".zst"; anything else
// needs nothing). False when the tool is missing or fails.
bool compress_module(const std::string& file, const std::string& extension);
