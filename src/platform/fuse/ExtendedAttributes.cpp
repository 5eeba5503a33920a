#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

#include <algorithm>
#include <cstring>

// ---- extended attributes --------------------------------------------------------
//
// Each node keeps the names of its extended attributes for kCacheSeconds,
// so that the listings that ask every file for attributes it almost never
// has are answered without the folder.
//
// Locking: the names live in the Node, under nodesMutex, which each member
// below takes; the delegate is asked without it. A listing made while a
// change went through the volume is dropped: the node's namesGeneration is
// read before the listing and compared under the lock after it.

namespace platform {

using namespace userfs;

std::optional<std::vector<std::string>> UserFileSystem::Impl::attributeNames(fuse_ino_t node,
                                                                             uint64_t* generation) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    if (it == nodes.end()) return std::nullopt;
    *generation = it->second.namesGeneration;
    const auto& n = it->second;
    if (!n.attributeNames || std::chrono::steady_clock::now() - n.namesListed >
                                 std::chrono::duration<double>(kCacheSeconds))
        return std::nullopt;
    return n.attributeNames;
}

void UserFileSystem::Impl::rememberAttributeNames(fuse_ino_t node, uint64_t generation,
                                                  std::vector<std::string> names,
                                                  std::chrono::steady_clock::time_point listed) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    if (it == nodes.end() || it->second.namesGeneration != generation) return;
    it->second.attributeNames = std::move(names);
    it->second.namesListed = listed;
}

void UserFileSystem::Impl::forgetAttributeNames(fuse_ino_t node) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    if (it == nodes.end()) return;
    it->second.attributeNames.reset();
    ++it->second.namesGeneration;
}

namespace userfs {

namespace {

// The answer to a get or list of extended attributes: the size when asked
// for it, else the bytes when they fit.
int replyXattr(fuse_req_t req, const char* bytes, size_t length, size_t size) {
    if (size == 0) {
        fuse_reply_xattr(req, length);
        return 0;
    }
    if (length > size) return ERANGE;
    fuse_reply_buf(req, bytes, length);
    return 0;
}

// POSIX access control lists. The volume does not ask the kernel to enforce
// them (FUSE_POSIX_ACL), so the kernel would hand them over as plain
// attributes, kept and shown but restricting no one: they are refused as on
// a disk without ACLs, and copies and setfacl say so.
bool isAccessControlList(const char* name) {
    return std::strcmp(name, "system.posix_acl_access") == 0 ||
           std::strcmp(name, "system.posix_acl_default") == 0;
}

// The names of `node`'s extended attributes: as listed less than the cache
// time ago, else listed now through `anchor`, its held item. Nothing for an
// item without a name left that is held by nothing.
std::optional<std::vector<std::string>> attributeNamesOf(UserFileSystem::Impl& fs,
                                                         UserFileSystemDelegate& d, fuse_ino_t node,
                                                         const std::string& path,
                                                         const ItemAnchor& anchor, Error* error) {
    uint64_t generation = 0;
    if (auto cached = fs.attributeNames(node, &generation)) return cached;
    if (!anchor && path.empty()) return std::vector<std::string>{};
    auto listedAt = Clock::now();
    auto names = anchor ? d.extendedAttributesOfHeldItem(path, anchor, error)
                        : d.extendedAttributes(path, error);
    if (names) {
        std::erase_if(*names, [](const std::string& n) { return isAccessControlList(n.c_str()); });
        fs.rememberAttributeNames(node, generation, *names, listedAt);
    }
    return names;
}

}  // namespace

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
    guarded(req, "setxattr", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        if (isAccessControlList(name)) return EOPNOTSUPP;
        // Through the node's held item: an open file whose names are gone
        // keeps its attributes.
        std::string path = fs.pathOf(ino);
        ItemAnchor held;
        if (int rc = fs.holdForRequest(d, ino, path, &held)) return rc;
        if (!held && path.empty()) return ENOENT;
        std::vector<uint8_t> bytes(value, value + size);
        Error e;
        bool ok = d.setExtendedAttribute(name, path, bytes, 0, flags, &e);
        fs.forgetAttributeNames(ino);  // failed or not: what is there now is listed anew
        if (!ok) return fail(e);
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    guarded(req, "getxattr", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        if (isAccessControlList(name)) return EOPNOTSUPP;
        std::string path = fs.pathOf(ino);
        ItemAnchor held;
        if (int rc = fs.holdForRequest(d, ino, path, &held)) return rc;
        if (!held && path.empty()) return ENODATA;
        Error e;
        // A folder that cannot list them is asked for the one name instead.
        if (auto names = attributeNamesOf(fs, d, ino, path, held, &e);
            names && std::find(names->begin(), names->end(), name) == names->end())
            return ENODATA;
        e = Error();
        auto v = d.valueOfExtendedAttribute(name, path, 0, &e);
        if (!v) return fail(e);
        return replyXattr(req, reinterpret_cast<const char*>(v->data()), v->size(), size);
    });
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    guarded(req, "listxattr", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        std::string path = fs.pathOf(ino);
        ItemAnchor held;
        if (int rc = fs.holdForRequest(d, ino, path, &held)) return rc;
        Error e;
        auto names = attributeNamesOf(fs, d, ino, path, held, &e);
        if (!names) return fail(e);
        std::string all;
        for (const auto& n : *names) all.append(n.c_str(), n.size() + 1);
        return replyXattr(req, all.data(), all.size(), size);
    });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    guarded(req, "removexattr", [&](UserFileSystem::Impl& fs, UserFileSystemDelegate& d) {
        if (isAccessControlList(name)) return EOPNOTSUPP;
        std::string path = fs.pathOf(ino);
        ItemAnchor held;
        if (int rc = fs.holdForRequest(d, ino, path, &held)) return rc;
        if (!held && path.empty()) return ENODATA;
        Error e;
        bool ok = d.removeExtendedAttribute(name, path, &e);
        fs.forgetAttributeNames(ino);
        if (!ok) return fail(e);
        fuse_reply_err(req, 0);
        return 0;
    });
}

}  // namespace userfs

}  // namespace platform
