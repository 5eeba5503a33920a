#pragma once
// What the desktop's file manager tells about itself, and the folder icon it
// shows. The file manager answers on the session bus
// (org.freedesktop.FileManager1); each call here waits at most `timeout` for
// its answer, and may wait longer to reach the bus at all: call them off the
// main thread. GIO is opened on first use; without it every answer is none.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

// The open windows of the file manager as it publishes them (the property
// OpenWindowsWithLocations), in its order, each with the locations (URIs) of
// its tabs; none when no file manager answers or it publishes no windows.
std::optional<std::vector<std::vector<std::string>>> fileManagerOpenWindows(
    std::chrono::milliseconds timeout);

// The local folder of the file manager's front window: the first location
// of the first window it lists, when that is a local file URL.
std::optional<std::string> folderOpenInFileManager(std::chrono::milliseconds timeout);

// The process that answers for the file manager on the session bus.
std::optional<pid_t> fileManagerProcess(std::chrono::milliseconds timeout);

// Gives the folder at `path` the icon at `iconPath` in the file managers
// that show the desktop's custom icons (the GIO attribute
// "metadata::custom-icon"); false (with the reason) where the desktop keeps
// no such metadata.
bool setCustomFolderIcon(const std::string& path, const std::string& iconPath,
                         Error* error = nullptr);
// The custom icon's URI that the folder carries; none when it has none.
std::optional<std::string> customFolderIcon(const std::string& path);

}  // namespace platform
