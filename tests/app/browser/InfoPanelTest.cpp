/*
 * Tests the rules and sheets of the folder's info panel. Static predicates decide who may remove
 * users or change administrator rights, and validate the add-user sheet; both are checked from
 * case tables. Fixture tests bind a real panel to the fixture's unlocked handle fs_ and fill the
 * sheet's fields. They call closeAddUserSheet and spin the event loop until isAddingUser clears,
 * since the add finishes in the background. Each outcome is then confirmed by mounting the folder
 * through a separate QVFileSystem as the user that was added or removed.
 */
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/browser/BrowserFixture.h"
#include "app/browser/QVInfoPanelController.h"
#include "platform/gui/Alert.h"
#include "support/QtSpin.h"

namespace {

using Panel = QVInfoPanelController;

// Builds a user whose two name fields both hold name, with std::nullopt as the first constructor
// argument and the given administrator flag.
QVFpUser user(const char* name, bool admin) {
    return QVFpUser(std::nullopt, name, name, admin);
}

// The rule under test: the folder never loses its last administrator, and only an administrator
// may remove users or change rights. Selections outside the list are refused: -1 is no selection,
// and 2 is one past the two-user list.
TEST(InfoPanelRules, RemoveAndAdministratorRightsKeepOneAdministrator) {
    const std::vector<QVFpUser> oneAdmin{user("ann", true), user("bob", false)};
    const std::vector<QVFpUser> twoAdmins{user("ann", true), user("cy", true)};
    const std::vector<QVFpUser> alone{user("ann", true)};
    struct Case {
        const char* what;
        bool asAdmin;
        const std::vector<QVFpUser>& users;
        int row;
        bool remove, revoke;
    };
    const Case cases[] = {
        {"an ordinary user", true, oneAdmin, 1, true, true},
        {"the last administrator", true, oneAdmin, 0, false, false},
        {"one of two administrators", true, twoAdmins, 1, true, true},
        {"the only user", true, alone, 0, false, false},
        {"asked by a non-administrator", false, oneAdmin, 1, false, false},
        {"no selection", true, oneAdmin, -1, false, false},
        {"a row past the list", true, oneAdmin, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Panel::canRemoveUser(c.asAdmin, c.users, c.row), c.remove);
        // Revoking is checked only where the row holds an administrator; calling
        // canSetAdmin(false) on a plain user is not a revocation. "An ordinary user" (row 1, bob)
        // is skipped here, while "one of two administrators" (row 1, cy) expects true.
        bool revokable = c.row >= 0 && c.row < static_cast<int>(c.users.size()) &&
                         c.users[static_cast<size_t>(c.row)].isAdmin();
        if (revokable) {
            EXPECT_EQ(Panel::canSetAdmin(c.asAdmin, c.users, c.row, false), c.revoke);
        }
    }
    // Granting rights is allowed even when only one administrator exists, but only if the caller
    // is an administrator.
    EXPECT_TRUE(Panel::canSetAdmin(true, oneAdmin, 1, true));
    EXPECT_FALSE(Panel::canSetAdmin(false, oneAdmin, 1, true));
}

// The three flags are reported independently. In the last case both name and password are empty,
// so both missing flags are set. The confirmation "x" differs from the empty password, yet no
// mismatch is reported.
TEST(InfoPanelRules, AddUserSheetChecks) {
    struct Case {
        const char *name, *password, *confirmation;
        bool mismatch, missingPassword, missingName;
    };
    const Case cases[] = {
        {"bob", "pw", "pw", false, false, false}, {"bob", "pw", "px", true, false, false},
        {"bob", "", "", false, true, false},      {"", "pw", "pw", false, false, true},
        {"", "", "x", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password + "/" + c.confirmation);
        auto r = Panel::validateAddUserSheet(c.name, c.password, c.confirmation);
        EXPECT_EQ(r.mismatch, c.mismatch);
        EXPECT_EQ(r.missingPassword, c.missingPassword);
        EXPECT_EQ(r.missingName, c.missingName);
    }
    // A confirmation that is still a prefix of the password, the empty one included, is not a
    // mismatch. Only one that departs from it, like "sex" against "secret", is.
    EXPECT_FALSE(Panel::confirmationMismatch("secret", "sec"));
    EXPECT_FALSE(Panel::confirmationMismatch("secret", ""));
    EXPECT_TRUE(Panel::confirmationMismatch("secret", "sex"));
}

using InfoPanelTest = BrowserFixture;

TEST_F(InfoPanelTest, AUserAddedInThePanelUnlocksAndTheLastAdministratorStays) {
    Panel panel;
    panel.setFileSystem(fs_, folder_.string());
    EXPECT_TRUE(panel.userIsAdmin());
    EXPECT_EQ(panel.folderNameLabel->text(), "box.zel");
    EXPECT_EQ(panel.folderEncryptionLabel->text(), "AES 256");
    EXPECT_EQ(panel.folderHashLabel->text(), "SHA-2 256");  // the unlocked user's record's
    // The item count arrives after the other labels and reads "--" until then, so the test waits
    // for it.
    ASSERT_TRUE(testsupport::spinUntil([&] { return panel.folderItemsLabel->text() != "--"; }));
    EXPECT_EQ(panel.folderItemsLabel->text(), "0");

    panel.showNewUserSheet();
    panel.addUserNameField->setText("bob");
    panel.addUserPasswordField->setText("hunter2");
    panel.addUserPasswordConfirmField->setText("hunter3");
    panel.closeAddUserSheet(true);  // mismatch: the sheet stays
    // Even the refused attempt passes through isAddingUser, so the test waits for it to clear
    // before reading the mismatch marker and the user count.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !panel.isAddingUser(); }));
    EXPECT_FALSE(panel.addUserPasswordMismatchImage->isHidden());
    EXPECT_EQ(panel.users().size(), 1u);
    panel.addUserPasswordConfirmField->setText("hunter2");
    panel.closeAddUserSheet(true);
    // The new record's key derivation runs in the background: the sheet
    // waits, and its Cancel is ignored meanwhile.
    EXPECT_TRUE(panel.isAddingUser());
    panel.closeAddUserSheet(false);
    EXPECT_TRUE(panel.isAddingUser());
    ASSERT_TRUE(testsupport::spinUntil([&] { return !panel.isAddingUser(); }));
    EXPECT_FALSE(panel.addUserPanel->isVisible());
    ASSERT_EQ(panel.users().size(), 2u);

    // A separate handle opens the folder as bob with the password typed into the sheet. This
    // proves the record was stored with that password.
    QVFileSystem bob;
    EXPECT_TRUE(bob.mountEncryptedFolder(folder_.string(), "bob", "hunter2"));
    ASSERT_TRUE(bob.authenticatedUser());
    EXPECT_EQ(bob.authenticatedUser()->longUserName(), "bob");  // display name from the user name
    bob.unmount();

    // The order of users() is not assumed, so ann's row is looked up.
    int annRow = panel.users()[0].shortUserName() == "ann" ? 0 : 1;
    panel.selectUser(annRow);
    EXPECT_FALSE(panel.removeUserButton->isEnabled());
    // setUserIsAdmin refuses to strip the last administrator and returns false, leaving the flag
    // set.
    EXPECT_FALSE(panel.setUserIsAdmin(annRow, false));
    EXPECT_TRUE(panel.users()[static_cast<size_t>(annRow)].isAdmin());

    panel.selectUser(1 - annRow);
    EXPECT_TRUE(panel.removeUserButton->isEnabled());
    // removeUser asks for confirmation in an alert; button index 1 is Delete, and the list shrinks
    // only after that press.
    panel.removeUser();
    auto alerts = platform::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    platform::pressAlertButton(alerts[0], 1);  // Delete
    ASSERT_TRUE(testsupport::spinUntil([&] { return panel.users().size() == 1; }));
    // Bob's record is gone, so his name and password no longer open the folder.
    EXPECT_FALSE(bob.mountEncryptedFolder(folder_.string(), "bob", "hunter2"));

    // Locked: no cipher, no adding.
    fs_->unmount();
    // Rebinding an unmounted handle shows the locked state, with the add button disabled.
    panel.setFileSystem(fs_, folder_.string());
    EXPECT_EQ(panel.folderEncryptionLabel->text(), "N/A - Folder is locked");
    EXPECT_EQ(panel.folderHashLabel->text(), "--");  // not known until unlocked
    EXPECT_FALSE(panel.addUserButton->isEnabled());
    // A null handle with an empty path clears the panel.
    panel.setFileSystem(nullptr, {});
    EXPECT_EQ(panel.folderNameLabel->text(), "No folder selected");
}

// Two users of one name would both open the folder, share one remembered
// password, and could not be told apart by removal.
TEST_F(InfoPanelTest, ANameTheFolderHasIsRefusedAndRemovalGoesByKeyId) {
    Panel panel;
    panel.setFileSystem(fs_, folder_.string());
    struct Case {
        const char* name;
        bool taken;
    };
    // Names are compared ignoring case, so "ANN" and "Ann" clash with ann. "anna", which only
    // starts with ann, does not. The two names that pass are added, taking the list from 1 to 3.
    for (const Case& c : {Case{"ann", true}, Case{"ANN", true}, Case{"Ann", true},
                          Case{"anna", false}, Case{"bob", false}}) {
        SCOPED_TRACE(c.name);
        const size_t before = panel.users().size();
        panel.showNewUserSheet();
        panel.addUserNameField->setText(c.name);
        panel.addUserPasswordField->setText("other");
        panel.addUserPasswordConfirmField->setText("other");
        panel.closeAddUserSheet(true);
        ASSERT_TRUE(testsupport::spinUntil([&] { return !panel.isAddingUser(); }));
        EXPECT_EQ(panel.users().size(), before + (c.taken ? 0 : 1));
        EXPECT_EQ(panel.addUserNameTakenLabel->isHidden(), !c.taken);
        EXPECT_EQ(panel.addUserPanel->isVisible(), c.taken);  // the sheet stays to correct it
        if (c.taken) {
            QLabel* why = panel.addUserNameTakenLabel;
            EXPECT_NE(why->text().toStdString().find(c.name), std::string::npos);
            // The sheet grows to the whole text: every line, nothing clipped.
            QCoreApplication::processEvents();
            EXPECT_GE(why->height(), why->heightForWidth(why->width()));
            EXPECT_TRUE(panel.addUserPanel->rect().contains(
                QRect(why->mapTo(panel.addUserPanel, QPoint(0, 0)), why->size())));
        }
        panel.closeAddUserSheet(false);
    }
    // The handle refuses too, whoever calls it.
    platform::Error error;
    // The same case-insensitive refusal holds on the handle itself: "BOB" clashes with bob and
    // fails with EEXIST in error.code.
    EXPECT_FALSE(fs_->addUser(QVFpUser(std::nullopt, "BOB", "", false), "x", &error));
    EXPECT_EQ(error.code, EEXIST);
    QVFileSystem other;
    // Each refused attempt used the password "other", so no second ann record can open the folder
    // with it.
    EXPECT_FALSE(other.mountEncryptedFolder(folder_.string(), "ann", "other"));

    // Removal takes the record of the selected row, by its key id.
    ASSERT_EQ(panel.users().size(), 3u);
    int bobRow = -1;
    for (size_t i = 0; i < panel.users().size(); ++i)
        if (panel.users()[i].shortUserName() == "bob") bobRow = static_cast<int>(i);
    ASSERT_GE(bobRow, 0);
    panel.selectUser(bobRow);
    panel.removeUser();
    auto alerts = platform::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    platform::pressAlertButton(alerts[0], 1);  // Delete
    ASSERT_TRUE(testsupport::spinUntil([&] { return panel.users().size() == 2; }));
    for (const QVFpUser& u : panel.users()) EXPECT_NE(u.shortUserName(), "bob");
    // anna still opens the folder, so the removal took only bob's record.
    EXPECT_TRUE(other.mountEncryptedFolder(folder_.string(), "anna", "other"));
    other.unmount();
}

// A name another program adds after the panel read the users: the folder
// refuses it as it stores the record, and the sheet says so as it would
// have before.
TEST_F(InfoPanelTest, ANameAddedMeanwhileElsewhereIsRefused) {
    Panel panel;
    panel.setFileSystem(fs_, folder_.string());
    QVFileSystem other;
    ASSERT_TRUE(other.mountEncryptedFolder(folder_.string(), "ann", "secret"));
    ASSERT_TRUE(other.addUser(QVFpUser(std::nullopt, "carol", "", false), "c-pw"));
    other.unmount();
    // The other handle added carol after the panel read its list, so the panel still shows one
    // user.
    ASSERT_EQ(panel.users().size(), 1u) << "the panel's list is the one read before";
    panel.showNewUserSheet();
    panel.addUserNameField->setText("Carol");
    panel.addUserPasswordField->setText("mine");
    panel.addUserPasswordConfirmField->setText("mine");
    panel.closeAddUserSheet(true);
    ASSERT_TRUE(testsupport::spinUntil([&] { return !panel.isAddingUser(); }));
    EXPECT_FALSE(panel.addUserNameTakenLabel->isHidden());
    // The refusal quotes the name as typed ("Carol"), though the stored one is "carol".
    EXPECT_NE(panel.addUserNameTakenLabel->text().toStdString().find("Carol"), std::string::npos);
    EXPECT_TRUE(panel.addUserPanel->isVisible());
    // After the refusal the panel reloads the list, which now holds carol.
    EXPECT_EQ(panel.users().size(), 2u) << "the list as the folder has it now";
    panel.closeAddUserSheet(false);
    // Carol's record keeps its own password; the refused add stored nothing.
    EXPECT_FALSE(other.mountEncryptedFolder(folder_.string(), "carol", "mine"));
    EXPECT_TRUE(other.mountEncryptedFolder(folder_.string(), "carol", "c-pw"));
    other.unmount();
}

}  // namespace
