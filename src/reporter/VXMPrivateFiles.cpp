#include "reporter/VXMPrivateFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Sets the permission bits of what `path` names, when it is (still) of the
// kind `kind` and its bits differ; never through a link.
void makePrivate(const fs::path& path, mode_t kind, mode_t mode) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != kind) return;
    if ((info.st_mode & 07777) != mode) chmod(path.c_str(), mode);
}

}  // namespace

bool VXMCreatePrivateDirectory(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // Parent first, so that every folder made here is made 0700 by mkdir
    // itself and is never open to others, not even for a moment.
    fs::path current;
    for (const fs::path& component : fs::path(path)) {
        current /= component;
        if (mkdir(current.c_str(), VXMPrivateDirectoryMode) == 0) {
            // A umask that takes the owner's own bits would leave it unusable.
            chmod(current.c_str(), VXMPrivateDirectoryMode);
            continue;
        }
        if (errno != EEXIST) return false;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    makePrivate(path, S_IFDIR, VXMPrivateDirectoryMode);
    return true;
}

void VXMMakeTreePrivate(const std::string& root) {
    makePrivate(root, S_IFDIR, VXMPrivateDirectoryMode);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        const fs::file_type type = it->symlink_status(statusError).type();
        if (statusError) continue;
        if (type == fs::file_type::directory) {
            makePrivate(it->path(), S_IFDIR, VXMPrivateDirectoryMode);
        } else if (type == fs::file_type::regular) {
            makePrivate(it->path(), S_IFREG, VXMPrivateFileMode);
        }
    }
}
