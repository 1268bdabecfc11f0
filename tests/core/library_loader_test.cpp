/*
 * Runs the library loader on small test libraries copied into a temporary directory and on system
 * libraries such as zlib. Extract puts a copy in place, a child process loads it, and the parent
 * then looks whether the file is still there. Children are needed because loaded objects stay with
 * their process and several failures are meant to end it. CountLoaded shows which files were
 * really mapped, and Call shows that a symbol can be reached through the loader.
 */
#include "core/library_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::RunInChild;

// How many objects loaded in the process have a file name that contains `part`.
int CountLoaded(const std::string& part) {
    // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture; the search
    // text and the count travel through its data pointer.
    struct Search {
        std::string part;
        int count;
    } search{part, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && std::string(info->dlpi_name).find(s->part) != std::string::npos)
                ++s->count;
            // Zero continues the walk. Any other value would stop it at the first match and hide a
            // second copy.
            return 0;
        },
        &search);
    return search.count;
}

using Value = int (*)();

// The result of resolve_symbol needs no null check here: an unknown symbol ends the process with
// code 1, as the table of failures below expects.
int Call(const char* symbol) {
    return reinterpret_cast<Value>(Common::resolve_symbol(symbol))();
}

class LibraryLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "library_loader_test.XXXXXX";
        // The random suffix makes the path unique, so CountLoaded(dir_) counts the copies of this
        // test and no system library.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Copies a library to dir_/<name>, as the program extracts its own copies.
    std::string Extract(const char* library, const std::string& name) {
        const std::string target = dir_ + "/" + name;
        // The popt and pair tests leave kept copies behind and then extract the same names again,
        // which copy_file would refuse without this option.
        fs::copy_file(library, target, fs::copy_options::overwrite_existing);
        return target;
    }

    // Runs body in a child; expects it to end normally.
    static void InChild(const std::function<void()>& body) {
        // Bodies return void because the ASSERT macros contain a bare return; this wrapper adds
        // the exit code that RunInChild wants.
        const auto result = RunInChild([&body] {
            body();
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }

    std::string dir_;
};

TEST_F(LibraryLoaderTest, SystemLibraryByName) {
    InChild([] {
        // The failed attempt comes first to show that it neither ends the process nor spoils the
        // next load.
        EXPECT_FALSE(Common::try_load("libagent-no-such-library.so.9"));
        EXPECT_TRUE(Common::try_load("libz.so.1"));
        auto version = reinterpret_cast<const char* (*)()>(Common::resolve_symbol("zlibVersion"));
        ASSERT_NE(version, nullptr);
        // Just the major version is compared, so the test holds for whichever zlib 1 the system
        // has.
        EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
    });
}

TEST_F(LibraryLoaderTest, ExtractedCopyIsRemovedUnlessKept) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        const std::string copy = Extract(LOADER_DEP_LIBRARY, "libcore_loader_dep.so");
        InChild([&] {
            Common::load_extracted(copy.c_str(), keep);
            EXPECT_EQ(Call("loader_dep_value"), 7);
            // The full path is searched for, so a library of the same name from elsewhere would
            // not count.
            EXPECT_EQ(CountLoaded(copy), 1);
        });
        // Looked at after the child has ended: the file must be gone when keep is false and
        // present when it is true, so the expected answer is keep itself.
        EXPECT_EQ(fs::exists(copy), keep);
        const std::string second = Extract(LOADER_DEP_LIBRARY, "libssl-agent-test.so");
        InChild([&] { Common::load_extracted_library(second.c_str(), keep); });
        EXPECT_EQ(fs::exists(second), keep);
    }
}

TEST_F(LibraryLoaderTest, ExtractedLibraryNeverLoadsASecondCopy) {
    // A library the process already holds (as libcurl holds libcrypto) is used as it is.
    const std::string first = Extract(LOADER_DEP_LIBRARY, "libcore_loader_dep.so");
    // The second copy needs the same file name under another path, and copy_file does not create
    // directories.
    fs::create_directory(dir_ + "/again");
    const std::string second = Extract(LOADER_DEP_LIBRARY, "again/libcore_loader_dep.so");
    InChild([&] {
        // Plain dlopen goes past the loader, which has to notice by itself that the process holds
        // a library of this name. The copy in again/ is a different file, so loading it by path
        // would raise the count to 2.
        ASSERT_NE(dlopen(first.c_str(), RTLD_NOW), nullptr);
        Common::load_extracted(second.c_str(), false);
        EXPECT_EQ(CountLoaded("libcore_loader_dep.so"), 1);
        EXPECT_EQ(Call("loader_dep_value"), 7);
    });
    EXPECT_FALSE(fs::exists(second));

    // A system library of the same name is preferred to the extracted copy.
    const std::string zlib = Extract(LOADER_DEP_LIBRARY, "libz.so.1");
    InChild([&] {
        // The copy is the test library under zlib's name and has no zlibVersion, so finding that
        // symbol shows that the system's zlib was taken.
        Common::load_extracted(zlib.c_str(), false);
        EXPECT_EQ(CountLoaded(dir_), 0);
        EXPECT_NE(Common::resolve_symbol("zlibVersion"), nullptr);
    });
    EXPECT_FALSE(fs::exists(zlib));
}

