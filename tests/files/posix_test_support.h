#pragma once

// Helpers of the tests of the local file system's objects: a scratch directory, shell lines
// run in it (the trees and reference answers come from real tools), text conversions for the
// assertions, and a view of an error's records.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/command.h"
#include "core/error.h"
#include "core/text_conversion.h"

namespace FilesTest {

// A directory made by mkdtemp under TMPDIR (or /tmp), removed with its contents at the end.
class ScratchDir {
  public:
    ScratchDir() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/posix-test.XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
        EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        // Immutable files left by a failed test would keep the tree.
        Common::RunAndWait("chattr -R -i " + Common::QuoteShellArgument(path_) +
                           " 2>/dev/null; rm -rf " + Common::QuoteShellArgument(path_));
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory's absolute path.
    const std::string& Path() const { return path_; }
    // The path of an entry in it.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A /usr/bin/python3 process holding a lockf lock of the whole file until it is destroyed.
class PythonLockHolder {
  public:
    PythonLockHolder(const std::string& path, bool exclusive) {
        const std::string script =
            "import fcntl,sys\n"
            "f=open(sys.argv[1],'r+' if sys.argv[2]=='x' else 'r')\n"
            "fcntl.lockf(f,fcntl.LOCK_EX if sys.argv[2]=='x' else fcntl.LOCK_SH)\n"
            "print('locked',flush=True)\n"
            "sys.stdin.read()\n";
        const std::string line = "/usr/bin/python3 -c " + Common::QuoteShellArgument(script) + " " +
                                 Common::QuoteShellArgument(path) + (exclusive ? " x" : " s");
        int32_t input = 0;
        int32_t output = 1;
        pid_ = Common::StartProcess(line.c_str(), false, &input, &output, nullptr);
        input_ = input;
        // The whole line is read before the pipe closes: print may write the newline on its own,
        // and a closed pipe would end the holder, and its lock, with a broken pipe.
        std::string said;
        char c = 0;
        while (pid_ > 0 && said.size() < 16 && ::read(output, &c, 1) == 1 && c != '\n') said += c;
        if (output >= 0) ::close(output);
        locked_ = c == '\n' && said == "locked";
    }
    ~PythonLockHolder() {
        if (input_ >= 0) ::close(input_);
        Common::WaitProcessIfStarted(pid_);
    }
    PythonLockHolder(const PythonLockHolder&) = delete;
    PythonLockHolder& operator=(const PythonLockHolder&) = delete;
    bool Locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool locked_ = false;
};

// The output of a bash line (run in dir when it is not empty); a non-zero exit fails the test.
inline std::string Sh(const std::string& line, const std::string& dir = {}) {
    std::string output;
    const std::string full =
        dir.empty() ? line : "cd " + Common::QuoteShellArgument(dir) + " && " + line;
    const int status = Common::RunAndReadOutput(output, full);
    EXPECT_EQ(status, 0) << full;
    return output;
}

// The output without its trailing newline.
inline std::string ShLine(const std::string& line, const std::string& dir = {}) {
    std::string output = Sh(line, dir);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// UTF-8 to UTF-16 and back, for names and assertions.
inline std::u16string W(const std::string& text) {
    return Common::MakeUString(text.c_str());
}
inline std::string U8(const char16_t* text) {
    return Common::Utf16PtrToUtf8(text);
}

// The function name of an error's first record, or "".
inline std::string Function(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->location.function ? record->location.function : "";
}

// The cause of an error (its chain from the second record on), or success.
inline Common::Error Cause(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    if (!record || !record->next) return {};
    return Common::Error::FromRecord(record->next);
}

// The errno a POSIX cause record carries, or -1 when the cause is not one.
inline int64_t PosixCode(const Common::Error& cause) {
    if (cause.Code() != Common::kPosixErrorCode) return -1;
    return static_cast<int64_t>(cause.NumberParam("code"));
}

// A narrow parameter as a string ("<none>" when absent).
inline std::string Param(const Common::Error& error, const char* name) {
    const char* value = error.StringParam(name);
    return value ? value : "<none>";
}

}  // namespace FilesTest
