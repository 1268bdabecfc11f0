// The setup program's archive as the build makes it: every member the program extracts or reads
// is there under its name, the catalogues load, and the libraries are ELF files of this machine.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalogue.h"
#include "core/split_string.h"
#include "core/text_conversion.h"
#include "files/resource_member.h"

namespace {

// As the deleter of Archive this closes the archive on every way out of a test, including the
// early return of a failed ASSERT. unique_ptr does not call it for a null pointer.
struct ArchiveCloser {
    void operator()(i_dir* archive) const { CloseResourceArchive(archive); }
};
using Archive = std::unique_ptr<i_dir, ArchiveCloser>;

// The archive is opened by a UTF-16 path, so the build's path is converted first. Callers must
// check the result for null before they use it.
Archive OpenArchive() {
    std::u16string path;
    Common::Utf8ToUtf16(path, AGENT_SETUP_ARCHIVE);
    return Archive(OpenResourceArchive(path.c_str()));
}

// A missing iterator gives an empty set. Names are converted to UTF-8 and keep their language
// prefix, as in "de/agentsetup_Fleetmark.msg", so they compare directly with the literals in the
// tests.
std::set<std::string> MemberNames(i_dir* archive) {
    std::set<std::string> names;
    std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
    for (; it && !it->Bad(); it->Next()) {
        std::string name;
        Common::Utf16ToUtf8(name, it->GetName());
        names.insert(name);
    }
    return names;
}

// The member whole ("en" reads the top level), empty when missing or empty.
std::string ReadMember(i_dir* archive, const std::string& name, const char* language = "en") {
    // The caller cannot tell a missing member from an empty one by the result; where presence
    // matters, the tests look the name up in MemberNames.
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> block(
        ReadResourceMember(archive, name.c_str(), language, &length));
    if (!block) return {};
    return std::string(reinterpret_cast<const char*>(block.get()), length);
}

// The {} is a default-constructed iterator, which marks the end of the stream. A file that cannot
// be opened reads as "".
std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Libraries the program extracts (under these member names) and loads.
const std::vector<std::string> kLibraries = {
    "libgcc_s.so.1", "libstdc++.so.6", "libssp.so.0", "libcrypt.so.1", "libpopt.so",
    "libslang.so",   "libnewt.so",     "libcrypto.so.3", "libssl.so.3", "fips.so"};

TEST(SetupArchive, HoldsEveryMemberTheProgramTakes) {
    Archive archive = OpenArchive();
    ASSERT_TRUE(archive) << AGENT_SETUP_ARCHIVE;
    const std::set<std::string> names = MemberNames(archive.get());
    std::vector<std::string> wanted = {
        "agentsetup_Fleetmark.msg", "de/agentsetup_Fleetmark.msg", "ru/agentsetup_Fleetmark.msg",
        "locales", "install.xml", "resource.xml", "def_config", "rpmrc", "macros",
        "RPM-GPG-KEY-Veltrano-2", "cert_bundle.pem", "openssl", "openssl_fips.cnf",
        "openssl_nofips.cnf", "fipsmodule.cnf"};
    wanted.insert(wanted.end(), kLibraries.begin(), kLibraries.end());
    // A failed EXPECT does not stop the loop, so one run reports all the missing members by name.
    for (const std::string& name : wanted) EXPECT_TRUE(names.count(name)) << name;

    EXPECT_EQ(ReadMember(archive.get(), "RPM-GPG-KEY-Veltrano-2"), ReadFile(AGENT_PACKAGES_KEY));
    // The comparison above would also hold if both sides were empty; the armour header shows that
    // there is a key in the member.
    EXPECT_NE(ReadMember(archive.get(), "RPM-GPG-KEY-Veltrano-2")
                  .find("-----BEGIN PGP PUBLIC KEY BLOCK-----"),
              std::string::npos);
    // The bundle is compared byte for byte with that of the machine running the test, so the
    // archive has to be built from the same state of the system certificates.
    EXPECT_EQ(ReadMember(archive.get(), "cert_bundle.pem"),
              ReadFile("/etc/ssl/certs/ca-certificates.crt"));
    // Both families of distribution are recognised.
    const std::string records = ReadMember(archive.get(), "def_config");
    EXPECT_NE(records.find("deb.file=/etc/debian_version"), std::string::npos);
    EXPECT_NE(records.find("rhel9.file=/etc/redhat-release"), std::string::npos);
}

TEST(SetupArchive, ResourceStringsNameTheMembers) {
    Archive archive = OpenArchive();
    ASSERT_TRUE(archive);
    const std::set<std::string> names = MemberNames(archive.get());
    DynamicResource* strings = CreateDynamicResource(archive.get(), "resource.xml");
    ASSERT_TRUE(strings);
    // A key that is not found gives "", and the failure message below then ends in a bare "key=".
    const auto text = [&](const char* key) {
        std::string value;
        if (const char16_t* found = FindResourceString(strings, key))
            Common::Utf16ToUtf8(value, found);
        return value;
    };
    // Each of these strings names a member the program extracts.
    for (const char* key : {"rpm_gpg_key_name", "openssl_cnf_name_fips", "openssl_cnf_name_nofips",
                            "fips_module_cnf_name", "openssl_exe_name", "fips_dll_name"}) {
        EXPECT_TRUE(names.count(text(key))) << key << "=" << text(key);
    }
    EXPECT_EQ(text("rpm_gpg_key_name"), "RPM-GPG-KEY-Veltrano-2");
    // This name and openssl_exe_target_name are compared with fixed values and not looked up among
    // the members. The archive holds the configuration under two other names, openssl_fips.cnf and
    // openssl_nofips.cnf.
    EXPECT_EQ(text("openssl_cnf_name"), "openssl.cnf");
    EXPECT_EQ(text("openssl_exe_target_name"), "openssl");
    EXPECT_EQ(text("brand_name"), "Veltrano");
    // The product's own uninstall directory is ".../Restorvia/uninstall": its records are told
    // apart from other products' by this name.
    EXPECT_EQ(text("product_short_name"), "Restorvia");
    EXPECT_EQ(text("product_family_short_name"), "Restorvia");
    EXPECT_EQ(text("upgrade_root_regkey"), "Software\\Veltrano\\UpgradeTool");
    EXPECT_EQ(text("upgrade_executable_regvalue"), "executable");
    // The strings have no owner that frees them, so this call must be reached: the checks after
    // the null test are all EXPECT, since an ASSERT would return past it. The archive they were
    // made from is still open here.
    DestroyDynamicResource(strings);
}

TEST(SetupArchive, CataloguesLoadForEveryListedLocale) {
    Archive archive = OpenArchive();
    ASSERT_TRUE(archive);
    const std::string locales = ReadMember(archive.get(), "locales");
    // Fatal because back() on an empty string is undefined.
    ASSERT_FALSE(locales.empty());
    // A line feed at the end would stay attached to the last code: "en,de,ru\n" would give "ru\n",
    // and no catalogue would be found under that language.
    EXPECT_NE(locales.back(), '\n') << "no line end after the list";
    std::vector<std::string> codes;
    Common::SplitString(locales, ',', codes);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), "en");
    // English is built in: the top-level catalogue is there and empty.
    EXPECT_EQ(ReadMember(archive.get(), Common::kCatalogueMemberName), "");
    // Starts at 1 because entry 0 is "en", whose catalogue is empty and has nothing to validate.
    for (size_t i = 1; i < codes.size(); ++i) {
        const std::string block =
            ReadMember(archive.get(), Common::kCatalogueMemberName, codes[i].c_str());
        EXPECT_TRUE(Common::IsValidCatalogue(reinterpret_cast<const unsigned char*>(block.data()),
                                             block.size()))
            << codes[i];
    }
}

