// A row dragged out of the real Tessaro's browser onto another program's
// window (tests/app_e2e/DropTarget.cpp) on a virtual X server under a window
// manager: the file arrives whole, and nothing stays in the runtime folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QPoint>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "FileSystem/QVFileSystem.h"
#include "support/FolderBuilder.h"
#include "support/QtSpin.h"
#include "support/TempDir.h"

using testsupport::spinUntil;

namespace {

void xdo(const std::string& args) {
    testsupport::commandOutput("xdotool " + args + " 2>/dev/null");
}

// The first visible window matching `criteria`, once it is there.
std::string waitForWindow(const std::string& criteria) {
    std::string id;
    spinUntil([&] {
        id =
            testsupport::commandOutput("xdotool search --onlyvisible " + criteria + " 2>/dev/null");
        return !id.empty();
    });
    return id;
}

// The screen position of a window's inside (xwininfo's absolute corner;
// xdotool's geometry is off by the window manager's frame).
QPoint clientOrigin(const std::string& id) {
    const std::string info = testsupport::commandOutput("xwininfo -id " + id + " 2>/dev/null");
    auto field = [&](const char* name) {
        const auto at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
}

std::string at(QPoint p) {
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

class DragOutEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "run through xvfb-run";
        qputenv("QT_QPA_PLATFORM", "xcb");
        qt_ = std::make_unique<QApplication>(argc_, argv_);
        wm_.start("openbox", {"--sm-disable"});
        ASSERT_TRUE(wm_.waitForStarted()) << "openbox is not installed (scripts/install-deps)";
        ASSERT_TRUE(spinUntil([] {
            return testsupport::commandOutput("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                       .find("window id") != std::string::npos;
        }));
    }
    void TearDown() override {
        app_.terminate();
        app_.waitForFinished(5000);
        target_.terminate();
        target_.waitForFinished(5000);
        wm_.terminate();
        wm_.waitForFinished(3000);
    }

    char name_[13] = "test_app_e2e";
    char* argv_[2] = {name_, nullptr};
    int argc_ = 1;
    std::unique_ptr<QApplication> qt_;
    QProcess wm_, app_, target_;
    QString log_;  // the program's standard error
};

TEST_F(DragOutEndToEnd, DraggedRowArrivesWholeAndItsCopyGoes) {
    testsupport::TempDir dir("tessaro-e2e-drag");
    const std::filesystem::path vault = dir / "Vault.zel";
    ASSERT_TRUE(testsupport::makeEncryptedFolder(vault, {{"ann", "secret"}}));
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of the report\n";
    {
        QVFileSystem fs;
        ASSERT_TRUE(fs.mountEncryptedFolder(vault.string(), "ann", "secret"));
        auto f = fs.openFileAtPath("report.txt", false, true);
        ASSERT_TRUE(f);
        ASSERT_TRUE(fs.writeData(std::vector<uint8_t>(text.begin(), text.end()), f));
        ASSERT_TRUE(fs.closeFile(f));
        fs.unmount();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME",
                          "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        std::filesystem::create_directories(dir / v);
        std::filesystem::permissions(dir / v, std::filesystem::perms::owner_all);
        env.insert(v, QString::fromStdString((dir / v).string()));
    }
    // Neither the tour nor the tray's first-start popup covers the window.
    std::filesystem::create_directories(dir / "XDG_CONFIG_HOME" / "Tessaro");
    testsupport::writeFile(dir / "XDG_CONFIG_HOME" / "Tessaro" / "defaults.json",
                           R"({"hasStartedBefore": true, "hasShownFirstStartPopup": true})");
    const std::filesystem::path dest = dir / "dest";
    std::filesystem::create_directory(dest);

    target_.setProcessEnvironment(env);
    // Beside the main window, which the window manager puts at the left.
    target_.start(TESSARO_DROP_TARGET, {QString::fromStdString(dest.string()), "920", "150"});
    ASSERT_TRUE(target_.waitForStarted());
    const std::string targetWindow = waitForWindow("--name '^Drop Target$'");
    ASSERT_FALSE(targetWindow.empty());

    app_.setProcessEnvironment(env);
    QObject::connect(&app_, &QProcess::readyReadStandardError,
                     [this] { log_ += QString::fromUtf8(app_.readAllStandardError()); });
    app_.start(TESSARO_APP_BINARY, {QString::fromStdString(vault.string())});
    ASSERT_TRUE(app_.waitForStarted());
    const std::string window =
        waitForWindow("--pid " + std::to_string(app_.processId()) + " --name '^Tessaro$'");
    ASSERT_FALSE(window.empty()) << log_.toStdString();
    // Side by side; the places below are where the window's layout puts its
    // password field and its rows.
    xdo("windowactivate --sync " + window);
    QThread::msleep(1000);
    const QPoint inside = clientOrigin(window);
    ASSERT_GE(inside.x(), 0);
    xdo("mousemove " + at(inside + QPoint(583, 322)) + " click 1");  // the password field
    xdo("type --delay 30 secret");
    xdo("key Return");
    QThread::msleep(2500);  // unlocked, listed

    // report.txt is the first row of the first column; the drop lands in
    // the middle of the other program's window.
    const QPoint row = inside + QPoint(252, 117);
    const QPoint drop = clientOrigin(targetWindow) + QPoint(200, 150);
    xdo("mousemove " + at(row) + " click 1");
    QThread::msleep(500);
    xdo("mousedown 1");
    for (int step = 1; step <= 10; ++step) {
        xdo("mousemove " + at(row + (drop - row) * step / 10));
        QThread::msleep(150);
    }
    QThread::msleep(500);
    // The screen while the row hangs over the other window, kept in the build folder.
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString(std::string(TESSARO_BINARY_DIR) + "/app-e2e-drag-screenshot.png"));
    xdo("mouseup 1");

    QString took;
    ASSERT_TRUE(spinUntil([&] {
        took += QString::fromUtf8(target_.readAllStandardOutput());
        return took.contains('\n');
    })) << "dragged from "
        << at(row) << " to " << at(drop) << "\n"
        << log_.toStdString();
    EXPECT_EQ(took.trimmed().toStdString(), "TOOK report.txt");
    EXPECT_EQ(testsupport::readFile(dest / "report.txt"), text);
    // The copy offered from the runtime folder goes once the target has it.
    const std::filesystem::path drags = dir / "XDG_RUNTIME_DIR" / "Tessaro" / "drag";
    EXPECT_TRUE(std::filesystem::is_directory(drags));
    EXPECT_TRUE(spinUntil([&] { return std::filesystem::is_empty(drags); })) << "left in " << drags;
}

}  // namespace
