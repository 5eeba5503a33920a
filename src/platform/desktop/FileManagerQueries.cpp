/*
 * Talks to the desktop's file manager over the D-Bus session bus, and reads or sets a folder's
 * custom icon through GIO file attributes, with GIO bound at run time. gioBus binds the calls
 * once, and callSessionBus makes one blocking call with a timeout and returns its reply.
 * fileManagerOpenWindows reads the OpenWindowsWithLocations property, folderOpenInFileManager
 * takes the first location of the first window, and fileManagerProcess asks the bus daemon which
 * process owns the FileManager1 name. The icon is stored as a file URI in metadata::custom-icon.
 */
#include "platform/desktop/FileManagerQueries.h"

#include <gio/gio.h>

#include "platform/core/SharedLibrary.h"
#include "platform/desktop/FileURL.h"

namespace platform {

namespace {

constexpr char kFileManagerName[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr char kCustomIconAttribute[] = "metadata::custom-icon";

// The bus and file-attribute calls of GIO, bound apart from GioLibrary so
// that each feature opens only what it uses.
struct GioBus {
    decltype(&g_bus_get_sync) busGet = nullptr;
    decltype(&g_dbus_connection_set_exit_on_close) setExitOnClose = nullptr;
    decltype(&g_dbus_connection_call_sync) callSync = nullptr;
    decltype(&g_file_new_for_path) fileForPath = nullptr;
    decltype(&g_file_set_attribute_string) setAttributeString = nullptr;
    decltype(&g_file_query_info) queryInfo = nullptr;
    decltype(&g_file_info_get_attribute_string) infoAttributeString = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    // Set only when all eight symbols bind; otherwise loadGioBus returns an empty table.
    bool loaded = false;
};

GioBus loadGioBus() {
    GioBus g;
    void* lib = openSharedLibrary("libgio-2.0.so.0");
    if (!lib) return g;
    const bool complete =
        bindSharedSymbol(lib, "g_bus_get_sync", g.busGet) &&
        bindSharedSymbol(lib, "g_dbus_connection_set_exit_on_close", g.setExitOnClose) &&
        bindSharedSymbol(lib, "g_dbus_connection_call_sync", g.callSync) &&
        bindSharedSymbol(lib, "g_file_new_for_path", g.fileForPath) &&
        bindSharedSymbol(lib, "g_file_set_attribute_string", g.setAttributeString) &&
        bindSharedSymbol(lib, "g_file_query_info", g.queryInfo) &&
        bindSharedSymbol(lib, "g_file_info_get_attribute_string", g.infoAttributeString) &&
        bindSharedSymbol(lib, "g_object_unref", g.objectUnref);
    if (!complete) return GioBus{};
    g.loaded = true;
    return g;
}

const GioBus& gioBus() {
    // Bound once per process; a failed load is remembered as well.
    static const GioBus g = loadGioBus();
    return g;
}

// Owns one GVariant reference and drops it at scope end, so every early return frees the reply.
struct VariantRef {
    GVariant* v = nullptr;
    ~VariantRef() {
        if (v) g_variant_unref(v);
    }
};

// One call on the session bus; the reply, or null when there is none in time.
GVariant* callSessionBus(const char* name, const char* path, const char* interface,
                         const char* method, GVariant* parameters, const char* replyType,
                         std::chrono::milliseconds timeout) {
    const GioBus& gio = gioBus();
    if (!gio.loaded) {
        // parameters from g_variant_new is floating and would be consumed by the call; sinking and
        // unreffing it frees it when no call is made.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    // The shared connection of the process; losing the bus must not end the
    // program, as GLib's default would.
    GDBusConnection* bus = gio.busGet(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    gio.setExitOnClose(bus, FALSE);
    GError* error = nullptr;
    // NO_AUTO_START makes the call fail instead of launching a file manager that is not running; a
    // reply whose type differs from replyType also yields null.
    GVariant* reply = gio.callSync(bus, name, path, interface, method, parameters,
                                   G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                   static_cast<int>(timeout.count()), nullptr, &error);
    // The error's details are dropped: callers see only a null reply.
    if (error) g_error_free(error);
    // Drops only this call's reference to the shared connection.
    gio.objectUnref(bus);
    return reply;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> fileManagerOpenWindows(
    std::chrono::milliseconds timeout) {
    VariantRef reply{callSessionBus(
        kFileManagerName, kFileManagerPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kFileManagerName, "OpenWindowsWithLocations"), "(v)", timeout)};
    if (!reply.v) return std::nullopt;
    VariantRef value{nullptr};
    // Unwraps the property's variant into a new reference that value releases.
    g_variant_get(reply.v, "(v)", &value.v);
    // Only a map from window name to an array of location URIs is accepted.
    if (!value.v || !g_variant_is_of_type(value.v, G_VARIANT_TYPE("a{sas}"))) return std::nullopt;
    std::vector<std::vector<std::string>> windows;
    // A dictionary on the bus is an array of entries: their order is the
    // file manager's.
    GVariantIter entries;
    g_variant_iter_init(&entries, value.v);
    const gchar* window = nullptr;
    GVariantIter* locations = nullptr;
    // The key is borrowed from the variant; locations is a new iterator that must be freed after
    // each entry.
    while (g_variant_iter_next(&entries, "{&sas}", &window, &locations)) {
        std::vector<std::string> uris;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(locations, "&s", &uri)) uris.emplace_back(uri);
        g_variant_iter_free(locations);
        windows.push_back(std::move(uris));
    }
    // An empty result is reported as none, which lets folderOpenInFileManager call front() without
    // a check.
    if (windows.empty()) return std::nullopt;
    return windows;
}

std::optional<std::string> folderOpenInFileManager(std::chrono::milliseconds timeout) {
    auto windows = fileManagerOpenWindows(timeout);
    // A first window with no locations also gives none.
    if (!windows || windows->front().empty()) return std::nullopt;
    return pathForFileURL(windows->front().front());
}

std::optional<pid_t> fileManagerProcess(std::chrono::milliseconds timeout) {
    VariantRef reply{callSessionBus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                    g_variant_new("(s)", kFileManagerName), "(u)", timeout)};
    if (!reply.v) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.v, "(u)", &pid);
    // A pid of 0 is treated as no answer.
    if (pid == 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool setCustomFolderIcon(const std::string& path, const std::string& iconPath, Error* error) {
    const GioBus& gio = gioBus();
    const std::string uri = fileURLForPath(iconPath);
    // An empty URI from fileURLForPath is reported as an icon without an absolute path.
    if (!gio.loaded || uri.empty()) {
        if (error)
            *error = Error{"GIO", -1,
                           gio.loaded ? "the icon has no absolute path" : "GIO is not available"};
        return false;
    }
    GFile* file = gio.fileForPath(path.c_str());
    GError* gerror = nullptr;
    const bool ok = gio.setAttributeString(file, kCustomIconAttribute, uri.c_str(),
                                           G_FILE_QUERY_INFO_NONE, nullptr, &gerror);
    gio.objectUnref(file);
    if (!ok) {
        // GIO may fail without filling gerror; the error then carries code -1 and an empty
        // message.
        if (error) *error = Error{"GIO", gerror ? gerror->code : -1, gerror ? gerror->message : ""};
        if (gerror) g_error_free(gerror);
    }
    return ok;
}

std::optional<std::string> customFolderIcon(const std::string& path) {
    const GioBus& gio = gioBus();
    if (!gio.loaded) return std::nullopt;
    GFile* file = gio.fileForPath(path.c_str());
    GFileInfo* info =
        gio.queryInfo(file, kCustomIconAttribute, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    gio.objectUnref(file);
    if (!info) return std::nullopt;
    std::optional<std::string> uri;
    // A null string means the attribute is not set on the folder.
    if (const char* value = gio.infoAttributeString(info, kCustomIconAttribute)) uri = value;
    gio.objectUnref(info);
    return uri;
}

}  // namespace platform
