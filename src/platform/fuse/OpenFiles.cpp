#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystemImpl.h"

// ---- open files ---------------------------------------------------------------
//
// The files the kernel holds open, by handle (fuse_file_info::fh), each
// listed under its node too, so that a node's attributes can be read
// through any of them.
//
// Locking: nodesMutex, the node table's, guards files, nextHandle and every
// OpenFile; each member takes it and none calls the delegate under it. The
// file's own data (FileUserData) is handed out as a shared pointer and used
// after the lock: per-file order is the delegate's own locking. modeChanges
// is an atomic, read without a lock.

namespace platform {

using namespace userfs;

uint64_t UserFileSystem::Impl::addFile(fuse_ino_t node, FileUserData data, bool direct) {
    std::lock_guard lock(nodesMutex);
    uint64_t fh = nextHandle++;
    OpenFile f;
    f.data = std::move(data);
    f.node = node;
    f.direct = direct;
    files.emplace(fh, std::move(f));
    nodes[node].handles.insert(fh);
    return fh;
}

FileUserData UserFileSystem::Impl::file(const fuse_file_info* fi, bool writing, bool* direct) {
    if (!fi) return nullptr;
    std::lock_guard lock(nodesMutex);
    auto it = files.find(fi->fh);
    if (it == files.end()) return nullptr;
    if (writing) it->second.wrote = true;
    if (direct) *direct = it->second.direct;
    return it->second.data;
}

FileUserData UserFileSystem::Impl::anyFile(fuse_ino_t node) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes.find(node);
    if (it == nodes.end() || it->second.handles.empty()) return nullptr;
    return files[*it->second.handles.begin()].data;
}

bool UserFileSystem::Impl::knownWithoutSetId(uint64_t fh) {
    std::lock_guard lock(nodesMutex);
    auto it = files.find(fh);
    if (it == files.end() || !it->second.noSetIdSince) return false;
    const auto& [seen, changes] = *it->second.noSetIdSince;
    return changes == modeChanges &&
           std::chrono::steady_clock::now() - seen < std::chrono::duration<double>(kCacheSeconds);
}

void UserFileSystem::Impl::rememberWithoutSetId(uint64_t fh,
                                                std::chrono::steady_clock::time_point seen,
                                                uint64_t changes) {
    std::lock_guard lock(nodesMutex);
    if (auto it = files.find(fh); it != files.end())
        it->second.noSetIdSince = std::make_pair(seen, changes);
}

std::optional<OpenFile> UserFileSystem::Impl::takeFile(const fuse_file_info* fi) {
    std::lock_guard lock(nodesMutex);
    auto it = files.find(fi->fh);
    if (it == files.end()) return std::nullopt;
    OpenFile f = std::move(it->second);
    files.erase(it);
    if (auto n = nodes.find(f.node); n != nodes.end()) n->second.handles.erase(fi->fh);
    return f;
}

}  // namespace platform
