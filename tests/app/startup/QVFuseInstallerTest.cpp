/*
 * Tests QVFuseInstaller against a fake view and a fake system. FakeSystem builds the probe (a
 * device path, a search path holding a fusermount3 script, a library version), FakeView records
 * each alert, sheet and restart question, and keyText turns string keys into "<key>" so a test can
 * see which text was chosen. Install commands are real shell commands whose exit codes and files
 * decide the outcome. waitForInstaller pumps the main queue until the installer stops waiting. The
 * tests cover detection, the launch check, the alert's answers, and the sheet through failure,
 * retry, cancel and restart.
 */
#include "app/logic/QVFuseInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/core/Dispatch.h"
#include "support/TempDir.h"

namespace {

using Phase = QVFuseInstallSheetState::Phase;

// Stores the texts and answer callbacks it is given, so a test can read the texts back and call an
// answer itself in place of a user's click.
struct FakeView : QVFuseInstallerView {
    int alerts = 0;
    std::string title, message, updateButton, laterButton;
    std::function<void(bool)> answer;
    std::vector<QVFuseInstallSheetState> sheets;
    // True from showInstallSheet until endInstallSheet, which lets a test see whether the sheet is
    // up.
    bool sheetUp = false;

    void showOutdatedAlert(const std::string& t, const std::string& m, const std::string& u,
                           const std::string& l, std::function<void(bool)> a) override {
        ++alerts;
        // The answer is kept and not called; the test decides when and with what the user answers.
        title = t, message = m, updateButton = u, laterButton = l, answer = std::move(a);
    }
    void showInstallSheet(const QVFuseInstallSheetState& state) override {
        sheets.push_back(state);
        sheetUp = true;
    }
    void endInstallSheet() override { sheetUp = false; }
    void askToRelaunch(const std::string& t, const std::string& m, const std::string& cancel,
                       const std::string& confirm, std::function<void(bool)> a) override {
        // Kept in the order title, message, cancel, confirm so that one vector comparison checks
        // all four texts.
        relaunchQuestion = {t, m, cancel, confirm};
        relaunchAnswer = std::move(a);
    }
    std::vector<std::string> relaunchQuestion;
    std::function<void(bool)> relaunchAnswer;
};

// Only fuseOutdatedAlertMsg gets a real format with two %@ slots: with "2.7.3" and "3.2" it reads
// "FUSE 2.7.3 is older than 3.2.", as checked below. Every other key comes back wrapped, so
// "installFailed" becomes "<installFailed>".
std::string keyText(const std::string& key) {
    if (key == "fuseOutdatedAlertMsg") return "FUSE %@ is older than %@.";
    return "<" + key + ">";
}

// A fake system: a device, a PATH folder and a library version.
struct FakeSystem {
    testsupport::TempDir dir;
    std::string version = "3.14.0";
    // Cases replace this with a missing path or a plain file to make the device check fail.
    std::string device = "/dev/null";  // a usable character device
    bool withFusermount = true;

    FakeSystem() { std::filesystem::create_directory(dir / "bin"); }

