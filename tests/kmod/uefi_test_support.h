#pragma once

// Fixture trees of the EFI variable interfaces: an efivarfs directory that a private mount
// table names (the store's mount-table seam), and helpers for the sysfs tree the sandboxed
// tests build on a tmpfs over /sys/firmware. The store settles its interface once per process,
// so every case that touches it runs in a child (InChild).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/text_conversion.h"
#include "kmod/kernel_interfaces.h"
#include "kmod/uefi_variable_evfs.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace UefiTest {

// Makes the store of this (child) process read the mount table at PATH.
inline void UseMountTable(const std::string& path) {
    KernelInterfaces::Paths paths = KernelInterfaces::GetPaths();
    paths.mounts = path;
    KernelInterfaces::SetPaths(paths);
}

inline constexpr char kGlobalGuid[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

using Bytes = std::vector<uint8_t>;

// The bytes of a hexadecimal text ("07000000 0102": blanks ignored).
inline Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Lower-case hexadecimal digits of bytes.
inline std::string ToHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// The content of a file (empty when it cannot be read).
inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes as the whole content of a file.
inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string U8(const std::u16string& text) {
    return Common::Utf16PtrToUtf8(text.c_str());
}

// The file name of a variable of the global namespace.
inline std::string GlobalName(const std::string& name) {
    return name + "-" + kGlobalGuid;
}

#ifdef LOAD_OPTION_PY
// Load-option bytes of the independent struct script (load_option.py and its arguments).
inline Bytes GoldenOption(const std::string& arguments) {
    std::string hex = TestSupport::ShellOutput(std::string(LOAD_OPTION_PY) + " " + arguments);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return Hex(hex);
}
#endif

// Runs body in a child process; test failures inside are reported in the calling test.
inline void InChild(const std::function<void()>& body) {
    TestSupport::ExpectCleanChild(body);
}

// An efivarfs tree: a directory that a mount table of its own names as the efivarfs mount.
class EfivarfsTree {
  public:
    EfivarfsTree() : scratch_("uefi-efivarfs") {
        root_ = scratch_.Path() + "/efivars";
        std::filesystem::create_directory(root_);
        scratch_.Write("mounts",
                       "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
                       "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
                       "efivarfs " + root_ + " efivarfs rw,nosuid,nodev,noexec,relatime 0 0\n",
                       0644);
    }

    // The variable directory.
    const std::string& Root() const { return root_; }
    // The path of the file of a global variable.
    std::string PathOf(const std::string& name) const { return root_ + "/" + GlobalName(name); }
    // Writes the file of a global variable: the attribute word and the data.
    void Put(const std::string& name, uint32_t attributes, const Bytes& data) const {
        Bytes content = {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8),
                         static_cast<uint8_t>(attributes >> 16),
                         static_cast<uint8_t>(attributes >> 24)};
        content.insert(content.end(), data.begin(), data.end());
        WriteFileBytes(PathOf(name), content);
    }
    // Makes the store of this (child) process use the tree; before its first query.
    void Use() const { UseMountTable(scratch_.Path() + "/mounts"); }
    // Runs body in a child whose store uses the tree.
    void InChild(const std::function<void()>& body) const {
        UefiTest::InChild([&] {
            Use();
            body();
        });
    }

  private:
    TestSupport::ScratchDir scratch_;
    std::string root_;
};

}  // namespace UefiTest
