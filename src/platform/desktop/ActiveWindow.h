#pragma once
// The desktop's active window, where the window manager tells it (X11's
// _NET_ACTIVE_WINDOW on the display in $DISPLAY; Wayland offers programs no
// such thing). Asks the display server and waits for its answers: call it
// off the main thread. libxcb is opened on first use.

#include <sys/types.h>

#include <optional>

namespace platform {

// The process that owns the active window (its _NET_WM_PID); none without a
// display, an active window, or a window that names its process.
std::optional<pid_t> activeWindowProcess();

}  // namespace platform
