/*
 * Tests the FUSE install sheet. The first test drives a real QVFuseInstaller with a shell command
 * that fails unless a file named allow exists in the temp directory, and otherwise writes an
 * executable fusermount3 into the probe's search path. The sheet is checked in its waiting, failed
 * and complete states, and its Retry and OK buttons are clicked. The localizer wraps each key in
 * angle brackets, so the assertions see which string key each label shows. A second test fills the
 * sheet with long table strings and checks that both labels wrap and stay inside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/startup/QVStartupAlerts.h"
#include "platform/gui/StringTable.h"
#include "support/QtTestApp.h"
#include "support/TempDir.h"

namespace {

// The real sheet following a fake package manager that installs
// fusermount3 into a fake PATH once "allow" exists.
TEST(QVFuseInstallSheet, ShowsEachStateOfTheInstallerAndItsButtonsAct) {
    testsupport::TempDir tmp;
    std::filesystem::create_directory(tmp / "bin");
    QVFuseProbe probe;
    probe.devicePath = "/dev/null";
    probe.searchPath = (tmp / "bin").string();
    probe.libraryVersion = [] { return std::optional<std::string>("3.14.0"); };
    // In sh -c, the word "sh" becomes $0 and the temp directory becomes $1, which the script uses
    // for both the allow file and the bin directory.
    const std::vector<std::string> command = {
        "/bin/sh", "-c",
        "test -e \"$1/allow\" || exit 1; printf '#!/bin/sh\\n' >\"$1/bin/fusermount3\" && "
        "chmod +x \"$1/bin/fusermount3\"",
        "sh", tmp.path().string()};

    // The sheet is shared with the installer, and setInstaller hands the sheet a raw pointer back
    // so its buttons reach it. The installer must therefore outlive any button press.
    auto sheet = std::make_shared<QVFuseInstallSheet>(nullptr);
    int helpers = 0, relaunches = 0;
    QVFuseInstaller installer(
        sheet, [](const std::string& key) { return "<" + key + ">"; },
        {[&] { ++helpers; }, [&] { ++relaunches; }}, probe, command);
    sheet->setInstaller(&installer);

    // installFuse shows the sheet at once in its waiting state. A maximum of 0 turns the progress
    // bar into Qt's busy indicator.
    installer.installFuse();
    ASSERT_NE(sheet->sheet(), nullptr);
    EXPECT_TRUE(sheet->sheet()->isVisible());
    EXPECT_EQ(sheet->installProgressBar()->maximum(), 0) << "busy";
    EXPECT_EQ(sheet->installStatusLabel()->text(), "<installWaiting>");
    EXPECT_FALSE(sheet->installCancelButton()->isHidden());
    EXPECT_TRUE(sheet->installOKButton()->isHidden());
    EXPECT_TRUE(sheet->installRetryButton()->isHidden());
    EXPECT_TRUE(sheet->installShowFinderLabel()->isHidden());

    // Without allow the command exits 1, so the sheet shows the failure with the restart hint, a
    // progress bar at 0 of 100, and Retry.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !installer.isWaitingForInstaller(); }));
    EXPECT_EQ(sheet->installStatusLabel()->text(), "<installFailed>");
    EXPECT_EQ(sheet->installShowFinderLabel()->text(), "<installRestart>");
    EXPECT_FALSE(sheet->installShowFinderLabel()->isHidden());
    EXPECT_EQ(sheet->installProgressBar()->maximum(), 100);
    EXPECT_EQ(sheet->installProgressBar()->value(), 0);
    EXPECT_FALSE(sheet->installRetryButton()->isHidden());
    EXPECT_TRUE(sheet->installOKButton()->isHidden());

    testsupport::writeFile(tmp / "allow", "");
    QTest::mouseClick(sheet->installRetryButton(), Qt::LeftButton);
    // The click sets the waiting text synchronously, before the command runs again.
    EXPECT_EQ(sheet->installStatusLabel()->text(), "<installWaiting>");
    ASSERT_TRUE(testsupport::spinUntil([&] { return !installer.isWaitingForInstaller(); }));
    EXPECT_EQ(sheet->installStatusLabel()->text(), "<installComplete>");
    EXPECT_EQ(sheet->installShowFinderLabel()->text(), "<installUseFinder>");
    EXPECT_EQ(sheet->installProgressBar()->value(), 100);
    EXPECT_TRUE(sheet->installCancelButton()->isHidden());
    EXPECT_TRUE(sheet->installRetryButton()->isHidden());
    EXPECT_EQ(helpers, 1);

    // OK hides the sheet and runs the second callback exactly once.
    QTest::mouseClick(sheet->installOKButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->sheet()->isVisible());
    EXPECT_EQ(relaunches, 1);
}

// The sheet's texts are the table's longest ones: every line shows, none is
// cut at the sheet's edge.
TEST(QVFuseInstallSheet, LongTextsWrapAndShowWhole) {
    QVFuseInstallSheet sheet(nullptr);
    QVFuseInstallSheetState state;
    state.phase = QVFuseInstallSheetState::Phase::Unchanged;
    state.progressIndeterminate = false;
    state.status = platform::localizedString("installNoPackageManager");
    state.hint = platform::localizedString("installRestart");
    state.hintVisible = true;
    sheet.showInstallSheet(state);
    // Activating the layout computes the labels' geometry now, rather than on a later event.
    sheet.sheet()->layout()->activate();
    for (QLabel* l : {sheet.installStatusLabel(), sheet.installShowFinderLabel()}) {
        SCOPED_TRACE(l->text().toStdString());
        ASSERT_FALSE(l->text().isEmpty());
        EXPECT_TRUE(sheet.sheet()->rect().contains(l->geometry()));
        EXPECT_GE(l->height(), l->heightForWidth(l->width()));
        // Each label keeps at least 400 pixels of width, so wrapping does not shrink it to a
        // narrow column.
        EXPECT_GE(l->width(), 400);
    }
    sheet.endInstallSheet();
}

}  // namespace
