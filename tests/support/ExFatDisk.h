#pragma once
// A fresh exFAT disk, as on USB sticks and SD cards: an image made by
// mkfs.exfat on a loop device, mounted through the FUSE exFAT driver. It keeps
// no extended attributes, ignores letter case, and numbers its files as they
// enter memory, so remount() hands the numbers out afresh. Needs root,
// /dev/fuse and the tools (exfatprogs, exfat-fuse); without them ok() is
// false and why() says why, for the test to skip.

#include <sys/mount.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace testsupport {

class ExFatDisk {
  public:
    explicit ExFatDisk(std::uintmax_t bytes = 64u << 20) {
        if (::geteuid() != 0) {
            why_ = "attaching a loop device needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no usable /dev/fuse";
            return;
        }
        for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"})
            if (commandOutput(std::string("command -v ") + tool).empty()) {
                why_ = std::string(tool) + " is missing (packages exfatprogs, exfat-fuse)";
                return;
            }
        const std::filesystem::path image = tmp_ / "disk.img";
        std::filesystem::create_directory(path());
        writeFile(image, "");
        std::filesystem::resize_file(image, bytes);
        if (std::system(("mkfs.exfat '" + image.string() + "' >/dev/null 2>&1").c_str()) != 0) {
            why_ = "mkfs.exfat failed";
            return;
        }
        loop_ = firstOutputLine("losetup -f --show '" + image.string() + "' 2>/dev/null");
        if (loop_.empty()) {
            why_ = "no free loop device";
            return;
        }
        if (!mount()) why_ = "mount.exfat-fuse failed";
    }
    ~ExFatDisk() {
        (void)unmount();
        if (!loop_.empty()) (void)std::system(("losetup -d " + loop_).c_str());
    }
    ExFatDisk(const ExFatDisk&) = delete;
    ExFatDisk& operator=(const ExFatDisk&) = delete;

    bool ok() const { return mounted_ && why_.empty(); }
    const std::string& why() const { return why_; }
    std::filesystem::path path() const { return tmp_ / "mnt"; }

    // Unmounts (every descriptor on the disk must be closed) and mounts again.
    bool remount() { return unmount() && mount(); }

  private:
    bool mount() {
        mounted_ =
            std::system(("mount.exfat-fuse " + loop_ + " '" + path().string() + "' >/dev/null 2>&1")
                            .c_str()) == 0;
        return mounted_;
    }
    bool unmount() {
        if (!mounted_) return true;
        // Still busy (a test that failed half-way left a file open): taken
        // out of the tree all the same, so that nothing walks into it.
        if (::umount2(path().c_str(), 0) != 0) {
            (void)::umount2(path().c_str(), MNT_DETACH);
            return false;
        }
        mounted_ = false;
        return true;
    }

    TempDir tmp_{"tessaro-exfat"};
    std::string loop_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace testsupport
