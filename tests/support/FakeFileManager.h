/*
 * Runs a D-Bus session daemon of the test's own and a FileManager1 service on it.
 * PrivateSessionBus spawns dbus-daemon, reads the bus address the daemon prints and points
 * DBUS_SESSION_BUS_ADDRESS at it until it is destroyed. FakeFileManager's constructor starts a
 * thread that connects to whatever address the variable holds, registers the object, installs a
 * message filter and asks for the bus name, then wakes the waiting constructor. The test then
 * changes the window list and silence under a mutex, and the thread's GDBus callbacks read them
 * under the same mutex. The destructor posts a quit into the thread's own main context and joins
 * it.
 */
#pragma once
// A file manager on the test's own session bus: it owns
// org.freedesktop.FileManager1 on a connection of its own, served by a thread
// of its own, and publishes the windows the test gives it as
// OpenWindowsWithLocations. Silent, it receives calls and never answers.
// Link PkgConfig::GIO.
//
// GLib keeps one session bus connection per process, made at its first use:
// a test that wants a bus of its own runs in a fresh process
// (FreshProcess.h) and starts a PrivateSessionBus before anything asks for
// the session bus.
//
//   if (!testsupport::inFreshProcess()) return;
//   testsupport::PrivateSessionBus bus;
//   testsupport::FakeFileManager fm;
//   ASSERT_TRUE(fm.ready());
//   fm.setWindows({{"w1", {"file:///tmp/a.zel"}}});

// Qt's "signals" keyword would rename a member of GDBus's structures.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Handed to posix_spawnp so the daemon inherits the test's environment.
extern char** environ;

namespace testsupport {

// A D-Bus session daemon of the test's own, named in
// DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateSessionBus {
  public:
    // The daemon's stdout goes into a pipe, and only its first line, the address asked for by
    // --print-address=1, is read. If the spawn fails or nothing arrives, the address stays empty,
    // running() is false and the environment is left untouched.
    PrivateSessionBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end becomes the child's fd 1, and the child drops its copy of the read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                         environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string address;
        // Reads a byte at a time, stopping at the newline, so nothing past the address line is
        // consumed. A daemon that dies first gives end of file and an empty address.
        char c;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        // The environment changes only once an address has arrived. The earlier value, or its
        // absence, is saved so the destructor can restore it exactly.
        if (!address.empty()) {
            const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            if (old) previous_ = old;
            hadPrevious_ = old != nullptr;
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            address_ = address;
        }
    }
    // The daemon is terminated and reaped before the variable is restored.
    ~PrivateSessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // Without an address the variable was never set, so there is nothing to restore.
        if (address_.empty()) return;
        if (hadPrevious_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return !address_.empty(); }

  private:
    pid_t pid_ = -1;
    std::string address_, previous_;
    bool hadPrevious_ = false;
};

class FakeFileManager {
  public:
    using Windows = std::vector<std::pair<std::string, std::vector<std::string>>>;

    // Blocks until serve() sets startDone_, so ready() is final once construction returns, whether
    // setup worked or not.
    FakeFileManager() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [this] { return startDone_; });
    }
    // The quit must run on the server thread's context, so it is posted there. The loop and
    // context are released only after join, because the thread still uses them while closing its
    // connection.
    ~FakeFileManager() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    // The bus name is ours and the object serves.
    bool ready() const { return ready_; }
    // Replaces the whole list. The next property read sees it, because getProperty reads under the
    // same mutex.
    void setWindows(Windows windows) {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_ = std::move(windows);
    }
    void setSilent(bool silent) {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = silent;
    }
    // Counts every incoming method call the filter sees, dropped ones and property reads through
    // org.freedesktop.DBus.Properties included.
    int callsReceived() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    // Declares ShowItems with no out arguments and one read-only property whose type matches what
    // getProperty builds.
    static constexpr const char* kIntrospection =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
        "direction='in'/></method>"
        "<property name='OpenWindowsWithLocations' type='a{sas}' access='read'/>"
        "</interface></node>";

    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GError**, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        std::lock_guard<std::mutex> lock(fm->mutex_);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sas}"));
        for (const auto& [window, locations] : fm->windows_) {
            GVariantBuilder l;
            g_variant_builder_init(&l, G_VARIANT_TYPE("as"));
            for (const auto& uri : locations) g_variant_builder_add(&l, "s", uri.c_str());
            g_variant_builder_add(&b, "{sas}", window.c_str(), &l);
        }
        return g_variant_builder_end(&b);
    }
    // Only reached when the filter lets a call through. It answers any method with an empty reply,
    // which fits ShowItems having no out arguments.
    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Counts the calls to our name; a silent manager drops them unanswered.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        // Outgoing messages, replies and signals pass untouched and are not counted.
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        std::lock_guard<std::mutex> lock(fm->mutex_);
        ++fm->calls_;
        // Returning the message lets GDBus dispatch it. Returning nullptr after the unref drops
        // it, so the caller gets no reply from here.
        if (!fm->silent_) return message;
        g_object_unref(message);
        return nullptr;
    }

    // Pushed as thread-default so the connection made below dispatches its callbacks on context_,
    // which loop_ runs on this thread.
    void serve() {
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = nullptr;
        // Resolves the session address, which is the private daemon's once PrivateSessionBus has
        // set the variable. A connection made here is separate from the process's shared session
        // connection, and the flags make it authenticate and register with the bus.
        if (gchar* address =
                g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        guint registration = 0;
        if (connection) {
            // A closed bus then never ends the test process.
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            // Calls go to methodCall and reads to getProperty. There is no setter, since the
            // property is read-only.
            static const GDBusInterfaceVTable vtable = {&methodCall, &getProperty, nullptr, {}};
            registration = g_dbus_connection_register_object(
                connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // Added before the name is requested, so every call that follows the name's arrival is
            // counted.
            g_dbus_connection_add_filter(connection, &filter, this, nullptr);
            // Synchronous, with a 5 s timeout. Without a reply, ready_ stays false.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                ready_ = registration != 0 && answer == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        {
            // startDone_ is set even after a failed setup, so the constructor never waits forever.
            // ready_ was written before this locked store, so the waiting constructor sees it.
            std::lock_guard<std::mutex> lock(mutex_);
            startDone_ = true;
        }
        started_.notify_all();
        // Runs until the destructor's quit. Every filter and property callback runs on this thread
        // meanwhile.
        g_main_loop_run(loop_);
        // Teardown runs on the same thread and context that created the connection.
        if (connection) {
            if (registration) g_dbus_connection_unregister_object(connection, registration);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    // Guards windows_, silent_, calls_ and startDone_ between the test thread and the serving
    // thread.
    mutable std::mutex mutex_;
    std::condition_variable started_;
    bool startDone_ = false;
    bool ready_ = false;
    bool silent_ = false;
    int calls_ = 0;
    Windows windows_;
};

}  // namespace testsupport
