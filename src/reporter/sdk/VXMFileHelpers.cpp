/*
 * File helpers built on POSIX calls and std::filesystem. They write a file atomically (temporary
 * file, fsync, rename), create private directories, and move a file into a directory without
 * overwriting by trying numbered names. They also remove trees, list non-hidden entries and split
 * off a name's extension. They keep no state. Failures are logged and returned as false or an
 * empty string, and errno is left for callers such as the move loop to inspect.
 */
#include "reporter/sdk/VXMFileHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/core/FullIO.h"
#include "platform/core/PathPieces.h"
#include "reporter/VXMPrivateFiles.h"
#include "reporter/VXMSafe.h"

namespace {

// rename(2) that fails with EEXIST instead of replacing. Where the file
// system cannot do that atomically, a hard link does the same.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only "not supported" errors fall back to link. EEXIST and every other error return false
    // with errno intact, so a caller can tell a name clash apart.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // link fails with EEXIST when the target exists, which gives the same no-replace rule. The
    // source name is then dropped.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

}  // namespace

bool VXMWriteFileAtomically(const std::string& path, std::string_view bytes,
                            platform::Error* error) {
    // A leading dot keeps a leftover of a crash out of every listing.
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // For example, "/a/b/r.vxm" gives "/a/b/.r.vxm.XXXXXX". mkostemp fills in the six X characters
    // and creates the file exclusively. The file sits in the target's directory, so the rename
    // stays on one file system.
    std::string temporary = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    // The mode is set before any byte is written, and fsync runs before the rename so the renamed
    // file already has its contents. The first failing step stops the chain.
    bool ok = fchmod(fd, VXMPrivateFileMode) == 0 &&
              platform::writeFully(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    // errno is captured before close can change it. A close error counts only when everything
    // before it succeeded, so the first failure's errno is the one reported.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // The temporary is removed on any failure, including a failed rename.
        unlink(temporary.c_str());
        platform::setError(error, platform::Error::posix(platform::errnoOrEIO(saved)));
    }
    return ok;
}

bool VXMCreateDirectory(const std::string& path) {
    if (VXMCreatePrivateDirectory(path)) return true;
    VXMDebugLog("[Vexmor] Unable to create directory %s", strerror(errno));
    return false;
}

std::string VXMMoveItemToDirectory(const std::string& path, const std::string& directory) {
    if (path.empty() || directory.empty()) {
        VXMDebugLog("[Vexmor] Failed to move file, inputs invalid");
        return {};
    }
    const std::string name(platform::lastComponent(path));
    const std::string extension = VXMPathExtension(name);
    const std::string stem = VXMDeletingPathExtension(name);
    // At most 1000 names are tried. Suffix 0 is the name itself; then "crash.vxm" becomes
    // "crash-1.vxm", "crash-2.vxm", and so on, while "log" becomes "log-1".
    for (unsigned suffix = 0; suffix < 1000; ++suffix) {
        std::string target = directory + "/";
        if (suffix == 0) {
            target += name;
        } else {
            target += stem + "-" + std::to_string(suffix) + (extension.empty() ? "" : ".");
            target += extension;
        }
        if (renameNoReplace(path, target)) return target;
        // Any error other than a clash ends the search at once. After 1000 clashes errno is still
        // EEXIST when it is logged.
        if (errno != EEXIST) break;
    }
    VXMDebugLog("[Vexmor] Failed to move file: %s", strerror(errno));
    return {};
}

bool VXMRemoveItem(const std::string& path) {
    std::error_code ec;
    // A missing path is not an error for remove_all, so removing something already gone returns
    // true.
    std::filesystem::remove_all(path, ec);
    if (!ec) return true;
    VXMDebugLog("[Vexmor] Failed to remove file '%s' : %s", path.c_str(), ec.message().c_str());
    return false;
}

bool VXMListDirectory(const std::string& directory, std::vector<std::string>& entries) {
    entries.clear();
    DIR* dir = opendir(directory.c_str());
    if (!dir) return false;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        // This skips ".", ".." and the hidden temporaries left by VXMWriteFileAtomically. The list
        // is not sorted.
        if (name.empty() || name[0] == '.') continue;
        entries.push_back(directory + "/" + std::string(name));
    }
    closedir(dir);
    return true;
}

std::string VXMPathExtension(const std::string& path) {
    const std::string name(platform::lastComponent(path));
    size_t dot = name.find_last_of('.');
    // A leading dot is not an extension: ".profile" gives "". "a.tar.gz" gives "gz", and
    // "dir.d/file" gives "".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string VXMDeletingPathExtension(const std::string& path) {
    const std::string extension = VXMPathExtension(path);
    // Strips the extension and its dot from the end of the whole path, so "/x/r.vxmrecord" becomes
    // "/x/r".
    return extension.empty() ? path : path.substr(0, path.size() - extension.size() - 1);
}