TEST_F(LibraryLoaderTest, SystemLibraryIsPreferredAndTheCopyStillRemoved) {
    // A null pointer ends the list. The plain .so name usually comes with development packages,
    // while libpopt.so.0 is the run-time name.
    const char* names[] = {"libpopt.so", "libpopt.so.0", nullptr};
    for (const bool keep : {false, true}) {
        const std::string copy = Extract(LOADER_DEP_LIBRARY, "libpopt.so");
        InChild([&] {
            Common::load_system_or_extracted(names, copy.c_str(), keep);
            EXPECT_EQ(CountLoaded(dir_), 0) << "the extracted copy was loaded";
            EXPECT_NE(Common::resolve_symbol("poptGetContext"), nullptr);
        });
        // The copy went unused, yet keep still decides whether it stays.
        EXPECT_EQ(fs::exists(copy), keep);
    }
    const char* missing[] = {"libagent-no-such-library.so", nullptr};
    const std::string copy = Extract(LOADER_DEP_LIBRARY, "libpopt.so");
    InChild([&] {
        Common::load_system_or_extracted(missing, copy.c_str(), false);
        EXPECT_EQ(CountLoaded(copy), 1);
        EXPECT_EQ(Call("loader_dep_value"), 7);
    });
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(LibraryLoaderTest, PairLoadsTheExtractedDependencyFirst) {
    const char* missing[] = {"libagent-no-such-newt.so", nullptr};
    for (const bool keep : {false, true}) {
        const std::string dep = Extract(LOADER_DEP_LIBRARY, "libcore_loader_dep.so");
        const std::string main = Extract(LOADER_MAIN_LIBRARY, "libcore_loader_main.so");
        InChild([&] {
            // The main library is passed before its dependency but must be loaded after it,
            // because its call to loader_dep_value has to find a library that provides it.
            Common::load_system_or_extracted_pair(missing, main.c_str(), dep.c_str(), keep);
            // The dependency gives 7 and the main library adds 1, so 8 shows that the two were
            // linked to each other.
            EXPECT_EQ(Call("loader_main_value"), 8);
            EXPECT_EQ(CountLoaded(dir_), 2);
        });
        EXPECT_EQ(fs::exists(dep), keep);
        EXPECT_EQ(fs::exists(main), keep);
    }
    // When the system has the library, neither copy is loaded.
    const char* zlib[] = {"libz.so.1", nullptr};
    const std::string dep = Extract(LOADER_DEP_LIBRARY, "libcore_loader_dep.so");
    const std::string main = Extract(LOADER_MAIN_LIBRARY, "libcore_loader_main.so");
    InChild([&] {
        Common::load_system_or_extracted_pair(zlib, main.c_str(), dep.c_str(), false);
        EXPECT_EQ(CountLoaded(dir_), 0);
    });
    EXPECT_FALSE(fs::exists(dep));
    EXPECT_FALSE(fs::exists(main));
}

TEST_F(LibraryLoaderTest, ManyLibrariesFitTheHandleTable) {
    std::vector<std::string> copies;
    // The dynamic linker tells objects apart by file, so twelve copies with the same content count
    // as twelve libraries.
    for (int i = 0; i < 12; ++i)
        copies.push_back(Extract(LOADER_DEP_LIBRARY, "libmany" + std::to_string(i) + ".so"));
    InChild([&] {
        for (const auto& copy : copies) ASSERT_NE(Common::load_or_die(copy.c_str()), nullptr);
        // This is the thirteenth library, and zlibVersion is in none of the twelve copies, so the
        // lookup below has to get past them.
        EXPECT_TRUE(Common::try_load("libz.so.1"));
        EXPECT_EQ(CountLoaded(dir_), 12);
        // The last one loaded is searched too.
        EXPECT_NE(Common::resolve_symbol("zlibVersion"), nullptr);
    });
}

TEST_F(LibraryLoaderTest, LazyFunctionResolvesOnFirstCall) {
    const std::string copy = Extract(LOADER_DEP_LIBRARY, "libcore_loader_dep.so");
    InChild([&] {
        // Built before the library is loaded: looking the name up at this point would end the
        // process.
        static const Common::LazyFunction<int()> value("loader_dep_value");
        Common::load_extracted(copy.c_str(), true);
        EXPECT_EQ(value(), 7);
        EXPECT_EQ(value.Get(), value.Get());
        // The stored address must be the one a direct lookup gives.
        EXPECT_EQ(reinterpret_cast<void*>(value.Get()), Common::resolve_symbol("loader_dep_value"));
    });
}

TEST_F(LibraryLoaderTest, FailuresEndTheProcessWithTheirTexts) {
    const std::string notElf = dir_ + "/libbroken.so";
    // The file is longer than an ELF header but does not start like one. A very short file would
    // be refused with a different text.
    std::ofstream(notElf) << std::string(4096, 'x');
    const std::string missing = dir_ + "/libmissing.so";
    const char* none[] = {"libagent-no-such-library.so", nullptr};
    const struct {
        const char* name;
        std::function<void()> body;
        int exitCode;
        std::string err;
    } kCases[] = {
        {"missing file", [&] { Common::load_or_die(missing.c_str()); }, 255,
         missing + ": cannot open shared object file: No such file or directory\n"},
        {"not a library", [&] { Common::load_extracted(notElf.c_str(), true); }, 255,
         notElf + ": invalid ELF header\n"},
        {"no system library, no copy",
         [&] { Common::load_system_or_extracted(none, missing.c_str(), false); }, 255,
         missing + ": cannot open shared object file: No such file or directory\n"},
        {"pair without its dependency",
         [&] {
             // Neither file exists, so the path in the message tells which was tried first: the
             // dependency.
             Common::load_system_or_extracted_pair(none, missing.c_str(),
                                                   (dir_ + "/libdep.so").c_str(), false);
         },
         255, dir_ + "/libdep.so: cannot open shared object file: No such file or directory\n"},
        {"symbol nobody has",
         [&] {
             // With zlib loaded the search has a library to go through and still fails; the next
             // case searches before anything was loaded.
             Common::try_load("libz.so.1");
             Common::resolve_symbol("agent_no_such_symbol");
         },
         1, "Symbol not found: agent_no_such_symbol\n"},
        {"symbol before any load", [&] { Common::resolve_symbol("zlibVersion"); }, 1,
         "Symbol not found: zlibVersion\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // No case expects 0, so a body that comes back instead of ending the process fails the
        // exit code check.
        const auto result = RunInChild([&c] {
            c.body();
            return 0;
        });
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
    }
    // That load failed with keep set to true, so the file has to survive.
    EXPECT_TRUE(fs::exists(notElf));
}

// The same failures given back: the process goes on with the loader's text, and the copy is
// still removed unless kept; a load that works answers true.
TEST_F(LibraryLoaderTest, TryFormsGiveTheFailureBack) {
    const char* none[] = {"libagent-no-such-library.so", nullptr};
    const std::string missing = dir_ + "/libmissing.so";
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        const std::string notElf = dir_ + "/libbroken.so";
        const std::string notElfDep = dir_ + "/libbrokendep.so";
        // Written anew on each pass, because the pass with keep false removes both files.
        for (const std::string& path : {notElf, notElfDep})
            std::ofstream(path) << std::string(4096, 'x');
        const std::string dep = Extract(LOADER_DEP_LIBRARY, "libcore_loader_dep.so");
        InChild([&] {
            std::string error;
            EXPECT_FALSE(Common::try_load_system_or_extracted(none, notElf.c_str(), keep, error));
            EXPECT_EQ(error, notElf + ": invalid ELF header");
            // Cleared between calls so that the text of an earlier failure cannot pass for the
            // next one.
            error.clear();
            // With keep false there is no file to remove, and the text must still be the loader's
            // own.
            EXPECT_FALSE(Common::try_load_extracted_copy(missing.c_str(), keep, error));
            EXPECT_EQ(error, missing + ": cannot open shared object file: No such file or directory");
            error.clear();
            EXPECT_FALSE(Common::try_load_system_or_extracted_pair(none, missing.c_str(),
                                                                   notElfDep.c_str(), keep, error));
            EXPECT_EQ(error, notElfDep + ": invalid ELF header");
            error.clear();
            // keep is fixed at true here, so this copy is expected to remain in both passes. Its
            // symbol also shows that the loader still works after three failures.
            EXPECT_TRUE(Common::try_load_extracted_copy(dep.c_str(), true, error));
            EXPECT_EQ(error, "");
            EXPECT_EQ(Call("loader_dep_value"), 7);
        });
        EXPECT_EQ(fs::exists(notElf), keep);
        EXPECT_EQ(fs::exists(notElfDep), keep);
        EXPECT_TRUE(fs::exists(dep));
        fs::remove(notElf);
        fs::remove(notElfDep);
    }
}

}  // namespace
