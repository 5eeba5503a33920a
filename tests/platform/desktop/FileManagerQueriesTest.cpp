#include "platform/desktop/FileManagerQueries.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

#include "platform/desktop/ActiveWindow.h"
#include "platform/desktop/FileURL.h"
#include "support/FakeFileManager.h"
#include "support/FreshProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeFileManager;

TEST(FileManagerQueries, FrontWindowFolderAsTheFileManagerListsIt) {
    if (!testsupport::inFreshProcess()) return;
    testsupport::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    // Nobody answers for the file manager.
    EXPECT_FALSE(platform::fileManagerOpenWindows(2s));
    EXPECT_FALSE(platform::folderOpenInFileManager(2s));
    EXPECT_FALSE(platform::fileManagerProcess(2s));

    FakeFileManager fm;
    ASSERT_TRUE(fm.ready());
    // The fake file manager serves from this test process, so the process reported is the test's
    // own.
    EXPECT_EQ(platform::fileManagerProcess(2s), ::getpid());
    const struct {
        FakeFileManager::Windows windows;
        // This holds the expected local path of the front folder, or nullopt when the first
        // window's first tab is not a local folder.
        std::optional<std::string> front;
    } cases[] = {
        // The first window's first tab, its name decoded byte for byte.
        {{{"w1", {"file:///tmp/My%20Docs%FF.zel", "file:///home"}}, {"w2", {"file:///srv"}}},
         "/tmp/My Docs\xff.zel"},
        // The file manager's order, not the order of the windows' names.
        {{{"w2", {"file:///b"}}, {"w1", {"file:///a"}}}, "/b"},
        // A front window that is no local folder, or shows nothing.
        {{{"w1", {"trash:///"}}, {"w2", {"file:///a"}}}, std::nullopt},
        {{{"w1", {"file://server/share"}}}, std::nullopt},
        {{{"w1", {}}, {"w2", {"file:///a"}}}, std::nullopt},
        {{}, std::nullopt},
    };
    // Each case replaces the fake's windows. The answer follows the first window in the fake's
    // order, and its first URI is percent-decoded byte for byte.
    for (const auto& c : cases) {
        fm.setWindows(c.windows);
        EXPECT_EQ(platform::folderOpenInFileManager(2s), c.front)
            << (c.windows.empty() ? "no windows" : c.windows.front().first);
    }
    // Every window's URIs come back in order, and a window without tabs keeps its place as an
    // empty list.
    fm.setWindows({{"w1", {"file:///a", "file:///b"}}, {"w2", {}}});
    EXPECT_EQ(platform::fileManagerOpenWindows(2s),
              (std::vector<std::vector<std::string>>{{"file:///a", "file:///b"}, {}}));
}

TEST(FileManagerQueries, AFileManagerThatDoesNotAnswerIsGivenUp) {
    if (!testsupport::inFreshProcess()) return;
    testsupport::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    FakeFileManager fm;
    ASSERT_TRUE(fm.ready());
    fm.setWindows({{"w1", {"file:///a"}}});
    // A silent fake receives the call but never replies, so the 200ms wait runs out. callsReceived
    // shows that the query was sent all the same.
    fm.setSilent(true);
    EXPECT_FALSE(platform::folderOpenInFileManager(200ms));
    EXPECT_GE(fm.callsReceived(), 1);
    // Once the fake answers again, a later query gets the folder; the earlier timeout leaves
    // nothing behind.
    fm.setSilent(false);
    EXPECT_EQ(platform::folderOpenInFileManager(2s), "/a");
}

TEST(FileManagerQueries, CustomFolderIconIsKeptWhereTheDesktopKeepsMetadata) {
    if (!testsupport::inFreshProcess()) return;
    testsupport::PrivateSessionBus bus;
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "Docs.zel");
    const std::string folder = (dir / "Docs.zel").string();
    // The icon file is never written. Only its path is stored, and it is read back as a file URL.
    const std::string icon = (dir / "locked.png").string();
    platform::Error error;
    if (platform::setCustomFolderIcon(folder, icon, &error)) {
        EXPECT_EQ(platform::customFolderIcon(folder), platform::fileURLForPath(icon));
    } else {
        // No metadata store on this desktop (GIO without its metadata
        // service): refused with the reason, nothing pretended.
        EXPECT_FALSE(error.description.empty());
        EXPECT_FALSE(platform::customFolderIcon(folder));
    }
    // A relative icon path is refused in either branch.
    EXPECT_FALSE(platform::setCustomFolderIcon(folder, "relative.png", &error));
}

// The window manager's part played by the test: the active window and its
// process are properties on an Xvfb display of our own.
TEST(ActiveWindow, ProcessOfTheActiveWindowWhereTheDisplayTellsIt) {
    if (!testsupport::inFreshProcess()) return;
    ::unsetenv("DISPLAY");
    // With DISPLAY unset there is no display to ask.
    EXPECT_FALSE(platform::activeWindowProcess());
    if (::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Xvfb picks a free display and, through -displayfd, writes its number and a newline to the
    // pipe. If the exec fails, the child exits with 127, and the read below then ends on
    // end-of-file with no number.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                 "320x200x24", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    // The destructor stops and reaps the server on every way out of the test, including a failed
    // ASSERT further down.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server};
    // An empty number means Xvfb never reported a display.
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);

    xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    // This interns the named atom and frees the reply that xcb allocated.
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    };
    const xcb_window_t window = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // No active window yet.
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    // The root window has no _NET_ACTIVE_WINDOW property yet.
    EXPECT_FALSE(platform::activeWindowProcess());
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &window);
    // Waiting for this reply makes the server apply the earlier requests before the query reads
    // them over its own connection.
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));  // all applied
    // The active window is now named, but it carries no _NET_WM_PID.
    EXPECT_FALSE(platform::activeWindowProcess());  // a window that names no process
    const uint32_t pid = 4242;
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    // The property's value is reported as it stands; 4242 need not be a running process.
    EXPECT_EQ(platform::activeWindowProcess(), 4242);
    // The connection closes before Stop's destructor terminates the server.
    xcb_disconnect(x);
}

}  // namespace
