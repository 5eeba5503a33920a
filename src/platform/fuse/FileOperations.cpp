#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

#include <fcntl.h>

#include "platform/fuse/RequestChannel.h"

// ---- requests: open, read, write, close ---------------------------------------
//
// Locking: no lock is held here. The open file's data is taken from the
// table (under nodesMutex, inside file()) and used after it; reads and
// writes of one file arrive side by side and keep their order through the
// delegate's own locking. A write is answered only after the delegate
// returned.

namespace platform::userfs {

namespace {

// Opens or creates: hands the file to the kernel, keeping the node's page
// cache when the contents are what it already holds (`opened`: the open
// file's attributes, when known).
void replyOpen(fuse_req_t req, UserFileSystem::Impl& fs, UserFileSystemDelegate& d, fuse_ino_t ino,
               fuse_file_info* fi, const std::string& path, FileUserData data,
               const fuse_entry_param* created, const struct stat* opened = nullptr) {
    Error e;
    auto st = created  ? std::optional<struct stat>(created->attr)
              : opened ? std::optional<struct stat>(*opened)
                       : d.attributesOfItem(path, data, &e);
    fi->keep_cache = st && fs.cacheStillValid(ino, *st);
    // A file opened for writing only cannot be mapped, so nothing needs its
    // writes in the page cache: they go to the volume as the program made
    // them, 1 MiB in one request instead of a page-cache page filled per
    // 4 KiB. The kernel drops other opens' cached pages of the range.
    fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
    // A file opened for reading has nothing to flush, nor one opened for
    // writing only when every write it made is stored already: its close
    // costs no round trip to the volume.
    fi->noflush =
        (fi->flags & O_ACCMODE) == O_RDONLY || (fi->direct_io && !d.flushesWriteOnlyFiles());
    fi->fh = fs.addFile(ino, std::move(data), fi->direct_io);
    int rc = created ? fuse_reply_create(req, created, fi) : fuse_reply_open(req, fi);
    if (rc != 0) {
        // The open was interrupted: the kernel never got the file.
        if (created) fs.forget(ino, 1);
        if (auto f = fs.takeFile(fi)) d.releaseFile(path, std::move(f->data));
    }
}

// Clears set-user-ID and set-group-ID as a write by someone without
// CAP_FSETID does on a local disk.
int dropPrivileges(fuse_req_t req, UserFileSystem::Impl& fs, UserFileSystemDelegate& d, uint64_t fh,
                   const std::string& path, const FileUserData& file) {
    if (fs.knownWithoutSetId(fh)) return 0;
    const auto seen = Clock::now();
    const uint64_t changes = fs.modeChanges;
    Error e;
    auto st = d.attributesOfItem(path, file, &e);
    if (!st) return fail(e);
    const auto kept = modeWithoutSetId(req, *st);
    if (kept && S_ISREG(st->st_mode)) {
        ItemAttributes a;
        a.permissions = *kept;
        if (!d.setAttributes(a, path, file, &e)) return fail(e);
    }
    // Set-group-ID kept for a writer in the file's group goes for one
    // outside it who writes through the same open file.
    if (((kept ? *kept : st->st_mode) & (S_ISUID | S_ISGID)) == 0)
        fs.rememberWithoutSetId(fh, seen, changes);
    return 0;
}

}  // namespace

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, "open", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        // The node's held item: the very file the kernel resolved, whatever
        // its name leads to by now, reached without a walk of the name (a
        // read-only mount in the folder refuses writing through it as
        // through the name). A delegate that holds nothing opens the name.
        std::string path = fs.pathOf(ino);
        ItemAnchor anchor;
        if (int rc = fs.holdForRequest(d, ino, path, &anchor)) return rc;
        FileUserData data;
        Error e;
        if (!anchor) {
            // ESTALE has the kernel look the name up again and open what it names now.
            if (path.empty()) return ESTALE;
            if (!d.openFile(path, fi->flags, &data, &e)) return fail(e);
            auto st = d.attributesOfItem(path, data, &e);
            if (!st || !fs.isItemOf(ino, *st)) {
                d.releaseFile(path, std::move(data));
                return st ? ESTALE : fail(e);
            }
            replyOpen(req, fs, d, ino, fi, path, std::move(data), nullptr, &*st);
            return 0;
        }
        if (!d.openHeldItem(path, anchor, fi->flags, &data, &e)) return fail(e);
        auto st = d.attributesOfItem(path, data, &e);
        // An item that lost its last name behind the volume's back (no
        // rename or removal of the volume's own took it) is gone, as its
        // name. One whose name leads to another item now (replaced behind
        // the volume's back) is still the file the kernel resolved, and is
        // served: the kernel learns of the new one within the cache time,
        // as of every change behind the volume's back, and an open never
        // fails for it (ESTALE, retried by the kernel once, failed the
        // program when the name was replaced again meanwhile).
        if (st && st->st_nlink == 0 && fs.removalsUnderWay == 0 && !fs.pathOf(ino).empty()) {
            const size_t slash = path.rfind('/');
            const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
            Error probe;
            if (fs.holdForRequest(d, fs.parentOf(ino), dir) != 0 ||
                !d.attributesOfItem(path, nullptr, &probe)) {
                st.reset();
                e = Error::posix(ENOENT);
            }
        }
        if (!st) {
            d.releaseFile(path, std::move(data));
            return fail(e);
        }
        replyOpen(req, fs, d, ino, fi, path, std::move(data), nullptr, &*st);
        return 0;
    });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    guarded(req, "create", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        ItemAttributes attrs;
        attrs.permissions = mode & 07777;
        FileUserData data;
        Error e;
        std::optional<struct stat> st;
        ItemAnchor anchor;
        bool ok =
            d.createFile(path, attrs, &data, &e) && (st = fs.look(d, path, data, &anchor, &e));
        if (!ok) {
            // A file made but not fully set up is still handed back for release.
            if (data) d.releaseFile(path, std::move(data));
            return fail(e);
        }
        fuse_entry_param entry = entryFor(fs.remember(parent, name, *st, &anchor), *st);
        fs.forgetAttributeNames(entry.ino);
        replyOpen(req, fs, d, entry.ino, fi, path, std::move(data), &entry);
        return 0;
    });
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    guarded(req, "read", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        FileUserData file = fs.file(fi);
        if (!file) return EBADF;
        thread_local std::vector<char> buffer;
        if (buffer.size() < size) buffer.resize(size);
        Error e;
        int64_t n = d.readFile(fs.pathOf(ino), file, buffer.data(), size, offset, &e);
        if (n < 0) return fail(e);
        fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
        return 0;
    });
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
             fuse_file_info* fi) {
    guarded(req, "write", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        FileUserData file = fs.file(fi, true);
        if (!file) return EBADF;
        std::string path = fs.pathOf(ino);
        // A write that bypasses the page cache reaches no setattr of the
        // kernel's: the request itself says that the writer may not keep
        // set-user-ID, and it goes before the bytes do, as on a local disk.
        if (writeDropsPrivileges(fi->fh, offset, size)) {
            if (int rc = dropPrivileges(req, fs, d, fi->fh, path, file)) return rc;
        }
        // Stored before it is answered: a server that ends right after the
        // answer has lost nothing the program was told is written.
        Error e;
        int64_t n = d.writeFile(path, file, buf, size, offset, &e);
        if (n < 0) return fail(e);
        fuse_reply_write(req, static_cast<size_t>(n));
        return 0;
    });
}

void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, "flush", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        FileUserData file = fs.file(fi);
        if (!file) return EBADF;
        Error e;
        if (!d.flushFile(fs.pathOf(ino), file, &e)) return fail(e);
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, "release", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        if (auto f = fs.takeFile(fi)) {
            std::string path = fs.pathOf(ino);
            if (f->wrote && !f->direct) {
                // What was written went through the page cache, which holds
                // the new contents: the next open keeps them.
                Error ignored;
                if (auto st = d.attributesOfItem(path, f->data, &ignored))
                    fs.cacheStillValid(ino, *st);
            }
            d.releaseFile(path, std::move(f->data));
        }
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    guarded(req, "fsync", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        FileUserData file = fs.file(fi);
        if (!file) return EBADF;
        Error e;
        if (!d.synchronizeFile(fs.pathOf(ino), file, datasync != 0, &e)) return fail(e);
        fuse_reply_err(req, 0);
        return 0;
    });
}

}  // namespace platform::userfs
