// The ELF copier against a full file system: a tmpfs of 64 KiB mounted inside the sandbox.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "setup/elf_image.h"

namespace {

namespace fs = std::filesystem;

TEST(ElfImageSandboxTest, FullFileSystemGivesFalse) {
    const std::string full = "/root/elf-image-full";
    fs::create_directories(full);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0);
    // This test program, a gcc-built executable of some megabytes.
    std::unique_ptr<ElfImage> image = ElfImage::Open("/proc/self/exe");
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(image->WriteCopy((full + "/copy").c_str()));
    image->Close();
    umount(full.c_str());
    fs::remove_all(full);
}

}  // namespace
