#pragma once

// Small file-layer objects for the tests of the interface defaults: every pure operation has a
// trivial body, the defaults are those of the interfaces.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "files/dir.h"
#include "files/file.h"

namespace FilesTest {

// A random-access file over a byte string that keeps every default of the interfaces. Read and
// Write can be told to stop early or to fail.
class FakeFile : public rio_file {
  public:
    explicit FakeFile(std::string content = {}) : content_(std::move(content)) {}

    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = 0;
        if (failNext) {
            SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
            return;
        }
        if (position_ >= content_.size()) return;
        const uint64_t n = std::min<uint64_t>(size, content_.size() - position_);
        std::memcpy(buffer, content_.data() + position_, n);
        position_ += n;
        count = n;
    }
    void Write(const void* data, uint64_t size, uint64_t& written) override {
        written = 0;
        if (failNext) {
            SetError(MakeFileError(FileErrorCode::WriteFailed, ERROR_LOCATION()));
            return;
        }
        const uint64_t n = std::min(size, writeRoom);
        content_.append(static_cast<const char*>(data), n);
        written = n;
    }
    int64_t Seek(int64_t position) override {
        ++seeks;
        return position_ = static_cast<uint64_t>(position);
    }
    int64_t SeekCur(int64_t delta) override {
        return Seek(static_cast<int64_t>(position_) + delta);
    }
    int64_t SeekEnd(int64_t delta) override {
        return Seek(static_cast<int64_t>(content_.size()) + delta);
    }
    void Truncate(int64_t size) override { content_.resize(static_cast<size_t>(size)); }

    int64_t Position() const { return static_cast<int64_t>(position_); }
    const std::string& Content() const { return content_; }

    bool failNext = false;
    uint64_t writeRoom = UINT64_MAX;  // bytes Write accepts per call
    int seeks = 0;

  private:
    std::string content_;
    uint64_t position_ = 0;
};

// An identifier that counts its live copies; cloning can be made to fail.
class FakeIdentifier : public file_identifier {
  public:
    explicit FakeIdentifier(int* live, bool failClone = false)
        : live_(live), failClone_(failClone) {
        ++*live_;
    }
    ~FakeIdentifier() override { --*live_; }
    file_identifier* Clone() const override {
        return failClone_ ? nullptr : new FakeIdentifier(live_, false);
    }

  private:
    int* live_;
    bool failClone_;
};

// An iterator that keeps every default property; GetSize gives a fixed size.
class FakeIterator : public i_dir::iterator {
  public:
    void Next() override { SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION())); }
    file_identifier* GetIdentifier() override { return nullptr; }
    const char16_t* GetName() override { return u"entry"; }
    uint64_t GetSize() override { return 4242; }
    uint32_t GetType() override { return kEntryRegular; }
};

// A read/write directory that keeps every default of the interfaces; OpenDir makes a new
// FakeDir (counted in *live) that inherits failOpen, and fails storing 0x40007 when failOpen
// is set.
class FakeDir : public rio_dir {
  public:
    explicit FakeDir(int* live = nullptr) : live_(live) {
        if (live_) ++*live_;
    }
    ~FakeDir() override {
        if (live_) --*live_;
    }

    i_file* OpenI(const char16_t*, bool) override { return nullptr; }
    i_file* OpenI(iterator*, bool) override { return nullptr; }
    i_file* OpenI(const file_identifier*, bool) override { return nullptr; }
    rio_dir* OpenDir(const char16_t* name) override {
        openedNames.emplace_back(name);
        if (failOpen) {
            SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
            return nullptr;
        }
        SetError(Common::Error());
        return new FakeDir(live_);
    }
    i_dir* OpenDir(iterator*) override { return nullptr; }
    i_dir* OpenDir(const file_identifier*) override { return nullptr; }
    rio_dir* OpenParentDir(const char16_t*&) override { return nullptr; }
    iterator* GetIterator() override { return nullptr; }
    iterator* GetIterator(const char16_t*) override { return nullptr; }
    iterator* GetIterator(const file_identifier*) override { return nullptr; }
    iterator* GetSelfIterator() override { return nullptr; }
    uint8_t CompareDir(i_dir*) override { return 2; }
    int32_t CompareIdentifiers(const file_identifier*, const file_identifier*) override {
        return 1;
    }
    void Remove(const char16_t*) override {}
    void Rename(const char16_t*, const char16_t*) override {}
    void CreateDir(const char16_t*, const AccessRights*) override {}
    void RemoveDir(const char16_t*) override {}
    ro_file* OpenO(const char16_t*, bool) override { return nullptr; }
    ro_file* OpenO(iterator*, bool) override { return nullptr; }
    ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
    rio_file* OpenIO(const char16_t*, bool) override { return nullptr; }
    rio_file* OpenIO(iterator*, bool) override { return nullptr; }
    rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
    rio_file* Create(const char16_t*, bool, const AccessRights*) override { return nullptr; }

    bool failOpen = false;
    std::vector<std::u16string> openedNames;

  private:
    int* live_;
};

// A flat read-only directory (as an archive is) that keeps every default.
class FakeArchiveDir : public virtual si_dir {
  public:
    i_file* OpenI(const char16_t*, bool) override { return nullptr; }
    i_file* OpenI(iterator*, bool) override { return nullptr; }
    i_file* OpenI(const file_identifier*, bool) override { return nullptr; }
    i_dir* OpenDir(const char16_t*) override { return nullptr; }
    i_dir* OpenDir(iterator*) override { return nullptr; }
    i_dir* OpenDir(const file_identifier*) override { return nullptr; }
    i_dir* OpenParentDir(const char16_t*&) override { return nullptr; }
    iterator* GetIterator() override { return nullptr; }
    iterator* GetIterator(const char16_t*) override { return nullptr; }
    iterator* GetIterator(const file_identifier*) override { return nullptr; }
    iterator* GetSelfIterator() override { return nullptr; }
    uint8_t CompareDir(i_dir*) override { return 2; }
    int32_t CompareIdentifiers(const file_identifier*, const file_identifier*) override {
        return 1;
    }
};

}  // namespace FilesTest
