#pragma once

// The distribution the setup program runs on, as one set of LV_* flags: the distribution table
// "def_config" (a data file of the run) lists records of a file, a text it must contain and the
// flags that then apply; the first record that matches wins and is kept for the run. Beside it,
// small probes of the running system: the kernel release and its version code, the library a
// program is linked against and the glibc version. Nothing here throws to its callers except
// ParseDistroConfig.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

// The distribution flags (fixed values; bit 0x40 is unused).
inline constexpr uint32_t LV_MANUAL = 0x1;
inline constexpr uint32_t LV_BROKEN_AUTOINSTALL = 0x2;
inline constexpr uint32_t LV_VIRTUOZZO = 0x4;
inline constexpr uint32_t LV_FORCE_CPIO = 0x8;
inline constexpr uint32_t LV_CONFIG_FROM_BOOT = 0x10;
inline constexpr uint32_t LV_TUNE_CJK_TERMINAL = 0x20;
inline constexpr uint32_t LV_DKMS_NO_CLEAN_KERNEL = 0x80;
inline constexpr uint32_t LV_KERNEL_SRC_IN_SOURCE = 0x100;
inline constexpr uint32_t LV_DEEP_RPMDB_CHECK = 0x200;
inline constexpr uint32_t LV_USE_YUM_INSTALL = 0x400;
inline constexpr uint32_t LV_USE_CIFS_MOUNT = 0x800;
inline constexpr uint32_t LV_UTF8_CHECK = 0x1000;
inline constexpr uint32_t LV_DKMS_EXPLICIT_MODULES_DIR_KERNEL = 0x2000;
inline constexpr uint32_t LV_VIRTUOZZO_LINUX = 0x4000;
inline constexpr uint32_t LV_USE_APT_INSTALL = 0x8000;
inline constexpr uint32_t LV_NO_VANTEL = 0x10000;
inline constexpr uint32_t LV_BROKEN_GLIBC_RESOLVE = 0x20000;
inline constexpr uint32_t LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM = 0x40000;
inline constexpr uint32_t LV_INSTALL_JAVA8_FOR_QMS_VIA_APT = 0x80000;
inline constexpr uint32_t LV_TRY_TO_BUILD_FSGUARD = 0x100000;
inline constexpr uint32_t LV_NO_DKMS_CLOUD_LINUX = 0x200000;
inline constexpr uint32_t LV_CERT_EXTENDED_KEY = 0x400000;
inline constexpr uint32_t LV_DEBIAN11_LINUX = 0x800000;
inline constexpr uint32_t LV_PROXMOX_VIRTUAL_ENVIRONMENT = 0x1000000;

// One record of the table.
struct DistroRecord {
    std::string id;                     // the name before the first '.' of its keys
    std::optional<std::string> file;    // the file to look into
    std::optional<std::string> substr;  // the text it must contain
    uint32_t flags = 0;                 // LV_* bits
};

// The process-wide records in the order their ids first occur; never shrinks.
const std::deque<DistroRecord>& GetDistroRecords();

// Reads the table's lines from the stream into the records (lines of up to 4095 bytes; longer
// ones are parsed in pieces). Malformed lines are logged at error level and skipped.
void ParseDistroTable(FILE* stream);

// Extracts "def_config" into a private directory below the temporary root, parses it and
// removes both again. Throws what ExtractDataFile throws; a copy that cannot be opened adds
// nothing.
void ParseDistroConfig();

// The detected record, the table parsed on first use; null when nothing matched (asked again
// on the next call) or the table could not be read ("failed to get linux version: ..." logged).
const DistroRecord* DetectLinuxSystem();

// True when a record is detected and its flags share a bit with the mask.
bool HasLinuxFlag(uint32_t mask);

// The detected record's id; none when nothing is detected.
std::optional<std::string> GetLinuxSystemId();

// The release field of uname; empty when uname fails.
std::string GetKernelRelease();
// The release read as "%i.%i.%i" (major * 65536 + minor * 256 + patch), else "%i.%i", else 0.
int GetKernelVersionCode(const std::string& release);
// GetKernelVersionCode of the running kernel's release.
int GetKernelVersionCode();

// The third word of the first line of `ldd <program>` that holds the library's name: the path
// the linker resolves it to. Empty when there is no such line or ldd cannot be run.
std::string FindLinkedLibrary(const std::string& library, const std::string& program);
// The command FindLinkedLibrary runs for PROGRAM (through POpen).
std::string LinkedLibraryQuery(const std::string& program);

// The running glibc's version (the C library's own answer first, then the probes of
// GlibcVersionOfFile on the library ls is linked against); none when none can tell it.
std::optional<std::string> GetGlibcVersion();
// The glibc version a library path tells: a link to "libc-<version>.so" gives the version, any
// other link none; a file that is no link is asked of "/bin/rpm -qf" when rpm is there (the
// package's name without "glibc-"). None otherwise.
std::optional<std::string> GlibcVersionOfFile(const std::string& path);
