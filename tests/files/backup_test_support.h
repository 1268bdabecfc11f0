#pragma once

// Helpers of the backup-stream tests: a chunk sink that keeps the chunks in memory (and can be
// told to refuse a kind or fail a write), a chunk source that replays them, a recording
// callback, and little-endian builders of chunk payloads.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "files/backup_stream.h"
#include "files/memory_file.h"
#include "files/posix_dir.h"
#include "files/restore_stream.h"

namespace FilesTest {

struct Chunk {
    uint32_t kind = 0;
    std::string bytes;
    std::vector<uint64_t> pieces;  // the size of each write
};

class MemorySink : public BackupChunkSink {
  public:
    BackupChunkWriter* CreateWriter(uint32_t kind) override;
    Common::Error LastError() override { return error_; }

    // The kinds in the order they came.
    std::vector<uint32_t> Kinds() const {
        std::vector<uint32_t> kinds;
        for (const Chunk& chunk : chunks) kinds.push_back(chunk.kind);
        return kinds;
    }
    // The first chunk of the kind, or null.
    const Chunk* Find(uint32_t kind) const {
        for (const Chunk& chunk : chunks)
            if (chunk.kind == kind) return &chunk;
        return nullptr;
    }

    std::vector<Chunk> chunks;
    std::set<uint32_t> refuse;     // kinds CreateWriter refuses
    std::set<uint32_t> failWrite;  // kinds whose writes fail
    bool takeOver = false;         // writers keep the buffers they are given

  private:
    friend class MemoryWriter;
    Common::Error error_;
};

class MemoryWriter : public BackupChunkWriter {
  public:
    MemoryWriter(MemorySink& sink, size_t index, bool fail)
        : sink_(sink), index_(index), fail_(fail) {}

    std::unique_ptr<raw_data> Allocate(uint64_t size) override {
        // Room in front, as a framing writer keeps it.
        void* block = std::malloc(size + 16);
        if (!block) return nullptr;
        return std::make_unique<raw_data>(block, size, 16);
    }
    void Write(std::unique_ptr<raw_data>& data) override {
        if (fail_) {
            error_ = MakeFileError(FileErrorCode::WriteFailed, ERROR_LOCATION());
            return;
        }
        Chunk& chunk = sink_.chunks[index_];
        chunk.bytes.append(reinterpret_cast<const char*>(data->Payload()), data->size);
        chunk.pieces.push_back(data->size);
        if (sink_.takeOver) data.reset();
    }
    void Release() override { delete this; }
    Common::Error LastError() override { return error_; }

  private:
    MemorySink& sink_;
    size_t index_;
    bool fail_;
    Common::Error error_;
};

inline BackupChunkWriter* MemorySink::CreateWriter(uint32_t kind) {
    if (refuse.count(kind)) {
        error_ = MakeFileError(FileErrorCode::DiskFull, ERROR_LOCATION());
        return nullptr;
    }
    chunks.push_back(Chunk{kind, {}, {}});
    return new MemoryWriter(*this, chunks.size() - 1, failWrite.count(kind) != 0);
}

// Replays chunks; before handing out chunk i (and once more at the end, with i = size) it runs
// the hook.
class MemorySource : public RestoreChunkSource {
  public:
    explicit MemorySource(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

    std::unique_ptr<i_file> NextChunk(uint8_t& kind) override {
        if (beforeChunk) beforeChunk(next_);
        if (next_ >= chunks_.size()) return nullptr;
        const Chunk& chunk = chunks_[next_++];
        std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
        uint64_t written = 0;
        file->Write(chunk.bytes.data(), chunk.bytes.size(), written);
        file->Rewind();
        kind = static_cast<uint8_t>(chunk.kind);
        return file;
    }

    std::function<void(size_t)> beforeChunk;

  private:
    std::vector<Chunk> chunks_;
    size_t next_ = 0;
};

class RecordingCallback : public BackupCallback {
  public:
    void ReportProgress(uint64_t bytes) override { progress.push_back(bytes); }
    bool IsCanceled() override { return cancelAfter >= 0 && checks++ >= cancelAfter; }
    int32_t AskOnError(const Common::Error& error, const char16_t* path) override {
        asked = error;
        askedPath = path ? path : u"";
        ++asks;
        return answer;
    }

