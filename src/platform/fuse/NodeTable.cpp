#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

#include <algorithm>

// ---- the node table ---------------------------------------------------------
//
// Nodes keyed by their raw (st_dev, st_ino), the names the kernel knows
// them by, the items they hold (O_PATH anchors, say) and the counters of
// name changes that tell a lookup or listing it raced a rename or removal.
//
// Locking: nodesMutex guards the tables and every Node; each member takes
// it, but those named ...Locked, whose caller holds it. Nothing else is
// locked under it and no delegate is called under it (look() calls the
// delegate without it). nameChanges and nameSlots are atomics changed only
// under it, with the names, and read without it as a snapshot that
// remember() compares again under it. An anchor a forgotten node held is
// let go of after the lock, as its release may close a descriptor.

namespace platform {

using namespace userfs;

std::string UserFileSystem::Impl::pathOf(fuse_ino_t node) {
    std::lock_guard lock(nodesMutex);
    return pathOfLocked(node);
}

std::string UserFileSystem::Impl::pathOfLocked(fuse_ino_t node) const {
    std::vector<const std::string*> parts;
    for (int depth = 0; node != FUSE_ROOT_ID; ++depth) {
        auto it = nodes.find(node);
        if (it == nodes.end() || it->second.names.empty() || depth > 4096) return {};
        parts.push_back(&it->second.names.front().second);
        node = it->second.names.front().first;
    }
    if (parts.empty()) return "/";
    std::string path;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) path += "/" + **p;
    return path;
}

std::string UserFileSystem::Impl::childPath(fuse_ino_t parent, const char* name) {
    std::string dir = pathOf(parent);
    if (dir.empty()) return {};
    return dir == "/" ? dir + name : dir + "/" + name;
}

std::atomic<uint64_t>& UserFileSystem::Impl::nameSlot(fuse_ino_t parent, const std::string& name) {
    size_t h = std::hash<std::string>{}(name) ^ (parent * 0x9e3779b97f4a7c15ull);
    return nameSlots[(h ^ (h >> 17)) % nameSlots.size()];
}

uint64_t UserFileSystem::Impl::nameGeneration(fuse_ino_t parent, const std::string& name) {
    return nameSlot(parent, name).load();
}

void UserFileSystem::Impl::nameChangedLocked(fuse_ino_t parent, const std::string& name) {
    ++nameSlot(parent, name);
    ++nameChanges;
}

void UserFileSystem::Impl::removedLocked(fuse_ino_t node) {
    auto it = nodes.find(node);
    if (it == nodes.end() || !it->second.names.empty() || it->second.type != S_IFDIR) return;
    if (auto k = byIdentity.find({it->second.dev, it->second.ino});
        k != byIdentity.end() && k->second == node)
        byIdentity.erase(k);
}

void UserFileSystem::Impl::dropNameLocked(fuse_ino_t parent, const std::string& name) {
    auto it = byName.find({parent, name});
    if (it == byName.end()) return;
    if (auto n = nodes.find(it->second); n != nodes.end()) {
        auto& names = n->second.names;
        names.erase(std::remove(names.begin(), names.end(), std::make_pair(parent, name)),
                    names.end());
    }
    byName.erase(it);
}

fuse_ino_t UserFileSystem::Impl::dropName(fuse_ino_t parent, const std::string& name) {
    std::lock_guard lock(nodesMutex);
    auto it = byName.find({parent, name});
    fuse_ino_t node = it == byName.end() ? 0 : it->second;
    dropNameLocked(parent, name);
    nameChangedLocked(parent, name);
    removedLocked(node);
    return node;
}

void UserFileSystem::Impl::letGoOfRemoved(UserFileSystemDelegate& d, fuse_ino_t node) {
    ItemAnchor anchor = node ? anchorOf(node) : nullptr;
    if (!anchor) return;
    Error e;
    auto st = d.attributesOfHeldItem({}, anchor, &e);
    if (!st || st->st_nlink != 0) return;
    ItemAnchor released;  // let go of after the lock
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    // A lookup may have given the node a name again meanwhile.
    if (it == nodes.end() || !it->second.names.empty() || it->second.anchor != anchor) return;
    Node& n = it->second;
    if (auto k = byIdentity.find({n.dev, n.ino}); k != byIdentity.end() && k->second == node)
        byIdentity.erase(k);
    released = std::move(n.anchor);
    --anchors;
}

