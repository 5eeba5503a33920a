#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

// ---- requests: lookups and attributes -----------------------------------------
//
// Locking: no lock is held here; each call into the node table takes and
// lets go of nodesMutex itself, so the delegate is always called without
// one. What was read from the table before a delegate call may be stale
// after it: a lookup reads its name's generation first and remember()
// refuses to record it if the name changed meanwhile.

namespace platform::userfs {

namespace {

// The attributes of `ino`: through its open file when the request came
// through one, else through its held item, else by its name as long as that
// still names its item, else through any open file of it.
int replyAttributes(fuse_req_t req, UserFileSystem::Impl& fs, UserFileSystemDelegate& d,
                    fuse_ino_t ino, fuse_file_info* fi) {
    std::string path = fs.pathOf(ino);
    FileUserData file = fs.file(fi);
    Error e;
    std::optional<struct stat> st;
    if (!file) {
        if (ItemAnchor anchor = fs.anchorOf(ino)) {
            st = d.attributesOfHeldItem(path, anchor, &e);
            if (!st) return fail(e);
        } else if (!path.empty()) {
            st = d.attributesOfItem(path, nullptr, &e);
            if (!st) return fail(e);
            if (!fs.isItemOf(ino, *st)) st.reset();  // the name passed on meanwhile
        }
        if (!st) {
            file = fs.anyFile(ino);
            if (!file) return ESTALE;
        }
    }
    if (!st) st = d.attributesOfItem(path, file, &e);
    if (!st) return fail(e);
    fuse_reply_attr(req, &*st, kCacheSeconds);
    return 0;
}

}  // namespace

// Answers a request that made or found `name` in `parent` with its entry.
int replyEntry(fuse_req_t req, UserFileSystem::Impl& fs, UserFileSystemDelegate& d,
               fuse_ino_t parent, const std::string& name, const std::string& path) {
    Error e;
    ItemAnchor anchor;
    auto st = fs.look(d, path, nullptr, &anchor, &e);
    if (!st) return fail(e);
    fuse_entry_param entry = entryFor(fs.remember(parent, name, *st, &anchor), *st);
    // A raw inode number used again must not inherit what its last item had.
    fs.forgetAttributeNames(entry.ino);
    if (fuse_reply_entry(req, &entry) != 0) fs.forget(entry.ino, 1);
    return 0;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, "lookup", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        for (int attempt = 1;; ++attempt) {
            const uint64_t generation = fs.nameGeneration(parent, name);
            std::string path = fs.childPath(parent, name);
            if (path.empty()) return ENOENT;
            Error e;
            ItemAnchor anchor;
            auto st = fs.look(d, path, nullptr, &anchor, &e);
            if (!st) {
                int rc = fail(e);
                if (rc != ENOENT) return rc;
                // An absent name is remembered for as long as an entry.
                fuse_entry_param none{};
                none.entry_timeout = kCacheSeconds;
                fuse_reply_entry(req, &none);
                return 0;
            }
            // Renamed or removed while it was looked at: looked at again.
            fuse_ino_t node = fs.remember(parent, name, *st, &anchor,
                                          attempt < kLookupAttempts ? &generation : nullptr);
            if (!node) continue;
            fuse_entry_param entry = entryFor(node, *st);
            if (fuse_reply_entry(req, &entry) != 0) fs.forget(entry.ino, 1);
            return 0;
        }
    });
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    try {
        implOf(req)->forget(ino, nlookup);
    } catch (...) {
    }
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    try {
        for (size_t i = 0; i < count; ++i) implOf(req)->forget(forgets[i].ino, forgets[i].nlookup);
    } catch (...) {
    }
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, "getattr", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        return replyAttributes(req, fs, d, ino, fi);
    });
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    guarded(req, "setattr", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        auto now = [] {
            timespec t;
            clock_gettime(CLOCK_REALTIME, &t);
            return t;
        };
        ItemAttributes a;
        if (toSet & FUSE_SET_ATTR_MODE) a.permissions = attr->st_mode & 07777;
        if (toSet & FUSE_SET_ATTR_UID) a.owner = attr->st_uid;
        if (toSet & FUSE_SET_ATTR_GID) a.group = attr->st_gid;
        if (toSet & FUSE_SET_ATTR_SIZE) {
            if (attr->st_size < 0) return EINVAL;
            a.size = static_cast<uint64_t>(attr->st_size);
        }
        if (toSet & FUSE_SET_ATTR_ATIME_NOW)
            a.accessDate = now();
        else if (toSet & FUSE_SET_ATTR_ATIME)
            a.accessDate = attr->st_atim;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW)
            a.modificationDate = now();
        else if (toSet & FUSE_SET_ATTR_MTIME)
            a.modificationDate = attr->st_mtim;
        if (!a.empty()) {
            std::string path = fs.pathOf(ino);
            FileUserData file = fs.file(fi, a.size.has_value());
            if (!file && path.empty()) file = fs.anyFile(ino);
            // Else the node's held item: the very item the kernel asks
            // about, whatever its name names by now, and no walk to it.
            ItemAnchor anchor = file || a.size ? nullptr : fs.anchorOf(ino);
            if (!file && !anchor && path.empty()) return ESTALE;
            Error e;
            if (!(anchor ? d.setAttributesOfHeldItem(a, path, anchor, &e)
                         : d.setAttributes(a, path, file, &e)))
                return fail(e);
            if (a.permissions) ++fs.modeChanges;
        }
        return replyAttributes(req, fs, d, ino, fi);
    });
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    guarded(req, "readlink", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path = fs.pathOf(ino);
        if (path.empty()) return ENOENT;
        Error e;
        auto target = d.destinationOfSymbolicLink(path, &e);
        if (!target) return fail(e);
        fuse_reply_readlink(req, target->c_str());
        return 0;
    });
}

void opStatfs(fuse_req_t req, fuse_ino_t ino) {
    guarded(req, "statfs", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path = fs.pathOf(ino);
        Error e;
        auto st = d.attributesOfFileSystem(path.empty() ? "/" : path, &e);
        if (!st) return fail(e);
        fuse_reply_statfs(req, &*st);
        return 0;
    });
}

}  // namespace platform::userfs
