#include "support/run_in_child.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

namespace TestSupport {
namespace {

// A test failure the child hands to the parent. An empty file means no location.
struct FailureRecord {
    std::string file;
    int line = -1;
    std::string message;
};

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Writes all of text to fd; gives up silently if the reader is gone.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// "<line> <file size> <message size>\n<file><message>", so any bytes survive.
std::string EncodeRecord(const FailureRecord& record) {
    std::ostringstream s;
    s << record.line << ' ' << record.file.size() << ' ' << record.message.size() << '\n'
      << record.file << record.message;
    return s.str();
}

// Returns the records in data; a truncated last record (child killed mid-write) is dropped.
std::vector<FailureRecord> DecodeRecords(const std::string& data) {
    std::vector<FailureRecord> records;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t eol = data.find('\n', pos);
        if (eol == std::string::npos) break;
        std::istringstream header(data.substr(pos, eol - pos));
        FailureRecord record;
        size_t fileSize = 0;
        size_t messageSize = 0;
        if (!(header >> record.line >> fileSize >> messageSize)) break;
        pos = eol + 1;
        if (data.size() - pos < fileSize + messageSize) break;
        record.file = data.substr(pos, fileSize);
        record.message = data.substr(pos + fileSize, messageSize);
        pos += fileSize + messageSize;
        records.push_back(std::move(record));
    }
    return records;
}

void FlushAll() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// The child: wire up the standard streams, apply the environment, run the body, hand the
// test failures to the parent and end. Never returns.
[[noreturn]] void RunChild(const std::function<int()>& body, const ChildOptions& options, int inFd,
                           int outFd, int errFd, int failFd) {
    if (dup2(inFd, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
        dup2(errFd, STDERR_FILENO) < 0) {
        _exit(kChildFailedExitCode);
    }
    // The originals are close-on-exec, the duplicates are not; close the originals now.
    for (int fd : {inFd, outFd, errFd}) {
        if (fd > STDERR_FILENO) close(fd);
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    std::vector<FailureRecord> records;
    int code = 0;
    {
        // Failures are caught here instead of being printed into the captured output, and go
        // to the parent below: those on this thread, and those on threads the body starts.
        ::testing::TestPartResultArray caughtHere;
        ::testing::TestPartResultArray caughtElsewhere;
        ::testing::ScopedFakeTestPartResultReporter allThreads(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &caughtElsewhere);
        ::testing::ScopedFakeTestPartResultReporter thisThread(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
            &caughtHere);
        try {
            code = body();
        } catch (const std::exception& e) {
            records.push_back({"", -1, std::string("the child body threw: ") + e.what()});
        } catch (...) {
            records.push_back({"", -1, "the child body threw a non-standard exception"});
        }
        for (const auto* caught : {&caughtHere, &caughtElsewhere}) {
            for (int i = 0; i < caught->size(); ++i) {
                const ::testing::TestPartResult& part = caught->GetTestPartResult(i);
                if (part.failed()) {
                    records.push_back({part.file_name() ? part.file_name() : "", part.line_number(),
                                       part.message()});
                }
            }
        }
    }
    if (!records.empty()) {
        code = kChildFailedExitCode;
        std::string encoded;
        for (const FailureRecord& record : records) encoded += EncodeRecord(record);
        WriteAll(failFd, encoded);
    }
    close(failFd);

    FlushAll();
    if (options.runExitHandlers) std::exit(code);
    _exit(code);
}

// One end of a pipe the parent reads until end of file.
struct Sink {
    int fd;
    std::string* text;
};

// Reads what fd has now into text. Returns false at end of file or on a read error.
bool ReadAvailable(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Makes a pipe with both ends close-on-exec; reports and returns false on failure.
bool MakePipe(int (&fds)[2]) {
    if (pipe2(fds, O_CLOEXEC) == 0) return true;
    ADD_FAILURE() << "RunInChild: pipe2 failed: " << std::strerror(errno);
    fds[0] = fds[1] = -1;
    return false;
}

}  // namespace

ChildResult RunInChild(const std::function<int()>& body, const ChildOptions& options) {
    ChildResult result;
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int failPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {inPipe, outPipe, errPipe, failPipe}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    if (!MakePipe(inPipe) || !MakePipe(outPipe) || !MakePipe(errPipe) || !MakePipe(failPipe)) {
        closeAll();
        return result;
    }

    // Whatever the parent has buffered would otherwise be written twice.
    FlushAll();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "RunInChild: fork failed: " << std::strerror(errno);
        closeAll();
        return result;
    }
    if (pid == 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        close(failPipe[0]);
        RunChild(body, options, inPipe[0], outPipe[1], errPipe[1], failPipe[1]);
    }
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    CloseFd(failPipe[1]);

    // A child that stops reading stdin must not kill us with SIGPIPE: block it on this thread
    // and take away any SIGPIPE our own writes raise.
    sigset_t pipeSet;
    sigset_t oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool pipeWasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

    int& inFd = inPipe[1];
    if (options.stdinText.empty()) CloseFd(inFd);
    for (int fd : {inFd, outPipe[0], errPipe[0], failPipe[0]}) {
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::string failures;
    Sink sinks[] = {{outPipe[0], &result.out}, {errPipe[0], &result.err}, {failPipe[0], &failures}};
    size_t stdinDone = 0;

    // The child's exit is noticed through a pidfd, so a grandchild that keeps the pipes open
    // does not keep us waiting. Without a pidfd we read to end of file, then wait.
    // Called directly: the wrapper in some C libraries lacks C linkage for C++.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool reaped = false;
    int status = 0;
    auto reap = [&] {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    };

    for (;;) {
        std::vector<pollfd> fds;
        for (const Sink& sink : sinks) {
            if (sink.fd >= 0) fds.push_back({sink.fd, POLLIN, 0});
        }
        if (fds.empty() && pidFd < 0) break;
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        if (pidFd >= 0) fds.push_back({pidFd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "RunInChild: poll failed: " << std::strerror(errno);
            break;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == inFd) {
                ssize_t n = write(inFd, options.stdinText.data() + stdinDone,
                                  options.stdinText.size() - stdinDone);
                if (n > 0) stdinDone += static_cast<size_t>(n);
                if ((n < 0 && errno != EINTR && errno != EAGAIN) ||
                    stdinDone == options.stdinText.size()) {
                    CloseFd(inFd);
                }
            } else if (p.fd == pidFd) {
                reap();
                CloseFd(pidFd);
            } else {
                for (Sink& sink : sinks) {
                    if (sink.fd == p.fd && !ReadAvailable(sink.fd, *sink.text)) CloseFd(sink.fd);
                }
            }
        }
        if (reaped) {
            // Everything the child wrote is in the pipes by now; take it and stop.
            for (Sink& sink : sinks) {
                if (sink.fd >= 0) ReadAvailable(sink.fd, *sink.text);
                CloseFd(sink.fd);
            }
            break;
        }
    }
    for (Sink& sink : sinks) CloseFd(sink.fd);
    CloseFd(inFd);
    CloseFd(pidFd);
    if (!reaped) reap();

    if (!pipeWasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    for (const FailureRecord& record : DecodeRecords(failures)) {
        if (record.file.empty()) {
            ADD_FAILURE() << "in the child process: " << record.message;
        } else {
            ADD_FAILURE_AT(record.file.c_str(), record.line)
                << "in the child process: " << record.message;
        }
    }
    return result;
}

}  // namespace TestSupport