TEST(SetupArchive, LibrariesAreElfFilesOfThisMachine) {
    Archive archive = OpenArchive();
    ASSERT_TRUE(archive);
    // The header of the running test is the reference, so the test names no architecture and
    // follows the machine it was built for.
    Elf64_Ehdr own;
    std::ifstream self("/proc/self/exe", std::ios::binary);
    ASSERT_TRUE(self.read(reinterpret_cast<char*>(&own), sizeof own));

    std::vector<std::string> elves = kLibraries;
    elves.push_back("openssl");
    for (const std::string& name : elves) {
        SCOPED_TRACE(name);
        const std::string data = ReadMember(archive.get(), name);
        // The copy below reads a whole header, so a shorter or missing member has to end the test
        // here.
        ASSERT_GE(data.size(), sizeof(Elf64_Ehdr));
        Elf64_Ehdr header;
        // Copied out because the bytes of a string need not be aligned for an Elf64_Ehdr.
        std::memcpy(&header, data.data(), sizeof header);
        EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
        EXPECT_EQ(header.e_ident[EI_CLASS], own.e_ident[EI_CLASS]);
        EXPECT_EQ(header.e_ident[EI_DATA], own.e_ident[EI_DATA]);
        EXPECT_EQ(header.e_machine, own.e_machine);
        // Shared libraries are ET_DYN. The openssl program must match the test's own type, which
        // is ET_DYN for a position-independent executable and ET_EXEC otherwise.
        EXPECT_EQ(header.e_type, name == "openssl" ? own.e_type : ET_DYN);
    }
}

}  // namespace
