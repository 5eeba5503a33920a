#pragma once
// Changes that programs make through a mounted volume, told to the
// application's windows. Tessaro serves the volume, so it knows: every change
// the volume served (an item made, removed, renamed or linked, a write, a
// change of size, mode or times) raises a notice for the folder's path, and
// the main thread hears it on the next turn of its loop. However many changes
// come, at most one notice per volume waits on the main queue.
//
//   auto watch = QVVolumeChanges::observe([](const std::string& folder) { ... });
//   // notices arrive until `watch` goes
//
// Observers live on the main thread; the volume's threads only post.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "mounting/QVFuseLoopbackFS.h"

class QVVolumeChanges {
  public:
    using Observer = std::function<void(const std::string& folderPath)>;
    // Main thread. Every folder's notices, until the returned handle goes.
    [[nodiscard]] static std::shared_ptr<void> observe(Observer observer);
    // Main thread: tells every observer now.
    static void folderDidChange(const std::string& folderPath);
};

// The volume's delegate that raises the notices: each change it served, once
// served successfully.
class QVObservedLoopbackFS : public QVFuseLoopbackFS {
  public:
    using QVFuseLoopbackFS::QVFuseLoopbackFS;

    bool moveItem(const std::string& source, const std::string& destination,
                  platform::Error* error) override;
    bool removeDirectory(const std::string& path, platform::Error* error) override;
    bool removeItem(const std::string& path, platform::Error* error) override;
    bool createDirectory(const std::string& path, const platform::ItemAttributes& attributes,
                         platform::Error* error) override;
    bool createFile(const std::string& path, const platform::ItemAttributes& attributes,
                    platform::FileUserData* userData, platform::Error* error) override;
    bool createSpecialItem(const std::string& path, mode_t mode, dev_t device,
                           platform::Error* error) override;
    bool linkItem(const std::string& path, const std::string& otherPath,
                  platform::Error* error) override;
    bool createSymbolicLink(const std::string& path, const std::string& destination,
                            platform::Error* error) override;
    int64_t writeFile(const std::string& path, const platform::FileUserData& userData,
                      const char* buffer, size_t size, off_t offset,
                      platform::Error* error) override;
    bool exchangeData(const std::string& path1, const std::string& path2,
                      platform::Error* error) override;
    bool setAttributes(const platform::ItemAttributes& attributes, const std::string& path,
                       const platform::FileUserData& userData, platform::Error* error) override;
    bool setAttributesOfHeldItem(const platform::ItemAttributes& attributes,
                                 const std::string& path, const platform::ItemAnchor& anchor,
                                 platform::Error* error) override;

  private:
    // Any thread: posts the notice unless one is waiting already.
    void changed();
    bool told(bool served) {
        if (served) changed();
        return served;
    }

    // Shared with the posted notice, which may outlive the volume.
    std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};
