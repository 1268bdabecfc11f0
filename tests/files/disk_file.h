#pragma once

// A read-only random-access file over a descriptor of the local file system, for tests and
// benchmarks that hand real files to the archive reader.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "files/file.h"

namespace FilesTest {

class DiskFile : public ri_file {
  public:
    // The file opened read-only, or null when it cannot be opened.
    static std::unique_ptr<DiskFile> Open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::unique_ptr<DiskFile>(new DiskFile(fd));
    }
    ~DiskFile() override { ::close(fd_); }

    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = 0;
        if (Bad()) return;
        const ssize_t got = ::read(fd_, buffer, size);
        if (got < 0) return Fail(FileErrorCode::ReadFailed, errno);
        count = static_cast<uint64_t>(got);
    }
    int64_t Seek(int64_t position) override { return Move(position, SEEK_SET); }
    int64_t SeekCur(int64_t delta) override { return Move(delta, SEEK_CUR); }
    int64_t SeekEnd(int64_t delta) override { return Move(delta, SEEK_END); }

  private:
    explicit DiskFile(int fd) : fd_(fd) {}

    int64_t Move(int64_t offset, int whence) {
        const off_t at = ::lseek(fd_, offset, whence);
        if (at < 0) {
            Fail(FileErrorCode::SeekFailed, errno);
            return 0;
        }
        return at;
    }

    void Fail(FileErrorCode code, int errnum) {
        Common::Error error = MakeFileError(code, ERROR_LOCATION());
        Common::AddPosixError(error, errnum);
        SetError(error);
    }

    int fd_;
};

}  // namespace FilesTest
