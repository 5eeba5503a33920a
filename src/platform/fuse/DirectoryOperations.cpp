#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

// ---- requests: names and directories ------------------------------------------
//
// Locking: a request that renames or removes holds RemovalUnderWay (an
// atomic count, no lock) from before the folder changes until the node
// table has taken the change. A listing holds its OpenDirectory's mutex
// while it lists and records nodes (which takes nodesMutex inside it), and
// lets go of it before the reply. directoriesMutex is taken only to add or
// remove an open directory from the set the loop frees at its end.

namespace platform::userfs {

namespace {

// One listing per open directory, read at its start (and again when read
// from the start anew); entry i is at offset i + 1.
void readDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                   bool plus) {
    guarded(req, plus ? "readdirplus" : "readdir",
            [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
                auto* dir = reinterpret_cast<OpenDirectory*>(fi->fh);
                std::unique_lock lock(dir->mutex);
                if (offset == 0 || !dir->loaded) {
                    dir->nameChangesListed = fs.nameChanges.load();
                    std::string path = fs.pathOf(ino);
                    dir->entries.clear();
                    if (int rc = fs.holdForRequest(d, ino, path)) return rc;
                    // An open directory that was removed meanwhile is empty.
                    if (!path.empty()) {
                        Error e;
                        auto listed = d.entriesOfDirectory(path, &e);
                        if (!listed) return fail(e);
                        for (auto& entry : *listed)
                            if (!isRemovedWhileOpenName(entry.name))
                                dir->entries.push_back(std::move(entry));
                    }
                    // A listed inode number of 0 would make readdir(3) skip the entry.
                    struct stat self {
                    }, parent{};
                    self.st_mode = parent.st_mode = S_IFDIR;
                    self.st_ino = fs.rawInode(ino);
                    parent.st_ino = fs.rawInode(fs.parentOf(ino));
                    dir->entries.insert(dir->entries.begin(),
                                        {DirectoryEntry{".", self}, DirectoryEntry{"..", parent}});
                    dir->loaded = true;
                }
                std::vector<char> buf(size);
                size_t used = 0;
                for (size_t i = static_cast<size_t>(offset); i < dir->entries.size(); ++i) {
                    const DirectoryEntry& entry = dir->entries[i];
                    char* at = buf.data() + used;
                    size_t left = size - used;
                    off_t next = static_cast<off_t>(i + 1);
                    size_t n;
                    if (plus) {
                        if (fuse_add_direntry_plus(req, nullptr, 0, entry.name.c_str(), nullptr,
                                                   0) > left)
                            break;
                        fuse_entry_param e{};
                        bool dots = entry.name == "." || entry.name == "..";
                        // A listing that raced a rename or removal names
                        // no nodes: the kernel looks those names up itself.
                        fuse_ino_t node =
                            entry.attributes && !dots
                                ? fs.remember(ino, entry.name, *entry.attributes, nullptr, nullptr,
                                              &dir->nameChangesListed)
                                : 0;
                        if (node) {
                            e = entryFor(node, *entry.attributes);
                        } else if (entry.attributes) {
                            e.attr.st_ino = entry.attributes->st_ino;
                            e.attr.st_mode = entry.attributes->st_mode & S_IFMT;
                        }
                        n = fuse_add_direntry_plus(req, at, left, entry.name.c_str(), &e, next);
                    } else {
                        struct stat st {};
                        if (entry.attributes) {
                            st.st_ino = entry.attributes->st_ino;
                            st.st_mode = entry.attributes->st_mode & S_IFMT;
                        }
                        n = fuse_add_direntry(req, at, left, entry.name.c_str(), &st, next);
                        if (n > left) break;
                    }
                    used += n;
                }
                // Once answered, the directory may be closed and freed by
                // another loop thread at once: nothing of it is touched past
                // the reply, its lock included.
                lock.unlock();
                fuse_reply_buf(req, buf.data(), used);
                return 0;
            });
}

}  // namespace

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    guarded(req, "mknod", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        Error e;
        if (S_ISREG(mode)) {
            // A regular file is made as by an open that creates, then closed.
            ItemAttributes attrs;
            attrs.permissions = mode & 07777;
            FileUserData data;
            bool ok = d.createFile(path, attrs, &data, &e);
            if (data) d.releaseFile(path, std::move(data));
            if (!ok) return fail(e);
        } else if (!d.createSpecialItem(path, mode, rdev, &e)) {
            return fail(e);
        }
        return replyEntry(req, fs, d, parent, name, path);
    });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    guarded(req, "mkdir", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        ItemAttributes attrs;
        attrs.permissions = mode & 07777;
        Error e;
        if (!d.createDirectory(path, attrs, &e)) return fail(e);
        return replyEntry(req, fs, d, parent, name, path);
    });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, "unlink", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        RemovalUnderWay underWay(fs);
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        Error e;
        // The raw file really goes; an open file keeps it until its last
        // close, served through its node.
        if (!d.removeItem(path, &e)) return fail(e);
        fs.letGoOfRemoved(d, fs.dropName(parent, name));
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, "rmdir", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        RemovalUnderWay underWay(fs);
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        Error e;
        if (!d.removeDirectory(path, &e)) {
            // Emptied but for files an older server kept for files removed
            // while open: on a local disk the directory goes, and so it does
            // here.
            Error listed;
            auto names = e.isPOSIX() && e.code == ENOTEMPTY ? d.contentsOfDirectory(path, &listed)
                                                            : std::nullopt;
            if (!names || !std::all_of(names->begin(), names->end(), isRemovedWhileOpenName))
                return fail(e);
            // Removed inside the directory the name leads to in the held
            // parent, never by a walk of the path again.
            ItemAnchor removed;
            if (d.holdItem(path, nullptr, &removed, &listed) && removed)
                tHeld.emplace_back(path, std::move(removed));
            for (const auto& n : *names) {
                Error ignored;
                d.removeItem(path + "/" + n, &ignored);
            }
            e = Error();
            if (!d.removeDirectory(path, &e)) return fail(e);
        }
        fs.dropName(parent, name);
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    guarded(req, "symlink", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        Error e;
        if (!d.createSymbolicLink(path, target, &e)) return fail(e);
        return replyEntry(req, fs, d, parent, name, path);
    });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
    guarded(req, "rename", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        RemovalUnderWay underWay(fs);
        std::string from, to;
        if (int rc = fs.holdParentForRequest(d, parent, name, &from)) return rc;
        if (int rc = fs.holdParentForRequest(d, newParent, newName, &to)) return rc;
        Error e;
        if (flags & RENAME_EXCHANGE) {
            if (!d.exchangeData(from, to, &e)) return fail(e);
            fs.exchangeNames(parent, name, newParent, newName);
            fuse_reply_err(req, 0);
            return 0;
        }
        if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return EINVAL;
        if (flags & RENAME_NOREPLACE) {
            Error probe;
            if (d.attributesOfItem(to, nullptr, &probe)) return EEXIST;
        }
        if (!d.moveItem(from, to, &e)) return fail(e);
        // The item replaced keeps what it holds until the kernel forgets it:
        // an open that looked the name up before the rename gets that old
        // file, whole, as on a plain directory.
        fs.moveName(parent, name, newParent, newName);
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    guarded(req, "link", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string existing = fs.pathOf(ino), path;
        if (existing.empty()) return ENOENT;
        if (int rc = fs.holdForRequest(d, ino, existing)) return rc;
        if (int rc = fs.holdParentForRequest(d, newParent, newName, &path)) return rc;
        Error e;
        if (!d.linkItem(path, existing, &e)) return fail(e);
        return replyEntry(req, fs, d, newParent, newName, path);
    });
}

void opOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, "opendir", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate&) {
        // Freed by RELEASEDIR, or by the loop's end.
        auto* dir = new OpenDirectory;
        {
            std::lock_guard lock(fs.directoriesMutex);
            fs.openDirectories.insert(dir);
        }
        fi->fh = reinterpret_cast<uint64_t>(dir);
        if (fuse_reply_open(req, fi) != 0) {
            {
                std::lock_guard lock(fs.directoriesMutex);
                fs.openDirectories.erase(dir);
            }
            delete dir;
        }
        return 0;
    });
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    readDirectory(req, ino, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    readDirectory(req, ino, size, offset, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto* dir = reinterpret_cast<OpenDirectory*>(fi->fh);
    {
        UserFileSystem::Impl& fs = *implOf(req);
        std::lock_guard lock(fs.directoriesMutex);
        fs.openDirectories.erase(dir);
    }
    delete dir;
    fuse_reply_err(req, 0);
}

}  // namespace platform::userfs
