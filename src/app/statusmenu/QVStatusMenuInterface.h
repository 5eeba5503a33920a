#pragma once
// What the application delegate and the main window ask of the status menu
// controller.

#include <cstddef>
#include <optional>
#include <string>

class QVStatusMenuInterface {
  public:
    virtual ~QVStatusMenuInterface() = default;
    // The mount road: the password panel for the folder, then its volume.
    virtual void mountFolderAtUrl(const std::string& path) = 0;
    // The same for a folder unlocked elsewhere in the application as `user`:
    // with that user's password remembered, no panel asks for it again.
    virtual void mountUnlockedFolderAtUrl(const std::string& path, const std::string& /*user*/) {
        mountFolderAtUrl(path);
    }
    // Unmounts the volume of the folder, if one is mounted; false (after
    // saying so) when it stays mounted because files on it are in use.
    virtual bool ejectVolumeOfFolder(const std::string& /*folderPath*/) { return true; }
    // False where the desktop has no tray: there the menu cannot be reached,
    // so the application must not keep running for it.
    virtual bool isRunningInTray() const { return true; }
    // Where the folder's decrypted volume is mounted, if it is.
    virtual std::optional<std::string> mountPathOfFolder(const std::string& /*folderPath*/) const {
        return std::nullopt;
    }
    // The decrypted volumes mounted now.
    virtual size_t mountedVolumeCount() const { return 0; }
};