fuse_ino_t UserFileSystem::Impl::moveName(fuse_ino_t parent, const std::string& name,
                                          fuse_ino_t newParent, const std::string& newName) {
    std::lock_guard lock(nodesMutex);
    auto it = byName.find({parent, name});
    fuse_ino_t node = it == byName.end() ? 0 : it->second;
    auto over = byName.find({newParent, newName});
    fuse_ino_t replaced = over == byName.end() || over->second == node ? 0 : over->second;
    dropNameLocked(parent, name);
    dropNameLocked(newParent, newName);
    nameChangedLocked(parent, name);
    nameChangedLocked(newParent, newName);
    removedLocked(replaced);
    if (node) {
        nodes[node].names.insert(nodes[node].names.begin(), {newParent, newName});
        byName[{newParent, newName}] = node;
    }
    return replaced;
}

void UserFileSystem::Impl::exchangeNames(fuse_ino_t parent, const std::string& name,
                                         fuse_ino_t newParent, const std::string& newName) {
    std::lock_guard lock(nodesMutex);
    auto a = byName.find({parent, name});
    auto b = byName.find({newParent, newName});
    fuse_ino_t na = a == byName.end() ? 0 : a->second;
    fuse_ino_t nb = b == byName.end() ? 0 : b->second;
    dropNameLocked(parent, name);
    dropNameLocked(newParent, newName);
    nameChangedLocked(parent, name);
    nameChangedLocked(newParent, newName);
    if (na) {
        nodes[na].names.insert(nodes[na].names.begin(), {newParent, newName});
        byName[{newParent, newName}] = na;
    }
    if (nb) {
        nodes[nb].names.insert(nodes[nb].names.begin(), {parent, name});
        byName[{parent, name}] = nb;
    }
}

fuse_ino_t UserFileSystem::Impl::remember(fuse_ino_t parent, const std::string& name,
                                          const struct stat& st, ItemAnchor* anchor,
                                          const uint64_t* slotGeneration,
                                          const uint64_t* allChanges) {
    std::lock_guard lock(nodesMutex);
    if ((slotGeneration && nameSlot(parent, name).load() != *slotGeneration) ||
        (allChanges && nameChanges.load() != *allChanges))
        return 0;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    fuse_ino_t id = 0;
    if (auto it = byIdentity.find(key); it != byIdentity.end()) {
        // A raw inode number used again for an item of another kind is a
        // new item.
        if (nodes[it->second].type == (st.st_mode & S_IFMT))
            id = it->second;
        else
            byIdentity.erase(it);
    }
    if (!id) {
        id = nextNode++;
        Node& n = nodes[id];
        n.dev = st.st_dev;
        n.ino = st.st_ino;
        n.type = st.st_mode & S_IFMT;
        byIdentity[key] = id;
    }
    Node& n = nodes[id];
    if (anchor && *anchor && !n.anchor) {
        n.anchor = std::move(*anchor);
        ++anchors;
    }
    auto entry = std::make_pair(parent, name);
    auto at = byName.find(entry);
    if (at == byName.end() || at->second != id) {
        dropNameLocked(parent, name);
        byName[entry] = id;
        n.names.insert(n.names.begin(), entry);
    } else if (n.names.front() != entry) {
        n.names.erase(std::remove(n.names.begin(), n.names.end(), entry), n.names.end());
        n.names.insert(n.names.begin(), entry);
    }
    ++n.lookups;
    return id;
}

void UserFileSystem::Impl::forget(fuse_ino_t id, uint64_t count) {
    if (id == FUSE_ROOT_ID) return;
    ItemAnchor released;  // let go of after the lock
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    Node& n = it->second;
    n.lookups = count >= n.lookups ? 0 : n.lookups - count;
    if (n.lookups) return;
    for (const auto& name : n.names) byName.erase(name);
    if (auto k = byIdentity.find({n.dev, n.ino}); k != byIdentity.end() && k->second == id)
        byIdentity.erase(k);
    if (n.anchor) {
        released = std::move(n.anchor);
        --anchors;
    }
    nodes.erase(it);
}

