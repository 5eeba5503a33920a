#pragma once
// A volume delegate that serves a plain directory as it is: no encryption,
// no hidden names, no path-safety rules. What the volume layer promises must
// hold over it as over the loopback delegate. Items are held as O_PATH
// descriptors, as the loopback holds them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/PathPieces.h"
#include "platform/core/UniqueFd.h"
#include "platform/fuse/UserFileSystem.h"

namespace conformance {

class PassThroughDelegate : public platform::UserFileSystemDelegate {
  public:
    using Error = platform::Error;
    using FileUserData = platform::FileUserData;
    using ItemAnchor = platform::ItemAnchor;
    using UniqueFd = platform::UniqueFd;

    explicit PassThroughDelegate(const std::string& root)
        : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    std::optional<struct stat> attributesOfItem(const std::string& path,
                                                const FileUserData& userData, Error* e) override {
        struct stat st;
        int rc = userData ? fstat(fdOf(userData), &st)
                          : fstatat(root_.get(), rel(path), &st, AT_SYMLINK_NOFOLLOW);
        return rc == 0 ? std::optional<struct stat>(st) : failed<struct stat>(e);
    }
    std::optional<struct stat> holdItem(const std::string& path, const FileUserData& userData,
                                        ItemAnchor* anchor, Error* e) override {
        auto held = std::make_shared<UniqueFd>(
            userData ? ::open(platform::descriptorPath(fdOf(userData)).c_str(), O_PATH | O_CLOEXEC)
                     : openat(root_.get(), rel(path), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!held->ok()) return failed<struct stat>(e);
        auto st = attributesOfHeldItem(path, held, e);
        if (st) *anchor = std::move(held);
        return st;
    }
    std::optional<struct stat> attributesOfHeldItem(const std::string&, const ItemAnchor& anchor,
                                                    Error* e) override {
        struct stat st;
        if (fstat(std::static_pointer_cast<UniqueFd>(anchor)->get(), &st) != 0)
            return failed<struct stat>(e);
        return st;
    }
    bool openHeldItem(const std::string&, const ItemAnchor& anchor, int mode,
                      FileUserData* userData, Error* e) override {
        const int held = std::static_pointer_cast<UniqueFd>(anchor)->get();
        return keep(::open(platform::descriptorPath(held).c_str(), openFlags(mode)), userData, e);
    }
    bool openFile(const std::string& path, int mode, FileUserData* userData, Error* e) override {
        return keep(openat(root_.get(), rel(path), openFlags(mode) | O_NOFOLLOW), userData, e);
    }
    bool createFile(const std::string& path, const platform::ItemAttributes& a,
                    FileUserData* userData, Error* e) override {
        return keep(openat(root_.get(), rel(path), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
                           a.permissions.value_or(0644)),
                    userData, e);
    }
    void releaseFile(const std::string&, FileUserData) override {}
    int64_t readFile(const std::string&, const FileUserData& userData, char* buffer, size_t size,
                     off_t offset, Error* e) override {
        ssize_t n = pread(fdOf(userData), buffer, size, offset);
        return n >= 0 ? n : failed(e, -1);
    }
    int64_t writeFile(const std::string&, const FileUserData& userData, const char* buffer,
                      size_t size, off_t offset, Error* e) override {
        ssize_t n = pwrite(fdOf(userData), buffer, size, offset);
        return n >= 0 ? n : failed(e, -1);
    }
    bool setAttributes(const platform::ItemAttributes& a, const std::string& path,
                       const FileUserData& userData, Error* e) override {
        const int fd = userData ? fdOf(userData) : -1;
        const char* name = rel(path);
        if (a.size) {
            const off_t size = static_cast<off_t>(*a.size);
            if ((fd >= 0 ? ftruncate(fd, size) : truncate(real(path).c_str(), size)) != 0)
                return failed(e);
        }
        if (a.permissions &&
            (fd >= 0 ? fchmod(fd, *a.permissions) : fchmodat(root_.get(), name, *a.permissions, 0)))
            return failed(e);
        if (a.owner || a.group) {
            const uid_t u = a.owner.value_or(static_cast<uid_t>(-1));
            const gid_t g = a.group.value_or(static_cast<gid_t>(-1));
            if (fd >= 0 ? fchown(fd, u, g) : fchownat(root_.get(), name, u, g, AT_SYMLINK_NOFOLLOW))
                return failed(e);
        }
        if (a.accessDate || a.modificationDate) {
            timespec times[2] = {a.accessDate.value_or(timespec{0, UTIME_OMIT}),
                                 a.modificationDate.value_or(timespec{0, UTIME_OMIT})};
            if (fd >= 0 ? futimens(fd, times)
                        : utimensat(root_.get(), name, times, AT_SYMLINK_NOFOLLOW))
                return failed(e);
        }
        return true;
    }
    bool createDirectory(const std::string& path, const platform::ItemAttributes& a,
                         Error* e) override {
        return mkdirat(root_.get(), rel(path), a.permissions.value_or(0755)) == 0 || failed(e);
    }
    bool removeDirectory(const std::string& path, Error* e) override {
        return unlinkat(root_.get(), rel(path), AT_REMOVEDIR) == 0 || failed(e);
    }
    bool removeItem(const std::string& path, Error* e) override {
        return unlinkat(root_.get(), rel(path), 0) == 0 || failed(e);
    }
    bool moveItem(const std::string& from, const std::string& to, Error* e) override {
        return renameat(root_.get(), rel(from), root_.get(), rel(to)) == 0 || failed(e);
    }
    bool exchangeData(const std::string& a, const std::string& b, Error* e) override {
        return renameat2(root_.get(), rel(a), root_.get(), rel(b), RENAME_EXCHANGE) == 0 ||
               failed(e);
    }
    bool linkItem(const std::string& path, const std::string& other, Error* e) override {
        return linkat(root_.get(), rel(other), root_.get(), rel(path), 0) == 0 || failed(e);
    }
    bool createSymbolicLink(const std::string& path, const std::string& target, Error* e) override {
        return symlinkat(target.c_str(), root_.get(), rel(path)) == 0 || failed(e);
    }
    std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                         Error* e) override {
        char buf[4096];
        ssize_t n = readlinkat(root_.get(), rel(path), buf, sizeof buf);
        if (n < 0) return failed<std::string>(e);
        return std::string(buf, static_cast<size_t>(n));
    }
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                Error* e) override {
        int fd = openat(root_.get(), rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
        if (!dir) {
            if (fd >= 0) ::close(fd);
            return failed<std::vector<std::string>>(e);
        }
        std::vector<std::string> names;
        while (dirent* ent = readdir(dir))
            if (std::strcmp(ent->d_name, ".") && std::strcmp(ent->d_name, ".."))
                names.emplace_back(ent->d_name);
        closedir(dir);
        return names;
    }
    std::optional<struct statvfs> attributesOfFileSystem(const std::string&, Error* e) override {
        struct statvfs st;
        return fstatvfs(root_.get(), &st) == 0 ? std::optional<struct statvfs>(st)
                                               : failed<struct statvfs>(e);
    }
    bool synchronizeFile(const std::string&, const FileUserData& userData, bool dataOnly,
                         Error* e) override {
        return (dataOnly ? fdatasync(fdOf(userData)) : fsync(fdOf(userData))) == 0 || failed(e);
    }

  private:
    static const char* rel(const std::string& path) {
        size_t skip = path.find_first_not_of('/');
        return skip == std::string::npos ? "." : path.c_str() + skip;
    }
    std::string real(const std::string& path) const {
        return platform::descriptorPath(root_.get()) + "/" + rel(path);
    }
    static int openFlags(int mode) {
        return (mode & (O_ACCMODE | O_APPEND)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    }
    static int fdOf(const FileUserData& userData) {
        return std::static_pointer_cast<UniqueFd>(userData)->get();
    }
    static bool keep(int fd, FileUserData* userData, Error* e) {
        if (fd < 0) return failed(e);
        *userData = std::make_shared<UniqueFd>(fd);
        return true;
    }
    static bool failed(Error* e) {
        platform::setError(e, Error::fromErrno());
        return false;
    }
    static int64_t failed(Error* e, int64_t answer) {
        platform::setError(e, Error::fromErrno());
        return answer;
    }
    template <class T>
    static std::optional<T> failed(Error* e) {
        platform::setError(e, Error::fromErrno());
        return std::nullopt;
    }

    UniqueFd root_;
};

}  // namespace conformance