    std::vector<uint64_t> progress;
    int cancelAfter = -1;  // IsCanceled answers true from this many calls on (-1: never)
    int checks = 0;
    int32_t answer = 2;
    Common::Error asked;
    std::u16string askedPath;
    int asks = 0;
};

// ---- payload builders ------------------------------------------------------------------------

inline std::string Le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

inline std::string Le64(uint64_t value) {
    return Le32(static_cast<uint32_t>(value)) + Le32(static_cast<uint32_t>(value >> 32));
}

inline std::string Le16(uint16_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8)};
}

inline uint32_t GetLe32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

inline uint64_t GetLe64(const std::string& bytes, size_t at) {
    return GetLe32(bytes, at) | static_cast<uint64_t>(GetLe32(bytes, at + 4)) << 32;
}

// A Unix record of the size field given (the bytes after the first 20 are extra).
inline std::string UnixRecord(uint32_t size, uint32_t kind, uint32_t uid, uint32_t gid,
                              uint32_t mode, const std::string& extra = {}) {
    return Le32(size) + Le32(kind) + Le32(uid) + Le32(gid) + Le32(mode) + extra;
}

// The Unix record of a symbolic link to an ASCII target.
inline std::string LinkRecord(uint32_t uid, uint32_t gid, const std::string& target) {
    std::string text;
    for (char c : target) text += Le16(static_cast<unsigned char>(c));
    const auto n = static_cast<uint32_t>(target.size());
    return UnixRecord(24 + 2 * n, 5, uid, gid, 0120777,
                      Le16(static_cast<uint16_t>(n)) + text + Le16(0));
}

// An extended-attribute record.
inline std::string XattrRecord(const std::string& name, const std::string& value) {
    return Le16(static_cast<uint16_t>(name.size() + 1)) + Le64(value.size()) + name +
           std::string(1, '\0') + value;
}

// A Windows backup-stream record: a content stream, a sparse block or anything else.
inline std::string StreamRecord(uint32_t id, const std::string& name, const std::string& data) {
    return Le32(id) + Le32(0) + Le64(data.size()) + Le32(static_cast<uint32_t>(name.size())) +
           name + data;
}
inline std::string SparseBlock(uint64_t offset, const std::string& data) {
    return StreamRecord(9, {}, Le64(offset) + data);
}

// ---- requests --------------------------------------------------------------------------------

// The directory object on an absolute path.
inline std::unique_ptr<posix_dir> OpenPosixDir(const std::string& path) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    return std::unique_ptr<posix_dir>(
        static_cast<posix_dir*>(current->OpenDir(Common::MakeUString(path.c_str()).c_str())));
}

// "BKUP" of an entry (null: the directory itself); the directory's last error after it.
inline Common::Error BackupEntry(posix_dir& dir, const char16_t* name, BackupChunkSink& sink,
                                 BackupCallback* callback = nullptr, uint8_t flags = 0) {
    BackupRequest request{};
    request.code = IoctlCode("BKUP");
    request.sink = &sink;
    request.callback = callback;
    request.flags = flags;
    request.name = name;
    dir.IOCTL(request);
    return dir.LastError();
}

// "RSTR" of an entry; the directory's last error after it.
inline Common::Error RestoreEntry(posix_dir& dir, const char16_t* name, RestoreChunkSource& source,
                                  BackupCallback* callback = nullptr, uint8_t flags = 0) {
    RestoreRequest request{};
    request.code = IoctlCode("RSTR");
    request.source = &source;
    request.callback = callback;
    request.flags = flags;
    request.name = name;
    dir.IOCTL(request);
    return dir.LastError();
}

}  // namespace FilesTest
