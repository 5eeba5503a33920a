/*
 * Serves a plain directory through the platform's user file system delegate interface, turning
 * each request into the matching Linux call on descriptors. Paths reach items through at() and
 * itemOf(), which first use the O_PATH descriptor the current request already holds for the item
 * or its parent directory, and otherwise a path relative to root_. Open files travel as a shared
 * UniqueFd in FileUserData, and held items as a shared UniqueFd in ItemAnchor; both are cast back
 * with static_pointer_cast. Every failure reaches the caller's Error from errno through a failed()
 * overload.
 */
#pragma once
// A volume delegate that serves a plain directory as it is: no encryption,
// no hidden names, no path-safety rules. What the volume layer promises must
// hold over it as over the loopback delegate. Items are held as O_PATH
// descriptors, as the loopback holds them, and a request reaches its item
// through those it holds, as the loopback does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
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

    // O_PATH is enough here: root_ is only a base for the *at calls and for fstatvfs. No error is
    // reported; a failed open leaves root_ holding whatever open returned.
    explicit PassThroughDelegate(const std::string& root)
        : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    std::optional<struct stat> attributesOfItem(const std::string& path,
                                                const FileUserData& userData, Error* e) override {
        struct stat st;
        const Place p = at(path);
        // An open file is measured through its own descriptor. Otherwise AT_SYMLINK_NOFOLLOW makes
        // a symbolic link report itself, as lstat does.
        int rc = userData ? fstat(fdOf(userData), &st)
                          : fstatat(p.dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        return rc == 0 ? std::optional<struct stat>(st) : failed<struct stat>(e);
    }
    std::optional<struct stat> holdItem(const std::string& path, const FileUserData& userData,
                                        ItemAnchor* anchor, Error* e) override {
        // With an open file, its descriptor link is reopened as O_PATH, so the anchor does not
        // depend on the file handle staying open. Otherwise the anchor takes itemOf's descriptor,
        // released so that only the shared UniqueFd owns it.
        auto held = std::make_shared<UniqueFd>(
            userData ? ::open(platform::descriptorPath(fdOf(userData)).c_str(), O_PATH | O_CLOEXEC)
                     : itemOf(path).release());
        if (!held->ok()) return failed<struct stat>(e);
        auto st = attributesOfHeldItem(path, held, e);
        // The anchor is set only when the item could be measured; on failure it is left as it was.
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
        // The open goes through the held descriptor's link, so it reaches the held item rather
        // than whatever its path names now.
        return keep(::open(platform::descriptorPath(held).c_str(), openFlags(mode)), userData, e);
    }
    bool openFile(const std::string& path, int mode, FileUserData* userData, Error* e) override {
        const Place p = at(path);
        // O_NOFOLLOW makes a symbolic link in the last component fail instead of opening its
        // target.
        return keep(openat(p.dir, p.name.c_str(), openFlags(mode) | O_NOFOLLOW), userData, e);
    }
    bool createFile(const std::string& path, const platform::ItemAttributes& a,
                    FileUserData* userData, Error* e) override {
        const Place p = at(path);
        // O_EXCL makes an existing name fail with EEXIST. Without requested permissions the mode
        // is 0644, before the umask. Ownership is handed to the caller only after the file exists,
        // and a refused hand-over makes the call return false.
        return keep(openat(p.dir, p.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
                           a.permissions.value_or(0644)),
                    userData, e) &&
               giveToCaller(p);
    }
    // Nothing to do: the descriptor lives in the UniqueFd that the user data shares.
    void releaseFile(const std::string&, FileUserData) override {}
    int64_t readFile(const std::string&, const FileUserData& userData, char* buffer, size_t size,
                     off_t offset, Error* e) override {
        // pread takes its own offset, so requests on one handle share no file position. Its count
        // is short at end of file and 0 past it.
        ssize_t n = pread(fdOf(userData), buffer, size, offset);
        return n >= 0 ? n : failed(e, -1);
    }
    int64_t writeFile(const std::string&, const FileUserData& userData, const char* buffer,
                      size_t size, off_t offset, Error* e) override {
        // openFlags keeps O_APPEND, and on Linux a pwrite on such a descriptor writes at the end
        // whatever the offset.
        ssize_t n = pwrite(fdOf(userData), buffer, size, offset);
        return n >= 0 ? n : failed(e, -1);
    }
    bool setAttributes(const platform::ItemAttributes& a, const std::string& path,
                       const FileUserData& userData, Error* e) override {
        // An open file is passed with open set, so apply truncates it directly instead of
        // reopening it.
        if (userData) return apply(fdOf(userData), true, a, e);
        UniqueFd item = itemOf(path);
        return item.ok() ? apply(item.get(), false, a, e) : failed(e);
    }
    bool setAttributesOfHeldItem(const platform::ItemAttributes& a, const std::string&,
                                 const ItemAnchor& anchor, Error* e) override {
        return apply(std::static_pointer_cast<UniqueFd>(anchor)->get(), false, a, e);
    }
    bool createDirectory(const std::string& path, const platform::ItemAttributes& a,
                         Error* e) override {
        const Place p = at(path);
        // The default mode is 0755. If either mkdirat or the hand-over fails, failed(e) reports
        // the errno of the call that failed.
        return (mkdirat(p.dir, p.name.c_str(), a.permissions.value_or(0755)) == 0 &&
                giveToCaller(p)) ||
               failed(e);
    }
    bool removeDirectory(const std::string& path, Error* e) override {
        const Place p = at(path);
        // AT_REMOVEDIR removes only an empty directory; any other kind of item fails.
        return unlinkat(p.dir, p.name.c_str(), AT_REMOVEDIR) == 0 || failed(e);
    }
    bool removeItem(const std::string& path, Error* e) override {
        const Place p = at(path);
        // Flags 0 removes anything but a directory; a directory fails.
        return unlinkat(p.dir, p.name.c_str(), 0) == 0 || failed(e);
    }
    bool moveItem(const std::string& from, const std::string& to, Error* e) override {
        const Place a = at(from), b = at(to);
        // As with rename, an existing item at `to` is replaced.
        return renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()) == 0 || failed(e);
    }
    bool exchangeData(const std::string& from, const std::string& to, Error* e) override {
        const Place a = at(from), b = at(to);
        // RENAME_EXCHANGE swaps the two items in one step; both must exist.
        return renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_EXCHANGE) == 0 ||
               failed(e);
    }
    bool linkItem(const std::string& path, const std::string& other, Error* e) override {
        UniqueFd item = itemOf(other);
        const Place p = at(path);
        // The new name is `path`, the existing item is `other`. AT_SYMLINK_FOLLOW follows the
        // descriptor link to the item itself. Because itemOf opened it with O_NOFOLLOW, a symbolic
        // link at `other` is linked as the link, not as its target.
        return (item.ok() && linkat(AT_FDCWD, platform::descriptorPath(item.get()).c_str(), p.dir,
                                    p.name.c_str(), AT_SYMLINK_FOLLOW) == 0) ||
               failed(e);
    }
    bool createSymbolicLink(const std::string& path, const std::string& target, Error* e) override {
        const Place p = at(path);
        // The target is stored exactly as given, without being checked.
        return (symlinkat(target.c_str(), p.dir, p.name.c_str()) == 0 && giveToCaller(p)) ||
               failed(e);
    }
    std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                         Error* e) override {
        char buf[4096];
        UniqueFd item = itemOf(path);
        // With an empty path, readlinkat reads the symbolic link that the O_PATH descriptor stands
        // for. A target longer than the buffer comes back cut to 4096 bytes. No terminator is
        // needed, because the string is built from n.
        ssize_t n = item.ok() ? readlinkat(item.get(), "", buf, sizeof buf) : -1;
        if (n < 0) return failed<std::string>(e);
        return std::string(buf, static_cast<size_t>(n));
    }
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                Error* e) override {
        UniqueFd item = itemOf(path);
        // An O_PATH descriptor cannot be read, so "." is opened through it to get a readable
        // descriptor of the same directory.
        int fd = item.ok() ? openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
        if (!dir) {
            // On success fdopendir owns fd and closedir closes it, so only a failed fdopendir
            // leaves fd to close here.
            if (fd >= 0) ::close(fd);
            return failed<std::vector<std::string>>(e);
        }
        std::vector<std::string> names;
        // The names come in readdir's order, unsorted, without "." and "..".
        while (dirent* ent = readdir(dir))
            if (std::strcmp(ent->d_name, ".") && std::strcmp(ent->d_name, ".."))
                names.emplace_back(ent->d_name);
        closedir(dir);
        return names;
    }
    std::optional<struct statvfs> attributesOfFileSystem(const std::string&, Error* e) override {
        struct statvfs st;
        // Every path gets the statistics of the file system holding the root.
        return fstatvfs(root_.get(), &st) == 0 ? std::optional<struct statvfs>(st)
                                               : failed<struct statvfs>(e);
    }
    bool synchronizeFile(const std::string&, const FileUserData& userData, bool dataOnly,
                         Error* e) override {
        // With dataOnly, fdatasync may skip metadata that reading the data does not need.
        return (dataOnly ? fdatasync(fdOf(userData)) : fsync(fdOf(userData))) == 0 || failed(e);
    }
    // Extended attributes through the item's descriptor link, which leads to
    // the item itself, never further.
    std::optional<std::vector<std::string>> extendedAttributes(const std::string& path,
                                                               Error* e) override {
        UniqueFd item = itemOf(path);
        if (!item.ok()) return failed<std::vector<std::string>>(e);
        // A failed listing reports its own errno through listAttributes.
        return listAttributes(item.get(), e);
    }
    std::optional<std::vector<std::string>> extendedAttributesOfHeldItem(const std::string&,
                                                                         const ItemAnchor& anchor,
                                                                         Error* e) override {
        return listAttributes(std::static_pointer_cast<UniqueFd>(anchor)->get(), e);
    }
    std::optional<std::vector<uint8_t>> valueOfExtendedAttribute(const std::string& name,
                                                                 const std::string& path, off_t,
                                                                 Error* e) override {
        UniqueFd item = itemOf(path);
        // 65536 bytes is Linux's largest extended attribute value, so any value fits. The offset
        // argument is not used.
        std::vector<uint8_t> value(65536);
        ssize_t n = item.ok() ? getxattr(platform::descriptorPath(item.get()).c_str(), name.c_str(),
                                         value.data(), value.size())
                              : -1;
        if (n < 0) return failed<std::vector<uint8_t>>(e);
        value.resize(static_cast<size_t>(n));
        return value;
    }
    bool setExtendedAttribute(const std::string& name, const std::string& path,
                              const std::vector<uint8_t>& value, off_t, int options,
                              Error* e) override {
        UniqueFd item = itemOf(path);
        // `options` is passed as setxattr's flags, such as XATTR_CREATE or XATTR_REPLACE.
        return (item.ok() && setxattr(platform::descriptorPath(item.get()).c_str(), name.c_str(),
                                      value.data(), value.size(), options) == 0) ||
               failed(e);
    }
    bool removeExtendedAttribute(const std::string& name, const std::string& path,
                                 Error* e) override {
        UniqueFd item = itemOf(path);
        return (item.ok() &&
                removexattr(platform::descriptorPath(item.get()).c_str(), name.c_str()) == 0) ||
               failed(e);
    }

  private:
    // Where a volume path is reached: its name in the directory the request
    // being served holds for it (the one the kernel resolved), else the
    // whole path beneath the root.
    struct Place {
        int dir;
        std::string name;
    };
    // For example, "/a/b" has slash 2. If the request holds "/a", the result is that descriptor
    // with "b". Otherwise skip is 1 and the result is root_ with "a/b". "/" and a trailing slash
    // such as "/a/" skip the lookup: they give root_ with "." and root_ with "a/". A top-level
    // "/a" looks up the parent as "/" rather than as an empty string.
    Place at(const std::string& path) const {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash + 1 < path.size()) {
            auto dir = std::static_pointer_cast<UniqueFd>(
                platform::heldItemOfRequest(slash == 0 ? "/" : path.substr(0, slash)));
            if (dir && dir->ok()) return {dir->get(), path.substr(slash + 1)};
        }
        size_t skip = path.find_first_not_of('/');
        return {root_.get(), skip == std::string::npos ? "." : path.substr(skip)};
    }
    // The item itself: the one the request holds for `path`, else the one
    // at its place.
    UniqueFd itemOf(const std::string& path) const {
        // The descriptor is duplicated so the returned UniqueFd owns its own copy and leaves the
        // request's open.
        if (auto held = std::static_pointer_cast<UniqueFd>(platform::heldItemOfRequest(path)))
            return UniqueFd(fcntl(held->get(), F_DUPFD_CLOEXEC, 0));
        const Place p = at(path);
        // O_PATH with O_NOFOLLOW opens a symbolic link itself rather than its target.
        return UniqueFd(openat(p.dir, p.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    // A new item belongs to whoever made it, where root serves everyone.
    static bool giveToCaller(const Place& p) {
        auto caller = platform::currentRequestCaller();
        return !caller || geteuid() != 0 ||
               fchownat(p.dir, p.name.c_str(), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // The request's changes on `fd`: an open file, or an O_PATH descriptor.
    static bool apply(int fd, bool open, const platform::ItemAttributes& a, Error* e) {
        // The steps run in a fixed order: size, mode, owner, times. Times come last because
        // truncation updates the modification time and would overwrite a requested one.
        const std::string link = platform::descriptorPath(fd);
        if (a.size) {
            // An O_PATH descriptor cannot be truncated, so its link is reopened write-only. If
            // that open fails, ftruncate gets -1 and reports the failure.
            UniqueFd writable(open ? -1 : ::open(link.c_str(), O_WRONLY | O_CLOEXEC));
            if (ftruncate(open ? fd : writable.get(), static_cast<off_t>(*a.size)) != 0)
                return failed(e);
        }
        if (a.permissions && chmod(link.c_str(), *a.permissions) != 0) return failed(e);
        // -1 for the id that was not given leaves it unchanged. AT_EMPTY_PATH lets fchownat act on
        // the O_PATH descriptor itself.
        if ((a.owner || a.group) &&
            fchownat(fd, "", a.owner.value_or(static_cast<uid_t>(-1)),
                     a.group.value_or(static_cast<gid_t>(-1)), AT_EMPTY_PATH) != 0)
            return failed(e);
        if (a.accessDate || a.modificationDate) {
            // UTIME_OMIT leaves that time as it is; its tv_sec is ignored.
            timespec times[2] = {a.accessDate.value_or(timespec{0, UTIME_OMIT}),
                                 a.modificationDate.value_or(timespec{0, UTIME_OMIT})};
            if (utimensat(fd, "", times, AT_EMPTY_PATH) != 0) return failed(e);
        }
        return true;
    }
    static std::optional<std::vector<std::string>> listAttributes(int fd, Error* e) {
        std::vector<char> buf(65536);
        ssize_t n = listxattr(platform::descriptorPath(fd).c_str(), buf.data(), buf.size());
        if (n < 0) return failed<std::vector<std::string>>(e);
        std::vector<std::string> names;
        // The list is a run of names, each ending in a NUL, so each step moves past one name and
        // its terminator. For "user.a\0user.bc\0", n is 15: i goes 0, then 7, then 15 and stops.
        // An empty list gives n 0, and back() is never reached.
        for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(names.back().size()) + 1)
            names.emplace_back(buf.data() + i);
        return names;
    }
    static int openFlags(int mode) {
        // Only the access mode and O_APPEND are kept, so O_CREAT, O_TRUNC and O_EXCL are dropped.
        // O_NONBLOCK keeps the open of a FIFO from waiting. O_NOCTTY keeps a terminal from
        // becoming the server's controlling terminal.
        return (mode & (O_ACCMODE | O_APPEND)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    }
    static int fdOf(const FileUserData& userData) {
        return std::static_pointer_cast<UniqueFd>(userData)->get();
    }
    static bool keep(int fd, FileUserData* userData, Error* e) {
        // On success the user data takes ownership of fd; on failure it is left untouched.
        if (fd < 0) return failed(e);
        *userData = std::make_shared<UniqueFd>(fd);
        return true;
    }
    // Each failed() overload reads errno at once, so it must run before any other call that could
    // change errno.
    static bool failed(Error* e) {
        platform::setError(e, Error::fromErrno());
        return false;
    }
    // Returns `answer`, which the read and write paths pass as -1.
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
