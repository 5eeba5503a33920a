// The status menu's questions to the file manager, against a fake file
// manager on a session bus of the test's own.
#include <QApplication>
#include <QFileDialog>
#include <mutex>

#include "app/AppDelegateFixture.h"
#include "app/statusmenu/QVPasswordPanel.h"
#include "app/statusmenu/QVStatusMenuController.h"
#include "platform/desktop/FileURL.h"
#include "support/FakeFileManager.h"
#include "support/FolderBuilder.h"
#include "support/FreshProcess.h"
#include "support/QtSpin.h"

namespace {

using namespace std::chrono_literals;
using testsupport::spinUntil;

// Builds status menus whose folder-lock marks collect in a mutex-guarded list that the test reads
// back.
class StatusMenuFileManagerTest : public AppDelegateTest {
  protected:
    // The tray is off and the file manager time-out is 300 ms, so the case with a silent file
    // manager falls back quickly.
    std::unique_ptr<QVStatusMenuController> makeMenu(std::shared_ptr<QVAppDelegate>& d) {
        QVStatusMenuController::Collaborators c;
        c.defaults = &defaults;
        c.trayAvailable = false;
        c.fileManagerTimeout = 300ms;
        // Marked on a background queue, maybe after this fixture is gone.
        c.markFolderLocked = [marks = marks_](const std::string& folder) {
            std::lock_guard<std::mutex> lock(marks->mutex);
            marks->folders.push_back(folder);
        };
        return std::make_unique<QVStatusMenuController>(*d, c);
    }
    // Returns a copy taken under the lock, because the background queue may append while the test
    // reads.
    std::vector<std::string> markedFolders() {
        std::lock_guard<std::mutex> lock(marks_->mutex);
        return marks_->folders;
    }
    void forgetMarkedFolders() {
        std::lock_guard<std::mutex> lock(marks_->mutex);
        marks_->folders.clear();
    }
    // Returns the first visible file dialog among the top-level widgets, or null; hidden dialogs,
    // such as one rejected in an earlier case, are skipped.
    static QFileDialog* openPanel() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<QFileDialog*>(w); panel && panel->isVisible())
                return panel;
        return nullptr;
    }

    struct Marks {
        std::mutex mutex;
        std::vector<std::string> folders;
    };
    // Held through a shared pointer so the lambda handed to the controller keeps the list alive
    // after the fixture is destroyed.
    std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
};

TEST_F(StatusMenuFileManagerTest, OpenTakesTheFrontWindowsEncryptedFolderElseAsksThere) {
    // Outside a fresh process the test returns at once without checking anything.
    if (!testsupport::inFreshProcess()) return;
    testsupport::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testsupport::FakeFileManager fm;
    ASSERT_TRUE(fm.ready());
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    auto menu = makeMenu(d);
    QVPasswordPanel& panel = *menu->mountParts().panel;

    const std::string docs = (dir / "Docs.zel").string();
    testsupport::makeEncryptedFolder(docs, {{"alice", "pw"}});
    const std::string plain = (dir / "Plain").string();
    std::filesystem::create_directory(plain);
    // Falls back to the root when HOME is unset, because the open panel is expected to start there
    // when no usable window answers.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";

    // Each case sets the fake's windows and whether it answers; the case names treat the first
    // listed window as the front one.
    const struct {
        const char* what;
        testsupport::FakeFileManager::Windows windows;
        bool silent;
        std::string panelStartsIn;  // empty: the password panel for Docs.zel
    } cases[] = {
        {"front window on an encrypted folder",
         {{"w1", {platform::fileURLForPath(docs)}}, {"w2", {platform::fileURLForPath(plain)}}},
         false,
         ""},
        {"front window on a plain folder",
         {{"w1", {platform::fileURLForPath(plain)}}, {"w2", {platform::fileURLForPath(docs)}}},
         false,
         plain},
        {"no window", {}, false, home},
        {"a file manager that does not answer",
         {{"w1", {platform::fileURLForPath(docs)}}},
         true,
         home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fm.setWindows(c.windows);
        fm.setSilent(c.silent);
        // Cleared for each case so that a mark left by an earlier case cannot satisfy this one.
        forgetMarkedFolders();
        menu->openEncryptedFolder();
        if (c.panelStartsIn.empty()) {
            ASSERT_TRUE(spinUntil([&] { return panel.isVisible(); }));
            EXPECT_EQ(menu->loopController().selectedFolderPathToMount(), docs);
            EXPECT_FALSE(openPanel());
            // The mark comes from a background queue, so the test waits for it before comparing.
            ASSERT_TRUE(spinUntil([&] { return !markedFolders().empty(); }));
            EXPECT_EQ(markedFolders(), std::vector<std::string>{docs});
            // Closed so the next case starts with the password panel hidden.
            menu->loopController().closePasswordPrompt(false);
            continue;
        }
        // The remaining cases must show the open panel in the expected directory, keep the
        // password panel hidden and mark nothing.
        ASSERT_TRUE(spinUntil([&] { return openPanel() != nullptr; }));
        QFileDialog* open = openPanel();
        EXPECT_EQ(open->directory().absolutePath().toStdString(), c.panelStartsIn);
        EXPECT_FALSE(panel.isVisible());
        // Rejected so the next case's lookup does not find this panel still visible.
        open->reject();
        EXPECT_TRUE(markedFolders().empty());
    }
}

// With no display, the frontmost question answers false, while the folder question still turns the
// fake's window URL into a local path.
TEST_F(StatusMenuFileManagerTest, FrontmostQuestionsAnswerWhereTheDesktopCannotTell) {
    if (!testsupport::inFreshProcess()) return;
    testsupport::PrivateSessionBus bus;
    testsupport::FakeFileManager fm;
    ASSERT_TRUE(fm.ready());
    ::unsetenv("DISPLAY");  // no window manager to say which window is active
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    auto menu = makeMenu(d);
    int answers = 0;
    // Starts true so that the later EXPECT_FALSE shows the callback really answered.
    bool front = true;
    menu->isFinderFrontmostApp([&](bool inFront) {
        ++answers;
        front = inFront;
    });
    // Starts as a value that is neither the expected path nor nullopt, so the check shows the
    // answer was stored.
    std::optional<std::string> folder = "unset";
    fm.setWindows({{"w1", {"file:///srv/x"}}});
    menu->folderCurrentlyOpenInFinder([&](std::optional<std::string> f) {
        ++answers;
        folder = f;
    });
    // Both callbacks answer asynchronously, so the spin waits until each has been counted.
    ASSERT_TRUE(spinUntil([&] { return answers == 2; }));
    EXPECT_FALSE(front);
    EXPECT_EQ(folder, "/srv/x");
    // Each question is answered once, also after its time-out has passed.
    spinUntil([] { return false; }, 1000);
    EXPECT_EQ(answers, 2);
}

}  // namespace
