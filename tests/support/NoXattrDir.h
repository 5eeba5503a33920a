#pragma once
// A fresh directory on a file system that keeps no user extended attributes,
// as FAT sticks and many network shares: a ramfs mounted over a temporary
// directory. Mounting needs root; without it, ok() is false and why() says
// why, for the test to skip.

#include <sys/mount.h>
#include <sys/xattr.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace testsupport {

class NoXattrDir {
  public:
    NoXattrDir() {
        if (::mount("tessaro-test", tmp_.path().c_str(), "ramfs", 0, "mode=0700") != 0) {
            why_ = std::string("cannot mount a ramfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (::setxattr(tmp_.path().c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP)
            why_ = "this ramfs keeps user extended attributes";
    }
    ~NoXattrDir() {
        if (mounted_) ::umount2(tmp_.path().c_str(), MNT_DETACH);
    }
    NoXattrDir(const NoXattrDir&) = delete;
    NoXattrDir& operator=(const NoXattrDir&) = delete;

    bool ok() const { return mounted_ && why_.empty(); }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return tmp_.path(); }

  private:
    TempDir tmp_{"tessaro-noxattr"};
    bool mounted_ = false;
    std::string why_;
};

}  // namespace testsupport