std::optional<struct stat> UserFileSystem::Impl::look(UserFileSystemDelegate& d,
                                                      const std::string& path,
                                                      const FileUserData& file, ItemAnchor* anchor,
                                                      Error* error) {
    if (anchors.load() < anchorLimit) return d.holdItem(path, file, anchor, error);
    return d.attributesOfItem(path, file, error);
}

ItemAnchor UserFileSystem::Impl::anchorOf(fuse_ino_t node) {
    std::lock_guard lock(nodesMutex);
    if (node == FUSE_ROOT_ID) return rootAnchor;
    auto it = nodes.find(node);
    return it == nodes.end() ? nullptr : it->second.anchor;
}

int UserFileSystem::Impl::holdForRequest(UserFileSystemDelegate& d, fuse_ino_t node,
                                         const std::string& path, ItemAnchor* held) {
    ItemAnchor anchor = anchorOf(node);
    // An item whose names are gone that holds nothing any more (let go of
    // once unlinked) is held through one of its open files.
    if (!anchor && path.empty()) {
        if (FileUserData file = anyFile(node)) {
            Error e;
            if (!d.holdItem(path, file, &anchor, &e)) return fail(e);
        }
    }
    // A node past the cap on held items is held for this request alone: its
    // path walked now, and the item found taken only if it is the node's.
    // The root is the delegate's own and is held once.
    for (int attempt = 0; !anchor && !path.empty() && !holdsNothing && attempt < kLookupAttempts;
         ++attempt) {
        Error e;
        auto st = d.holdItem(path, nullptr, &anchor, &e);
        if (!st) return fail(e);
        if (!anchor) {
            holdsNothing = true;  // the delegate goes by names
            return 0;
        }
        std::lock_guard lock(nodesMutex);
        if (node == FUSE_ROOT_ID) {
            if (!rootAnchor) rootAnchor = anchor;
            continue;
        }
        auto it = nodes.find(node);
        if (it == nodes.end() || it->second.dev != st->st_dev || it->second.ino != st->st_ino) {
            anchor.reset();  // the name leads elsewhere by now
        } else if (!it->second.anchor && anchors.load() < anchorLimit) {
            // Kept where there is room again (a node a listing made holds nothing).
            it->second.anchor = anchor;
            ++anchors;
        }
    }
    if (!anchor) return path.empty() || holdsNothing ? 0 : ESTALE;
    if (held) *held = anchor;
    tHeld.emplace_back(path, std::move(anchor));
    return 0;
}

int UserFileSystem::Impl::holdParentForRequest(UserFileSystemDelegate& d, fuse_ino_t parent,
                                               const char* name, std::string* path) {
    std::string dir = pathOf(parent);
    if (dir.empty()) return ENOENT;
    if (int rc = holdForRequest(d, parent, dir)) return rc;
    *path = dir == "/" ? dir + name : dir + "/" + name;
    return 0;
}

bool UserFileSystem::Impl::isItemOf(fuse_ino_t node, const struct stat& st) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    if (it == nodes.end()) return node == FUSE_ROOT_ID;
    return it->second.dev == st.st_dev && it->second.ino == st.st_ino;
}

ino_t UserFileSystem::Impl::rawInode(fuse_ino_t node) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    return it != nodes.end() && it->second.ino ? it->second.ino : node;
}

fuse_ino_t UserFileSystem::Impl::parentOf(fuse_ino_t node) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    return it == nodes.end() || it->second.names.empty() ? FUSE_ROOT_ID
                                                         : it->second.names.front().first;
}

bool UserFileSystem::Impl::cacheStillValid(fuse_ino_t node, const struct stat& st) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    if (it == nodes.end()) return false;
    auto stamp = std::make_pair(st.st_mtim, st.st_size);
    bool valid = it->second.cached && sameStamp(*it->second.cached, stamp);
    it->second.cached = stamp;
    return valid;
}

}  // namespace platform
