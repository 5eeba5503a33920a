#include "app/statusmenu/QVPasswordPanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>
#include <functional>

#include "platform/gui/StringTable.h"

namespace {

TEST(QVPasswordPanel, UsersRememberBoxAndActions) {
    QVPasswordPanel panel([](const std::string& key) { return key; });
    int applies = 0, changes = 0;
    QVPasswordPanel::Actions actions;
    actions.apply = [&] { ++applies; };
    actions.changeUser = [&] { ++changes; };
    panel.setActions(actions);

    // Filling and selecting from code is no user change; choosing is.
    panel.setUserNames({"alice", "bob"});
    panel.selectUserName("bob");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(panel.selectedUserName(), "bob");
    panel.userPopup()->setCurrentIndex(0);
    EXPECT_EQ(changes, 1);
    panel.setUserNames({});
    EXPECT_EQ(panel.selectedUserName(), std::nullopt);

    panel.setRememberPassword(true);
    EXPECT_TRUE(panel.rememberPassword());
    panel.setRememberAvailable(false, "no keyring");
    EXPECT_FALSE(panel.rememberBox()->isEnabled());
    EXPECT_EQ(panel.rememberBox()->toolTip(), "no keyring");
    // The box itself says why (the localizer hands back keys here).
    EXPECT_EQ(panel.rememberBox()->text(), "rememberPasswordNoKeyring");
    EXPECT_FALSE(panel.rememberPassword());
    panel.setRememberAvailable(true, "");
    EXPECT_EQ(panel.rememberBox()->text(), "passwordPanelRemember");
    panel.setRememberAvailable(false, "no keyring");

    panel.applyButton()->click();
    EXPECT_EQ(applies, 1);
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowStaysOnTopHint);
}

// A wrong password is said in the main window's words, in room the panel
// kept for it: nothing else moves when it shows.
TEST(QVPasswordPanel, SaysWhyItShakes) {
    QVPasswordPanel panel([](const std::string& key) { return platform::localizedString(key); });
    panel.setUserNames({"alice"});
    panel.show();
    QCoreApplication::processEvents();
    const QPoint apply = panel.applyButton()->mapTo(&panel, QPoint(0, 0));
    EXPECT_TRUE(panel.wrongPasswordLabel()->isHidden());
    panel.showWrongPassword(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel.wrongPasswordLabel()->isVisible());
    EXPECT_EQ(panel.wrongPasswordLabel()->text(), "Wrong user name or password");
    EXPECT_EQ(panel.applyButton()->mapTo(&panel, QPoint(0, 0)), apply);
    panel.showWrongPassword(false);
    EXPECT_TRUE(panel.wrongPasswordLabel()->isHidden());

    // Return unlocks, even after an unlock moved the focus on to Manage.
    int applies = 0, manages = 0;
    QVPasswordPanel::Actions actions;
    actions.apply = [&] { ++applies; };
    actions.manage = [&] { ++manages; };
    panel.setActions(actions);
    panel.setUnlocking(true);
    panel.applyButton()->setDefault(false);  // as a real display's focus moves leave it
    panel.setUnlocking(false);
    EXPECT_TRUE(panel.applyButton()->isDefault());
    for (QPushButton* b : panel.findChildren<QPushButton*>())
        if (b->isVisible() && b != panel.applyButton()) b->setFocus();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &panel,
                    Qt::Key_Return);
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(manages, 0);
}

// Return presses Unlock wherever the user's focus is when the panel
// answers: each case leaves the panel as a user meets it.
TEST(QVPasswordPanel, ReturnUnlocksInEachSituation) {
    using Setup = std::function<void(QVPasswordPanel&)>;
    const auto reshow = [](QVPasswordPanel& p) {
        p.hidePanel();
        // The next folder's lookup runs while the panel is hidden: the
        // fields it turns off hand the hidden focus on to Manage.
        p.setUnlocking(true);
        p.setUnlocking(false);
        p.showPanel();
    };
    const struct {
        const char* situation;
        Setup setup;
    } cases[] = {
        {"just shown", [](QVPasswordPanel&) {}},
        {"shown again for the next folder", reshow},
        {"after a wrong password",
         [](QVPasswordPanel& p) {
             p.setUnlocking(true);
             p.setUnlocking(false);
             p.showWrongPassword(true);
             p.shake();
         }},
        {"user popup focused", [](QVPasswordPanel& p) { p.userPopup()->setFocus(); }},
        {"remember box focused", [](QVPasswordPanel& p) { p.rememberBox()->setFocus(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        QVPasswordPanel panel([](const std::string& key) { return key; });
        int applies = 0, others = 0;
        QVPasswordPanel::Actions actions;
        actions.apply = [&] { ++applies; };
        actions.manage = actions.showVolume = actions.cancel = [&] { ++others; };
        panel.setActions(actions);
        panel.setUserNames({"alice", "bob"});
        panel.showPage(0);
        panel.showPanel();
        QCoreApplication::processEvents();
        c.setup(panel);
        QCoreApplication::processEvents();
        panel.setPassword("secret");
        QWidget* focus = panel.focusWidget() ? panel.focusWidget() : &panel;
        QTest::keyClick(focus, Qt::Key_Return);
        EXPECT_EQ(applies, 1) << "focus on " << focus->metaObject()->className();
        EXPECT_EQ(others, 0);
    }
}

TEST(QVPasswordPanel, ShakesSidewaysAndReturnsToItsOrigin) {
    QVPasswordPanel panel([](const std::string& key) { return key; });
    panel.resize(400, 200);
    panel.show();
    panel.move(100, 80);
    const QPoint origin = panel.pos();
    panel.shake();
    QVariantAnimation* a = panel.shakeAnimation();
    ASSERT_EQ(a->duration(), 500);
    a->pause();
    a->setCurrentTime(500 / 16);                    // the first swing's far end
    EXPECT_EQ(panel.pos(), origin + QPoint(8, 0));  // 0.02 of 400
    a->setCurrentTime(3 * 500 / 16);
    EXPECT_EQ(panel.pos(), origin - QPoint(8, 0));
    a->setCurrentTime(500);
    EXPECT_EQ(a->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(panel.pos(), origin);
}

}  // namespace