    void installFusermount() {
        testsupport::writeFile(dir / "bin" / "fusermount3", "#!/bin/sh\n");
        // Mode 0755 makes the script runnable; the test that sets 0644 afterwards relies on the
        // check looking at this file when it is called.
        chmod((dir / "bin" / "fusermount3").c_str(), 0755);
    }
    // fusermount3 is written before the probe is built, so it is already there when a check runs.
    QVFuseProbe probe() {
        if (withFusermount) installFusermount();
        QVFuseProbe p;
        p.devicePath = device;
        // The leading missing directory makes the lookup move past a bad entry before it reaches
        // bin.
        p.searchPath = "/nonexistent:" + (dir / "bin").string();
        p.isRoot = false;
        // The version is captured by value, so changing sys.version after probe() has no effect on
        // this probe.
        p.libraryVersion = [v = version] { return std::optional<std::string>(v); };
        return p;
    }
};

TEST(QVFuseInstaller, FuseIsInstalledOnlyWithAUsableDeviceAndFusermount) {
    struct Case {
        const char* name;
        std::string device;
        bool fusermount;
        bool root;
        bool installed;
    };
    testsupport::TempDir scratch;
    testsupport::writeFile(scratch / "plain", "");
    // The plain-file case sets root, so root cannot excuse a device that is not one; root only
    // excuses a missing fusermount3.
    const Case cases[] = {
        {"device and fusermount3", "/dev/null", true, false, true},
        {"no fusermount3", "/dev/null", false, false, false},
        {"root needs no fusermount3", "/dev/null", false, true, true},
        {"missing device", (scratch / "fuse").string(), true, false, false},
        {"a plain file is no device", (scratch / "plain").string(), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.device = c.device;
        sys.withFusermount = c.fusermount;
        auto probe = sys.probe();
        // Set after probe(), which always writes false.
        probe.isRoot = c.root;
        EXPECT_EQ(QVFuseInstaller::isFuseInstalled(probe), c.installed);
    }

    // A fusermount3 that cannot be run does not count.
    FakeSystem sys;
    auto probe = sys.probe();
    // The probe holds only the search path, so taking the run bit away after the probe still
    // counts.
    chmod((sys.dir / "bin" / "fusermount3").c_str(), 0644);
    EXPECT_FALSE(QVFuseInstaller::isFuseInstalled(probe));
}

TEST(QVFuseInstaller, LaunchCheckAsksOnlyForAnOutdatedVersion) {
    struct Case {
        std::string version;
        QVFuseInstaller::LaunchCheck expected;
    };
    using LC = QVFuseInstaller::LaunchCheck;
    // Every libfuse 2 is outdated, and so is a 3 without the threaded loop (3.2).
    const Case cases[] = {{"2.7.3", LC::AskedToUpdate}, {"2.9.9", LC::AskedToUpdate},
                          {"3.1.1", LC::AskedToUpdate}, {"3.2", LC::UpToDate},
                          {"3.2.0", LC::UpToDate},      {"3.14.0", LC::UpToDate},
                          {"", LC::AskedToUpdate}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        FakeSystem sys;
        sys.version = c.version;
        auto view = std::make_shared<FakeView>();
        int helpers = 0;
        // The first callback counts starts of the helper that runs once FUSE is accepted. An
        // up-to-date version starts it at once and shows no alert, while an outdated one shows the
        // alert and holds the helper back. The empty version counts as outdated.
        QVFuseInstaller installer(view, keyText, {[&] { ++helpers; }, nullptr}, sys.probe(),
                                  {"/bin/true"});
        EXPECT_EQ(installer.checkFuseAtLaunch(), c.expected);
        EXPECT_EQ(view->alerts, c.expected == LC::AskedToUpdate ? 1 : 0);
        EXPECT_EQ(helpers, c.expected == LC::UpToDate ? 1 : 0);
    }
    // The real library is new enough.
    EXPECT_FALSE(QVFuseInstaller::isFuseOutdated(
        QVFuseInstaller::installedFuseVersion(QVFuseProbe::system()).value_or("")));
}

TEST(QVFuseInstaller, OutdatedAlertTextsAndAnswers) {
    FakeSystem sys;
    sys.version = "2.7.3";
    auto view = std::make_shared<FakeView>();
    int helpers = 0;
    QVFuseInstaller installer(view, keyText, {[&] { ++helpers; }, nullptr}, sys.probe(),
                              {"/bin/sh", "-c", "exit 1"});
    ASSERT_EQ(installer.checkFuseAtLaunch(), QVFuseInstaller::LaunchCheck::AskedToUpdate);
    EXPECT_EQ(view->title, "<fuseOutdatedAlertTitle>");
    EXPECT_EQ(view->message, "FUSE 2.7.3 is older than 3.2.");
    EXPECT_EQ(view->updateButton, "<fuseOutdatedAlertUpdate>");
    EXPECT_EQ(view->laterButton, "<fuseOutdatedAlertLater>");

    // The same stored answer is called twice: "later" starts the helper and shows no sheet, then
    // "update" opens the sheet in its waiting state and leaves the helper count alone.
    view->answer(false);  // later: the status menu starts, no installer
    EXPECT_EQ(helpers, 1);
    EXPECT_TRUE(view->sheets.empty());

    view->answer(true);  // update: the sheet, no status menu yet
    EXPECT_EQ(helpers, 1);
    ASSERT_EQ(view->sheets.size(), 1u);
    EXPECT_EQ(view->sheets[0].status, "<installWaiting>");
}

// The installer's end reaches it through the main queue, so the loop must pump that queue. The 60
// second limit turns a hung installer into a failed test. ASSERT_FALSE inside this void helper
// leaves only the helper, not the test.
void waitForInstaller(const QVFuseInstaller& installer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (installer.isWaitingForInstaller() && std::chrono::steady_clock::now() < deadline) {
        platform::pumpMainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(installer.isWaitingForInstaller()) << "the installer never ended";
}

TEST(QVFuseInstaller, InstallSheetFollowsTheInstallerThroughFailureAndRetry) {
    FakeSystem sys;
    sys.withFusermount = false;
    const std::string binDir = (sys.dir / "bin").string();
    // The fake package manager installs fusermount3 only once "allow" exists.
    const std::vector<std::string> command = {
        "/bin/sh", "-c",
        "test -e \"$1/allow\" || exit 100; printf '#!/bin/sh\\n' >\"$1/bin/fusermount3\" && "
        "chmod +x \"$1/bin/fusermount3\"",
        "sh", sys.dir.path().string()};
    auto view = std::make_shared<FakeView>();
    int helpers = 0, relaunches = 0;
    QVFuseInstaller installer(view, keyText, {[&] { ++helpers; }, [&] { ++relaunches; }},
                              sys.probe(), command);

    installer.installFuse();
    const auto waiting = installer.sheetState();
    EXPECT_EQ(waiting.phase, Phase::Waiting);
    EXPECT_TRUE(waiting.progressIndeterminate && waiting.progressAnimating);
    EXPECT_EQ(waiting.status, "<installWaiting>");
    EXPECT_TRUE(waiting.cancelVisible);
    EXPECT_FALSE(waiting.okVisible || waiting.retryVisible || waiting.hintVisible);

    waitForInstaller(installer);
    const auto failed = installer.sheetState();
    EXPECT_EQ(failed.phase, Phase::Failed);
    EXPECT_FALSE(failed.progressIndeterminate || failed.progressAnimating);
    EXPECT_EQ(failed.progress, 0);
    EXPECT_EQ(failed.status, "<installFailed>");
    EXPECT_EQ(failed.hint, "<installRestart>");
    EXPECT_TRUE(failed.hintVisible && failed.cancelVisible && failed.retryVisible);
    EXPECT_FALSE(failed.okVisible);
    // A failed install does not start the helper.
    EXPECT_EQ(helpers, 0);

    testsupport::writeFile(sys.dir / "allow", "");
    installer.installFuse();  // retry
    EXPECT_EQ(installer.sheetState().phase, Phase::Waiting);
    waitForInstaller(installer);
    const auto complete = installer.sheetState();
    EXPECT_EQ(complete.phase, Phase::Complete);
    EXPECT_EQ(complete.progress, 100);
    EXPECT_EQ(complete.status, "<installComplete>");
    EXPECT_EQ(complete.hint, "<installUseFinder>");
    EXPECT_TRUE(complete.hintVisible && complete.okVisible);
    EXPECT_FALSE(complete.cancelVisible || complete.retryVisible);
    EXPECT_EQ(helpers, 1);
    // One sheet per state seen: waiting, failed, waiting again, complete.
    EXPECT_EQ(view->sheets.size(), 4u);

    // With no volume-count callback, closing after Complete restarts without asking.
    installer.closeInstallSheet();
    EXPECT_FALSE(view->sheetUp);
    EXPECT_EQ(relaunches, 1);
}

TEST(QVFuseInstaller, AnInstallerThatCannotStartFailsAndALateEndIsIgnored) {
    FakeSystem sys;
    sys.withFusermount = false;
    auto view = std::make_shared<FakeView>();
    // A path that does not exist fails right inside installFuse, so nothing is waited for.
    QVFuseInstaller installer(view, keyText, {}, sys.probe(),
                              {(sys.dir / "no-such-installer").string()});
    installer.installFuse();
    EXPECT_FALSE(installer.isWaitingForInstaller());
    EXPECT_EQ(installer.sheetState().phase, Phase::Failed);

    // A cancelled sheet takes no news from its installer.
    QVFuseInstaller slow(view, keyText, {}, sys.probe(), {"/bin/true"});
    slow.installFuse();
    slow.cancelInstallSheet();
    EXPECT_FALSE(view->sheetUp);
    const auto before = view->sheets.size();
    // Called by hand in place of the run's own end; since the sheet was cancelled it shows no new
    // sheet.
    slow.installerDidEnd(0);
    EXPECT_EQ(view->sheets.size(), before);
}

// What the sheet says is what happened: a package manager that could not
// start or that failed is never reported as an install, and where FUSE
// worked already the sheet says so and OK restarts nothing.
TEST(QVFuseInstaller, TheSheetSaysWhatThePackageManagerDid) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool fuseWorks;
        Phase phase;
        std::string status, hint;
        bool ok, retry;
    };
    // fuseWorks decides only whether FUSE is there after the run, not what the command does. The
    // status names what the package manager did, and the hint names the state FUSE is in. Where
    // FUSE already worked the phase is Unchanged and OK restarts nothing.
    const std::vector<Case> cases = {
        {"missing installer, FUSE there",
         {"/nonexistent/pkexec"},
         true,
         Phase::Unchanged,
         "<installNoPackageManager>",
         "<installAlreadyWorks>",
         true,
         false},
        {"failing installer, FUSE there",
         {"/bin/sh", "-c", "exit 100"},
         true,
         Phase::Unchanged,
         "<installFailed>",
         "<installAlreadyWorks>",
         true,
         false},
        {"missing installer, no FUSE",
         {"/nonexistent/pkexec"},
         false,
         Phase::Failed,
         "<installNoPackageManager>",
         "<installRestart>",
         false,
         true},
        {"installer ran, still no FUSE",
         {"/bin/true"},
         false,
         Phase::Failed,
         "<installFailed>",
         "<installRestart>",
         false,
         true},
        {"installer ran, FUSE there",
         {"/bin/true"},
         true,
         Phase::Complete,
         "<installComplete>",
         "<installUseFinder>",
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.withFusermount = c.fuseWorks;
        auto view = std::make_shared<FakeView>();
        int relaunches = 0;
        QVFuseInstaller installer(view, keyText, {nullptr, [&] { ++relaunches; }}, sys.probe(),
                                  c.command);
        installer.installFuse();
        waitForInstaller(installer);
        const auto state = installer.sheetState();
        EXPECT_EQ(state.phase, c.phase);
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(state.hint, c.hint);
        EXPECT_TRUE(state.hintVisible);
        EXPECT_EQ(state.okVisible, c.ok);
        EXPECT_EQ(state.retryVisible, c.retry);
        // Progress is 100 only after a complete install and 0 in every other outcome.
        EXPECT_EQ(state.progress, c.phase == Phase::Complete ? 100 : 0);
        installer.closeInstallSheet();
        EXPECT_EQ(relaunches, c.phase == Phase::Complete ? 1 : 0);
    }
}

// OK after an install restarts Tessaro, which unmounts the decrypted volumes:
// with volumes mounted it asks first, and only Restart restarts.
TEST(QVFuseInstaller, RestartingWithMountedVolumesAsksFirst) {
    FakeSystem sys;
    auto view = std::make_shared<FakeView>();
    int relaunches = 0;
    size_t volumes = 2;
    // The third callback reports how many volumes are mounted; a count above zero makes closing
    // ask before restarting.
    QVFuseInstaller installer(view, keyText,
                              {nullptr, [&] { ++relaunches; }, [&] { return volumes; }},
                              sys.probe(), {"/bin/true"});
    for (bool restart : {false, true}) {
        installer.installFuse();
        waitForInstaller(installer);
        installer.closeInstallSheet();
        EXPECT_FALSE(view->sheetUp);
        ASSERT_TRUE(view->relaunchAnswer);
        EXPECT_EQ(view->relaunchQuestion,
                  (std::vector<std::string>{"<installRelaunchTitle>", "<installRelaunchMsg>",
                                            "<installRelaunchLater>", "<installRelaunchNow>"}));
        EXPECT_EQ(relaunches, 0);
        // std::exchange clears the stored answer, so the ASSERT in the next round proves a fresh
        // question was asked. Answering "later" leaves the relaunch count at zero.
        std::exchange(view->relaunchAnswer, nullptr)(restart);
        EXPECT_EQ(relaunches, restart ? 1 : 0);
    }
    // With nothing mounted, closing restarts at once, taking the count from 1 to 2.
    volumes = 0;  // nothing to lose: no question
    installer.installFuse();
    waitForInstaller(installer);
    installer.closeInstallSheet();
    EXPECT_FALSE(view->relaunchAnswer);
    EXPECT_EQ(relaunches, 2);
}

// Cancel hides the sheet but leaves the package manager running; the menu's
// install action then follows that run instead of starting a second one.
TEST(QVFuseInstaller, InstallAfterCancelFollowsTheRunningInstaller) {
    FakeSystem sys;
    sys.withFusermount = false;
    const std::vector<std::string> command = {
        "/bin/sh", "-c",
        "echo run >>\"$1/starts\"; while ! test -e \"$1/go\"; do sleep 0.01; done; exit 100", "sh",
        sys.dir.path().string()};
    auto view = std::make_shared<FakeView>();
    QVFuseInstaller installer(view, keyText, {}, sys.probe(), command);

    installer.installFuse();
    installer.cancelInstallSheet();
    // Opens the sheet again on the run that is still going, in its waiting state, without starting
    // another process.
    installer.installFuse();  // the menu item, while the first run waits
    EXPECT_TRUE(view->sheetUp);
    EXPECT_EQ(installer.sheetState().phase, Phase::Waiting);

    testsupport::writeFile(sys.dir / "go", "");
    waitForInstaller(installer);
    EXPECT_EQ(installer.sheetState().phase, Phase::Failed);  // the first run's end
    // One line: the second installFuse started no run of its own.
    EXPECT_EQ(testsupport::readFile(sys.dir / "starts"), "run\n");

    // The run has ended, so this installFuse starts a second run.
    installer.installFuse();  // ended: a retry starts a new run
    waitForInstaller(installer);
    EXPECT_EQ(testsupport::readFile(sys.dir / "starts"), "run\nrun\n");
}

}  // namespace
