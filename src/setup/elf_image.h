#pragma once

// Copies of executable files without their excluded sections: the ELF headers of a 64-bit
// little-endian file are read, every section flagged SHF_EXCLUDE (or any higher flag bit) is
// dropped, the sections that no loadable segment holds are laid out again behind what was
// written, and the section header table goes to the end. Sections inside a segment keep their
// offsets, so the copy loads as the source does. Nothing here throws or logs.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class ElfImage {
  public:
    // The image of the file at path, or null when it cannot be opened or is not a 64-bit
    // little-endian ELF file of version 1 whose header fields and tables all fit in the file.
    static std::unique_ptr<ElfImage> Open(const char* path);

    ElfImage(const ElfImage&) = delete;
    ElfImage& operator=(const ElfImage&) = delete;
    // Releases what Close releases.
    ~ElfImage();

    // Writes the copy to path (created or truncated, mode 0755). True when every part of it was
    // written completely and the file was closed without error; on false the partly written
    // file stays. Changes only the image's tables in memory, never the source.
    bool WriteCopy(const char* path);

    // Frees the tables and closes the source; the image can then no longer be copied.
    void Close();

  private:
    ElfImage() = default;

    // Reads at the source offset; the number of bytes read, 0 when the seek fails.
    size_t ReadAt(void* buffer, uint64_t offset, size_t length);
    // Writes at the copy's offset; the number of bytes written, 0 without a copy or when the
    // seek fails. Raises the copy end to offset + length.
    size_t WriteAt(const void* buffer, uint64_t offset, size_t length);
    // Copies in chunks of up to a mebibyte, stopping at the first short read or write; the
    // number of bytes copied.
    uint64_t CopyRange(uint64_t from, uint64_t to, uint64_t length);
    // Copies one section (its header at header, updated when the section moves); true when all
    // its bytes were copied.
    bool CopySection(uint8_t* header);
    // True when the offset lies in the file range of a program segment.
    bool InsideSegment(uint64_t offset) const;

    FILE* source_ = nullptr;
    FILE* destination_ = nullptr;
    uint64_t copyEnd_ = 0;
    uint8_t header_[64] = {};
    std::vector<uint8_t> sectionHeaders_;
    std::vector<uint8_t> sectionNames_;
    std::vector<uint8_t> programHeaders_;
    // CopyRange's buffer, kept between sections.
    std::vector<uint8_t> chunk_;
};
