/*
 * Finds the process behind the focused X11 window by loading libxcb at run time, connecting to
 * $DISPLAY, reading the root window's _NET_ACTIVE_WINDOW and then that window's _NET_WM_PID. The
 * function table is bound once and cached by xcb(), while each call opens and closes its own
 * connection. cardinal does the atom lookup and one-item property read that both steps share. A
 * missing library, symbol, connection, screen or property gives no result rather than an error.
 */
#include "platform/desktop/ActiveWindow.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/core/SharedLibrary.h"

namespace platform {

namespace {

// Pointers into libxcb, bound at run time so the program still starts without it; loaded is true
// only when every pointer was bound.
struct Xcb {
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) hasError = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_get_setup) setup = nullptr;
    decltype(&xcb_setup_roots_iterator) roots = nullptr;
    decltype(&xcb_screen_next) nextScreen = nullptr;
    decltype(&xcb_intern_atom) internAtom = nullptr;
    decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
    decltype(&xcb_get_property) getProperty = nullptr;
    decltype(&xcb_get_property_reply) getPropertyReply = nullptr;
    decltype(&xcb_get_property_value) propertyValue = nullptr;
    decltype(&xcb_get_property_value_length) propertyValueLength = nullptr;
    bool loaded = false;
};

Xcb loadXcb() {
    Xcb x;
    void* lib = openSharedLibrary("libxcb.so.1");
    if (!lib) return x;
    const bool complete =
        bindSharedSymbol(lib, "xcb_connect", x.connect) &&
        bindSharedSymbol(lib, "xcb_connection_has_error", x.hasError) &&
        bindSharedSymbol(lib, "xcb_disconnect", x.disconnect) &&
        bindSharedSymbol(lib, "xcb_get_setup", x.setup) &&
        bindSharedSymbol(lib, "xcb_setup_roots_iterator", x.roots) &&
        bindSharedSymbol(lib, "xcb_screen_next", x.nextScreen) &&
        bindSharedSymbol(lib, "xcb_intern_atom", x.internAtom) &&
        bindSharedSymbol(lib, "xcb_intern_atom_reply", x.internAtomReply) &&
        bindSharedSymbol(lib, "xcb_get_property", x.getProperty) &&
        bindSharedSymbol(lib, "xcb_get_property_reply", x.getPropertyReply) &&
        bindSharedSymbol(lib, "xcb_get_property_value", x.propertyValue) &&
        bindSharedSymbol(lib, "xcb_get_property_value_length", x.propertyValueLength);
    // A partial binding is thrown away whole, so callers test only loaded and never a single
    // pointer.
    if (!complete) return Xcb{};
    x.loaded = true;
    return x;
}

const Xcb& xcb() {
    // Initialised once per process, thread-safely as a function-local static; a failed load is
    // cached too, so later calls do not retry.
    static const Xcb x = loadXcb();
    return x;
}

// A 32-bit property of `window` (the first item); none when it is not set.
std::optional<uint32_t> cardinal(const Xcb& x, xcb_connection_t* c, xcb_window_t window,
                                 const char* name, xcb_atom_t type) {
    // only_if_exists is 1: a name the server has never seen comes back as XCB_ATOM_NONE instead of
    // being created, and is then treated as an unset property.
    xcb_intern_atom_reply_t* atom = x.internAtomReply(
        c, x.internAtom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!atom) return std::nullopt;
    const xcb_atom_t property = atom->atom;
    std::free(atom);
    if (property == XCB_ATOM_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply =
        x.getPropertyReply(c, x.getProperty(c, 0, window, property, type, 0, 1), nullptr);
    if (!reply) return std::nullopt;
    std::optional<uint32_t> value;
    // The format and length checks guard the read: a property of another type or an empty one
    // leaves the result empty.
    if (reply->format == 32 && x.propertyValueLength(reply) >= 4)
        value = *static_cast<const uint32_t*>(x.propertyValue(reply));
    std::free(reply);
    return value;
}

}  // namespace

std::optional<pid_t> activeWindowProcess() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    const Xcb& x = xcb();
    if (!x.loaded) return std::nullopt;
    int screenNumber = 0;
    // screenNumber receives the screen named in the display string, e.g. ":0.1" gives 1.
    xcb_connection_t* c = x.connect(display, &screenNumber);
    std::optional<pid_t> pid;
    if (c && !x.hasError(c)) {
        xcb_screen_iterator_t screens = x.roots(x.setup(c));
        // Steps the roots iterator to that screen; with fewer screens, rem reaches 0 and nothing
        // is read.
        for (int i = 0; i < screenNumber && screens.rem; ++i) x.nextScreen(&screens);
        if (screens.rem) {
            auto active = cardinal(x, c, screens.data->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
            if (active && *active != XCB_WINDOW_NONE)
                if (auto p = cardinal(x, c, *active, "_NET_WM_PID", XCB_ATOM_CARDINAL); p && *p)
                    pid = static_cast<pid_t>(*p);
        }
    }
    // A connection that reports an error still has to be released.
    if (c) x.disconnect(c);
    return pid;
}

}  // namespace platform
