#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

#include <linux/fuse.h>

#include <algorithm>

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

// What a set-attributes request asks for (a size already checked not to be
// negative).
ItemAttributes changesAskedFor(const struct stat& attr, int toSet) {
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    };
    ItemAttributes a;
    if (toSet & FUSE_SET_ATTR_MODE) a.permissions = attr.st_mode & 07777;
    if (toSet & FUSE_SET_ATTR_UID) a.owner = attr.st_uid;
    if (toSet & FUSE_SET_ATTR_GID) a.group = attr.st_gid;
    if (toSet & FUSE_SET_ATTR_SIZE) a.size = static_cast<uint64_t>(attr.st_size);
    if (toSet & FUSE_SET_ATTR_ATIME_NOW)
        a.accessDate = now();
    else if (toSet & FUSE_SET_ATTR_ATIME)
        a.accessDate = attr.st_atim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW)
        a.modificationDate = now();
    else if (toSet & FUSE_SET_ATTR_MTIME)
        a.modificationDate = attr.st_mtim;
    return a;
}

// Where the kernel leaves clearing set-ID bits to the volume, whether this
// set-attributes request must clear them: a change of owner or group, chown's
// "keep both" (which arrives with nothing to set), and a truncation the
// kernel marked (its writer lacks CAP_FSETID).
bool clearsSetId(UserFileSystem::Impl& fs, fuse_ino_t ino, int toSet) {
    if (!fs.channel.volumeClearsSetId) return false;
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) return true;
    auto bits = setAttributesRequestBits(ino);
    if (!bits) return false;
    if (*bits & FATTR_KILL_SUIDGID) return true;
    return (*bits & ~uint32_t(FATTR_FH | FATTR_LOCKOWNER | FATTR_CTIME)) == 0;
}

bool callerInGroup(fuse_req_t req, gid_t group) {
    const fuse_ctx* c = fuse_req_ctx(req);
    if (!c || c->uid == 0 || c->gid == group) return true;
    std::vector<gid_t> groups(64);
    int n = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    if (n > static_cast<int>(groups.size())) {
        groups.resize(static_cast<size_t>(n));
        n = fuse_req_getgroups(req, n, groups.data());
    }
    if (n <= 0) return false;
    groups.resize(std::min(groups.size(), static_cast<size_t>(n)));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

std::optional<mode_t> modeWithoutSetId(fuse_req_t req, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    const mode_t mode = st.st_mode & 07777;
    mode_t kept = mode & ~static_cast<mode_t>(S_ISUID);
    if ((mode & S_ISGID) && ((mode & S_IXGRP) || !callerInGroup(req, st.st_gid)))
        kept &= ~static_cast<mode_t>(S_ISGID);
    if (kept == mode) return std::nullopt;
    return kept;
}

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
        std::string path;
        if (int rc = fs.holdParentForRequest(d, parent, name, &path)) return rc;
        for (int attempt = 1;; ++attempt) {
            const uint64_t generation = fs.nameGeneration(parent, name);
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
        if ((toSet & FUSE_SET_ATTR_SIZE) && attr->st_size < 0) return EINVAL;
        ItemAttributes a = changesAskedFor(*attr, toSet);
        const bool clears = clearsSetId(fs, ino, toSet);
        if (a.empty() && !clears) return replyAttributes(req, fs, d, ino, fi);
        std::string path = fs.pathOf(ino);
        FileUserData file = fs.file(fi, a.size.has_value());
        if (!file && path.empty()) file = fs.anyFile(ino);
        // Else the node's held item: the very item the kernel asks about,
        // whatever its name names by now, and no walk to it.
        ItemAnchor anchor = file || a.size ? nullptr : fs.anchorOf(ino);
        if (!file && !anchor && path.empty()) return ESTALE;
        // A truncation by name reaches the item through it too.
        if (!file && a.size) {
            if (int rc = fs.holdForRequest(d, ino, path)) return rc;
        }
        Error e;
        if (clears && !a.permissions) {
            auto st = anchor ? d.attributesOfHeldItem(path, anchor, &e)
                             : d.attributesOfItem(path, file, &e);
            if (!st) return fail(e);
            if (auto kept = modeWithoutSetId(req, *st)) a.permissions = *kept;
        }
        if (a.empty()) return replyAttributes(req, fs, d, ino, fi);
        if (!(anchor ? d.setAttributesOfHeldItem(a, path, anchor, &e)
                     : d.setAttributes(a, path, file, &e)))
            return fail(e);
        if (a.permissions) ++fs.modeChanges;
        return replyAttributes(req, fs, d, ino, fi);
    });
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    guarded(req, "readlink", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path = fs.pathOf(ino);
        if (path.empty()) return ENOENT;
        if (int rc = fs.holdForRequest(d, ino, path)) return rc;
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
