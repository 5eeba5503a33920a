/*
 * Keeps a list, used on the main thread, of observers that are handed a folder's path when its
 * mounted volume changes, and a loopback subclass that reports its own changes to them. The list
 * holds observers weakly: observe hands back the only strong reference, so dropping it ends the
 * subscription, and the dead entry is pruned on a later observe. The tree-changing callbacks run
 * the base class call and pass its result through told, while writeFile checks its byte count
 * itself. changed folds the changes into one post to the main queue, where folderDidChange calls
 * each observer still alive.
 */
#include "mounting/QVVolumeChanges.h"

#include <algorithm>
#include <vector>

#include "platform/core/Dispatch.h"

namespace {

// Main thread only.
std::vector<std::weak_ptr<QVVolumeChanges::Observer>>& observers() {
    // Built on first use and never destroyed; nothing here locks it, so every caller must be on
    // the main thread.
    static std::vector<std::weak_ptr<QVVolumeChanges::Observer>> list;
    return list;
}

}  // namespace

std::shared_ptr<void> QVVolumeChanges::observe(Observer observer) {
    auto held = std::make_shared<Observer>(std::move(observer));
    auto& list = observers();
    // Pruning expired entries on each new subscription keeps the list from growing with observers
    // whose holders have let go.
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    list.push_back(held);
    // The caller's pointer is the only owner, because the list keeps just a weak_ptr; the observer
    // runs only while that pointer is kept.
    return held;
}

void QVVolumeChanges::folderDidChange(const std::string& folderPath) {
    // A copy: an observer may add or drop observers.
    const auto list = observers();
    for (const auto& weak : list)
        if (auto observer = weak.lock()) (*observer)(folderPath);
}

void QVObservedLoopbackFS::changed() {
    // exchange gives the earlier value, so a post already pending absorbs this change: three
    // writes before the main queue runs make one post.
    if (waiting_->exchange(true)) return;
    // The block copies the flag handle and the root path and reads no member of this object when
    // it runs.
    platform::mainQueue()->async([waiting = waiting_, folder = rootPath()] {
        // Cleared before the observers read: a change meanwhile posts anew.
        waiting->store(false);
        QVVolumeChanges::folderDidChange(folder);
    });
}

bool QVObservedLoopbackFS::moveItem(const std::string& source, const std::string& destination,
                                    platform::Error* error) {
    return told(QVFuseLoopbackFS::moveItem(source, destination, error));
}

bool QVObservedLoopbackFS::removeDirectory(const std::string& path, platform::Error* error) {
    return told(QVFuseLoopbackFS::removeDirectory(path, error));
}

bool QVObservedLoopbackFS::removeItem(const std::string& path, platform::Error* error) {
    return told(QVFuseLoopbackFS::removeItem(path, error));
}

bool QVObservedLoopbackFS::createDirectory(const std::string& path,
                                           const platform::ItemAttributes& attributes,
                                           platform::Error* error) {
    return told(QVFuseLoopbackFS::createDirectory(path, attributes, error));
}

bool QVObservedLoopbackFS::createFile(const std::string& path,
                                      const platform::ItemAttributes& attributes,
                                      platform::FileUserData* userData, platform::Error* error) {
    return told(QVFuseLoopbackFS::createFile(path, attributes, userData, error));
}

bool QVObservedLoopbackFS::createSpecialItem(const std::string& path, mode_t mode, dev_t device,
                                             platform::Error* error) {
    return told(QVFuseLoopbackFS::createSpecialItem(path, mode, device, error));
}

bool QVObservedLoopbackFS::linkItem(const std::string& path, const std::string& otherPath,
                                    platform::Error* error) {
    return told(QVFuseLoopbackFS::linkItem(path, otherPath, error));
}

bool QVObservedLoopbackFS::createSymbolicLink(const std::string& path,
                                              const std::string& destination,
                                              platform::Error* error) {
    return told(QVFuseLoopbackFS::createSymbolicLink(path, destination, error));
}

int64_t QVObservedLoopbackFS::writeFile(const std::string& path,
                                        const platform::FileUserData& userData, const char* buffer,
                                        size_t size, off_t offset, platform::Error* error) {
    const int64_t written =
        QVFuseLoopbackFS::writeFile(path, userData, buffer, size, offset, error);
    // A write that stored no bytes (0) or failed (negative) reports no change.
    if (written > 0) changed();
    return written;
}

bool QVObservedLoopbackFS::exchangeData(const std::string& path1, const std::string& path2,
                                        platform::Error* error) {
    return told(QVFuseLoopbackFS::exchangeData(path1, path2, error));
}

bool QVObservedLoopbackFS::setAttributes(const platform::ItemAttributes& attributes,
                                         const std::string& path,
                                         const platform::FileUserData& userData,
                                         platform::Error* error) {
    return told(QVFuseLoopbackFS::setAttributes(attributes, path, userData, error));
}

bool QVObservedLoopbackFS::setAttributesOfHeldItem(const platform::ItemAttributes& attributes,
                                                   const std::string& path,
                                                   const platform::ItemAnchor& anchor,
                                                   platform::Error* error) {
    return told(QVFuseLoopbackFS::setAttributesOfHeldItem(attributes, path, anchor, error));
}
