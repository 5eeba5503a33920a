/*
 * Builds a dialog that shows a folder's facts and its user list, and lets an administrator of the
 * unlocked folder add users, remove them and change who is an administrator. setFileSystem is the
 * entry point. It stores the file-system handle and path, fills the labels, starts a low-priority
 * tally of size and item count, and refills the table through reloadUsers. The static rules
 * canRemoveUser and canSetAdmin decide which cells and buttons are enabled, and they are checked
 * again before each change. A shared generation counter is bumped on each setFileSystem, so queued
 * results and alert callbacks can tell whether they still belong to the folder on show. The
 * add-user sheet is a reused child dialog whose OK hands the work to a high-priority queue, and
 * addingUser_ blocks its buttons until that work replies.
 */
#include "app/browser/QVInfoPanelController.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/QVAppDelegate.h"
#include "folder/FolderPaths.h"
#include "platform/core/Dispatch.h"
#include "platform/core/PathPieces.h"
#include "platform/core/TreeBytes.h"
#include "platform/gui/Alert.h"
#include "platform/gui/Application.h"
#include "platform/gui/StringTable.h"

namespace {

// Counts the administrators in the list, which both rule functions use to keep at least one
// administrator.
size_t adminCount(const std::vector<QVFpUser>& users) {
    return static_cast<size_t>(
        std::count_if(users.begin(), users.end(), [](const QVFpUser& u) { return u.isAdmin(); }));
}

// Every visible item beneath the folder and the sum of their sizes.
std::pair<int64_t, int64_t> sizeAndCount(const std::string& folder) {
    platform::TreeRules rules;
    // Any name starting with a dot is skipped by the tally, so dot-files count toward neither the
    // bytes nor the items.
    rules.skip = [](std::string_view name) { return name.starts_with('.'); };
    rules.skipAtTop = FolderPaths::isHiddenName;
    rules.followRootLink = true;
    const platform::TreeTally tally = platform::tallyTree(folder, rules);
    return {tally.bytes, tally.items};
}

}  // namespace

// Builds the whole widget tree at once, including the hidden add-user sheet, so every label and
// field pointer is set before the final setFileSystem call uses them.
QVInfoPanelController::QVInfoPanelController(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Info"));
    auto* layout = new QVBoxLayout(this);
    auto* facts = new QFormLayout;
    // Creates a label owned by this dialog, stores it in the member passed by reference and adds
    // it as a form row under its title.
    auto add = [&](const char* title, QLabel*& label) {
        label = new QLabel(this);
        facts->addRow(QString::fromUtf8(title), label);
    };
    add("Name:", folderNameLabel);
    add("Size:", folderSizeLabel);
    add("Items:", folderItemsLabel);
    add("Modified:", folderModDateLabel);
    add("Encryption:", folderEncryptionLabel);
    add("Hash:", folderHashLabel);
    layout->addLayout(facts);

    // Column 0 holds the short user name and column 1 a check box for the administrator flag; the
    // rows come from reloadUsers.
    usersTableView = new QTableWidget(0, 2, this);
    usersTableView->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Admin")});
    usersTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    usersTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    usersTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    // With editing off, the only change a user can make is toggling a check state, which
    // itemChanged reports.
    usersTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(usersTableView);
    connect(usersTableView, &QTableWidget::itemSelectionChanged, this, [this] {
        platform::runGuarded("info panel selection", [&] {
            auto rows = usersTableView->selectionModel()->selectedRows();
            // An empty selection becomes -1, which disables Remove through updateButtons.
            selectUser(rows.isEmpty() ? -1 : rows.front().row());
        });
    });
    connect(usersTableView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        platform::runGuarded("info panel admin", [&] {
            // reloadUsers sets filling_ while it builds items, so the itemChanged signals from
            // setting check states there are ignored; only column 1 carries a check box.
            if (filling_ || item->column() != 1) return;
            setUserIsAdmin(item->row(), item->checkState() == Qt::Checked);
        });
    });

    auto* buttons = new QHBoxLayout;
    addUserButton = new QPushButton(QStringLiteral("+"), this);
    removeUserButton = new QPushButton(QStringLiteral("−"), this);
    buttons->addWidget(addUserButton);
    buttons->addWidget(removeUserButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(addUserButton, &QPushButton::clicked, this,
            [this] { platform::runGuarded("info panel add", [&] { showNewUserSheet(); }); });
    connect(removeUserButton, &QPushButton::clicked, this,
            [this] { platform::runGuarded("info panel remove", [&] { removeUser(); }); });

    // The sheet is window-modal to this panel, built once and reset by showNewUserSheet each time
    // it opens.
    addUserPanel = new QDialog(this);
    addUserPanel->setWindowModality(Qt::WindowModal);
    auto* form = new QFormLayout(addUserPanel);
    // Each field gets a line edit and, when a warning slot is given, a hidden warning label beside
    // it; secret fields mask the typed text.
    auto field = [&](const char* title, QLineEdit*& edit, QLabel** warning, bool secret) {
        edit = new QLineEdit(addUserPanel);
        if (secret) edit->setEchoMode(QLineEdit::Password);
        auto* row = new QHBoxLayout;
        row->addWidget(edit);
        if (warning) {
            *warning = new QLabel(QStringLiteral("⚠"), addUserPanel);
            (*warning)->hide();
            row->addWidget(*warning);
        }
        form->addRow(QString::fromUtf8(title), row);
    };
    field("User name:", addUserNameField, &addUserMissingUserNameImage, false);
    field("Display name:", addUserDisplayNameField, nullptr, false);
    field("Password:", addUserPasswordField, &addUserMissingPasswordImage, true);
    field("Confirm:", addUserPasswordConfirmField, &addUserPasswordMismatchImage, true);
    addUserMissingUserNameImage->setToolTip(QStringLiteral("Enter a user name."));
    addUserMissingPasswordImage->setToolTip(QStringLiteral("Enter a password."));
    addUserPasswordMismatchImage->setToolTip(
        QStringLiteral("The password and its confirmation differ."));
    addUserIsAdminCheck = new QCheckBox(QStringLiteral("Administrator"), addUserPanel);
    form->addRow(addUserIsAdminCheck);
    addUserNameTakenLabel = new QLabel(addUserPanel);
    addUserNameTakenLabel->setWordWrap(true);
    addUserNameTakenLabel->hide();
    form->addRow(addUserNameTakenLabel);
    // Kept in addUserButtons_ so addUserInBackground can disable OK and Cancel while the add runs.
    auto* box = addUserButtons_ =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, addUserPanel);
    form->addRow(box);
    // The button box is not wired to accept or reject, so the sheet stays open until
    // closeAddUserSheet hides it.
    connect(box, &QDialogButtonBox::accepted, this,
            [this] { platform::runGuarded("add user ok", [&] { closeAddUserSheet(true); }); });
    connect(box, &QDialogButtonBox::rejected, this,
            [this] { platform::runGuarded("add user cancel", [&] { closeAddUserSheet(false); }); });
    // Typing only clears the mark; the full check runs again on OK.
    connect(addUserPasswordField, &QLineEdit::textEdited, this,
            [this] { addUserMissingPasswordImage->hide(); });
    connect(addUserNameField, &QLineEdit::textEdited, this, [this] {
        addUserMissingUserNameImage->hide();
        // The name-taken message adds height, so hiding it refits the sheet to its smaller size.
        if (!addUserNameTakenLabel->isHidden()) {
            addUserNameTakenLabel->hide();
            fitAddUserSheet();
        }
    });
    connect(addUserPasswordConfirmField, &QLineEdit::textEdited, this, [this] {
        // The prefix rule keeps the mark off while the confirmation is still being typed: against
        // "secret", "sec" shows nothing but "sex" shows the mark.
        bool mismatch = confirmationMismatch(addUserPasswordField->text().toStdString(),
                                             addUserPasswordConfirmField->text().toStdString());
        // The mismatch mark is not raised while the missing-password mark is up, in line with
        // validateAddUserSheet treating an empty password as no mismatch.
        if (!mismatch)
            addUserPasswordMismatchImage->hide();
        else if (addUserMissingPasswordImage->isHidden())
            addUserPasswordMismatchImage->show();
    });

    // Starts in the empty state, with "No folder selected", "--" placeholders and an empty table.
    setFileSystem(nullptr, {});
}

// Queued callbacks hold only a weak_ptr to the counter, so once this object's shared_ptr goes
// their lock fails and they return without touching the panel.
QVInfoPanelController::~QVInfoPanelController() {
    ++*generation_;
}

bool QVInfoPanelController::canRemoveUser(bool currentIsAdmin, const std::vector<QVFpUser>& users,
                                          int row) {
    // For example, [A admin, B] allows row 1 but refuses row 0, since A is the only administrator,
    // and a one-user list refuses every row.
    if (!currentIsAdmin || row < 0 || static_cast<size_t>(row) >= users.size() || users.size() < 2)
        return false;
    return !users[static_cast<size_t>(row)].isAdmin() || adminCount(users) > 1;
}

bool QVInfoPanelController::canSetAdmin(bool currentIsAdmin, const std::vector<QVFpUser>& users,
                                        int row, bool isAdmin) {
    // Out-of-range rows and non-administrator callers are refused whatever the requested value.
    if (!currentIsAdmin || row < 0 || static_cast<size_t>(row) >= users.size()) return false;
    const QVFpUser& user = users[static_cast<size_t>(row)];
    // Granting the flag, or clearing it on a non-admin, is always allowed for a valid row. Only
    // clearing it on an admin needs another admin: [A admin, B admin] allows clearing A, but [A
    // admin, B] does not.
    if (isAdmin || !user.isAdmin()) return true;
    return adminCount(users) > 1;
}

QVInfoPanelController::SheetCheck QVInfoPanelController::validateAddUserSheet(
    const std::string& name, const std::string& password, const std::string& confirmation) {
    SheetCheck c;
    // An empty password suppresses the mismatch flag, so only one mark shows beside the password
    // pair. For example, ("bob", "", "x") gives missingPassword only, and ("", "a", "b") gives
    // mismatch and missingName.
    c.mismatch = password != confirmation;
    c.missingPassword = password.empty();
    if (c.missingPassword) c.mismatch = false;
    c.missingName = name.empty();
    return c;
}

bool QVInfoPanelController::confirmationMismatch(const std::string& password,
                                                 const std::string& confirmation) {
    // A confirmation that is a prefix of the password, the empty one included, is no mismatch:
    // against "abc", "ab" gives false, while "abd" and "abcd" give true.
    return !password.starts_with(confirmation);
}

void QVInfoPanelController::setFileSystem(std::shared_ptr<QVFileSystem> fileSystem,
                                          const std::string& folderPath) {
    fs_ = std::move(fileSystem);
    folderPath_ = folderPath;
    // Makes any size tally, add-user reply or delete alert started for the previous folder drop
    // its result.
    ++*generation_;
    // Reset before branching, so a null or locked folder keeps no administrator rights from the
    // previous folder.
    userIsAdmin_ = false;
    selectedRow_ = -1;
    if (!fs_) {
        folderPath_.clear();
        users_.clear();
        folderNameLabel->setText(QStringLiteral("No folder selected"));
        for (QLabel* l :
             {folderSizeLabel, folderItemsLabel, folderEncryptionLabel, folderHashLabel})
            l->setText(QStringLiteral("--"));
        folderModDateLabel->clear();
        reloadUsers();
        return;
    }
    // The encryption name and the signed-in user are read only from a mounted file system, but the
    // user list below is read for a locked folder too.
    if (fs_->isMounted()) {
        folderEncryptionLabel->setText(QString::fromStdString(fs_->encryptionName()));
        auto me = fs_->authenticatedUser();
        userIsAdmin_ = me && me->isAdmin();
    } else {
        folderEncryptionLabel->setText(QStringLiteral("N/A - Folder is locked"));
    }
    // The hash is known once the folder is unlocked: it is the one whose
    // derived key opened the user's record.
    const std::string hash = fs_->isMounted() ? fs_->hashName() : std::string();
    folderHashLabel->setText(hash.empty() ? QStringLiteral("--") : QString::fromStdString(hash));
    users_ = fs_->usersForFolderAtPath(folderPath_);
    folderNameLabel->setText(
        QString::fromStdString(std::string(platform::lastComponent(folderPath_))));
    struct stat st {};
    // The modified date is the folder's config database file's mtime, not the folder's own; if
    // stat fails the label is left empty.
    std::string db = folderPath_ + "/" + std::string(FolderPaths::kConfigDatabaseName);
    if (::stat(db.c_str(), &st) == 0)
        folderModDateLabel->setText(QLocale().toString(
            QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec), QLocale::ShortFormat));
    else
        folderModDateLabel->clear();
    // Placeholders until the background tally reports.
    folderSizeLabel->setText(QStringLiteral("--"));
    folderItemsLabel->setText(QStringLiteral("--"));

    // The job gets copies of the generation and path plus only a weak_ptr to the counter, so it
    // owns nothing of the panel and may finish after the panel is gone.
    uint64_t generation = *generation_;
    std::weak_ptr<uint64_t> alive = generation_;
    std::string path = folderPath_;
    platform::globalQueue(platform::QueuePriority::Low)->async([=, this] {
        auto [size, count] = sizeAndCount(path);
        // Runs on the main queue and applies the result only if the panel still exists and no
        // later setFileSystem has changed the generation.
        platform::mainQueue()->async([=, this, size = size, count = count] {
            auto still = alive.lock();
            if (!still || *still != generation) return;  // another folder by now
            folderSizeLabel->setText(
                QString::fromStdString(QVAppDelegate::siUnitStringForBytes(size)));
            folderItemsLabel->setText(QString::number(count));
        });
    });
    reloadUsers();
}

void QVInfoPanelController::showInfoPanel() {
    // Rebuilds the table from the cached users_, without asking the file system again, before
    // showing and raising the window.
    reloadUsers();
    show();
    raise();
}

void QVInfoPanelController::reloadUsers() {
    filling_ = true;
    // Rebuilds every row from users_, with filling_ raised above so the itemChanged handler does
    // not treat these check states as user toggles.
    usersTableView->clearContents();
    usersTableView->setRowCount(static_cast<int>(users_.size()));
    for (size_t i = 0; i < users_.size(); ++i) {
        int row = static_cast<int>(i);
        auto* name = new QTableWidgetItem(QString::fromStdString(users_[i].shortUserName()));
        usersTableView->setItem(row, 0, name);
        auto* admin = new QTableWidgetItem;
        admin->setCheckState(users_[i].isAdmin() ? Qt::Checked : Qt::Unchecked);
        // The admin cell is always selectable, but enabled and checkable only when flipping its
        // current value is allowed. So the last administrator's box is greyed out, and a non-admin
        // viewer sees every box disabled.
        Qt::ItemFlags f = Qt::ItemIsSelectable;
        if (canSetAdmin(userIsAdmin_, users_, row, !users_[i].isAdmin()))
            f |= Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
        admin->setFlags(f);
        usersTableView->setItem(row, 1, admin);
    }
    filling_ = false;
    // A selected row beyond the new end is reset to -1 before the buttons are updated.
    if (selectedRow_ >= static_cast<int>(users_.size())) selectedRow_ = -1;
    updateButtons();
}

void QVInfoPanelController::updateButtons() {
    // Add needs only an administrator viewer; Remove also needs a removable selected row.
    addUserButton->setEnabled(userIsAdmin_);
    removeUserButton->setEnabled(canRemoveUser(userIsAdmin_, users_, selectedRow_));
}

void QVInfoPanelController::selectUser(int row) {
    // Any out-of-range row, including -1 from an empty selection, is stored as -1.
    selectedRow_ = row >= 0 && static_cast<size_t>(row) < users_.size() ? row : -1;
    updateButtons();
}

bool QVInfoPanelController::setUserIsAdmin(int row, bool isAdmin) {
    // Returns false when the rule refuses or the stored update fails. Either way the table is
    // rebuilt, which also puts back a toggle the table showed but the rule refused.
    bool allowed = canSetAdmin(userIsAdmin_, users_, row, isAdmin);
    if (allowed) {
        QVFpUser user = users_[static_cast<size_t>(row)];
        user.setIsAdmin(isAdmin);
        allowed = fs_->updateUserPermission(user);
        // Reread after the update so the table shows what the file system actually stored.
        users_ = fs_->usersForFolderAtPath(folderPath_);
    }
    reloadUsers();
    return allowed;
}

bool QVInfoPanelController::isUserNameTaken(const std::vector<QVFpUser>& users,
                                            const std::string& name) {
    // Compares with QVFileSystem::sameUserName rather than string equality, so a name counts as
    // taken whenever the file system would treat the two as one.
    return std::any_of(users.begin(), users.end(), [&](const QVFpUser& u) {
        return QVFileSystem::sameUserName(u.shortUserName(), name);
    });
}

void QVInfoPanelController::showNewUserSheet() {
    // Does nothing for a non-administrator. Otherwise it clears the four fields, the admin box and
    // all four warnings before opening.
    if (!userIsAdmin_) return;
    for (QLineEdit* f : {addUserNameField, addUserDisplayNameField, addUserPasswordField,
                         addUserPasswordConfirmField})
        f->clear();
    addUserIsAdminCheck->setChecked(false);
    for (QLabel* l : {addUserPasswordMismatchImage, addUserMissingPasswordImage,
                      addUserMissingUserNameImage, addUserNameTakenLabel})
        l->hide();
    // Back to its size without the message (the first showing sizes itself).
    if (addUserPanel->testAttribute(Qt::WA_Resized)) fitAddUserSheet();
    // open() shows the sheet window-modal and returns at once; the outcome arrives through the
    // button box's signals.
    addUserPanel->open();
}

void QVInfoPanelController::closeAddUserSheet(bool ok) {
    // Ignored while a background add runs, so OK cannot resubmit and Cancel cannot close the sheet
    // then.
    if (addingUser_) return;
    if (ok) {
        std::string name = addUserNameField->text().toStdString();
        SheetCheck c = validateAddUserSheet(name, addUserPasswordField->text().toStdString(),
                                            addUserPasswordConfirmField->text().toStdString());
        // Each mark is set from the result, which also hides marks left from an earlier attempt
        // that now pass.
        addUserPasswordMismatchImage->setVisible(c.mismatch);
        addUserMissingPasswordImage->setVisible(c.missingPassword);
        addUserMissingUserNameImage->setVisible(c.missingName);
        if (!c.ok()) return;
        // A second user of the same name would open the folder with either
        // password and could never be told apart again.
        if (isUserNameTaken(users_, name)) {
            showNameTaken(name);
            return;
        }
        // An empty display name defaults to the user name.
        if (addUserDisplayNameField->text().isEmpty())
            addUserDisplayNameField->setText(addUserNameField->text());
        // Without a file system or administrator rights, OK falls through and closes the sheet as
        // Cancel does.
        if (fs_ && userIsAdmin_) {
            addUserInBackground(
                QVFpUser(std::nullopt, name, addUserDisplayNameField->text().toStdString(),
                         addUserIsAdminCheck->isChecked()),
                addUserPasswordField->text().toStdString());
            return;
        }
    }
    // The passwords are cleared on every close, so they do not stay in the hidden sheet's fields.
    addUserPasswordField->clear();
    addUserPasswordConfirmField->clear();
    addUserPanel->hide();
}

void QVInfoPanelController::showNameTaken(const std::string& name) {
    addUserNameTakenLabel->setText(QString::fromStdString(
        platform::formatText(platform::localizedString("alertUserNameTakenMsg"), {name})));
    addUserNameTakenLabel->show();
    // The missing-name mark is shown as well, to point at the field to change; the wrapped message
    // adds height, hence the refit.
    addUserMissingUserNameImage->show();
    fitAddUserSheet();
}

void QVInfoPanelController::fitAddUserSheet() {
    // A wrapped text needs the height its lines take at the sheet's width,
    // which the layout's minimum does not know.
    QLayout* layout = addUserPanel->layout();
    // activate() first, so the size queries see the message just shown or hidden.
    layout->activate();
    const int height = layout->hasHeightForWidth()
                           ? layout->totalHeightForWidth(addUserPanel->width())
                           : layout->totalSizeHint().height();
    // The width is kept. The layout's minimum height is the floor, so the sheet never shrinks
    // below what its rows need.
    addUserPanel->resize(addUserPanel->width(),
                         std::max(height, layout->totalMinimumSize().height()));
}

void QVInfoPanelController::addUserInBackground(const QVFpUser& user, const std::string& password) {
    // The new record's key derivation (and the database work) off the main
    // thread; the sheet stays, its buttons off, until it is done.
    addingUser_ = true;
    // addingUser_ and the disabled buttons stay until the main-queue reply clears them.
    addUserButtons_->setEnabled(false);
    std::weak_ptr<uint64_t> alive = generation_;
    const uint64_t generation = *generation_;
    // The handle, path and generation are copied, so a later setFileSystem cannot change what this
    // job works on.
    auto fs = fs_;
    const std::string path = folderPath_;
    platform::globalQueue(platform::QueuePriority::High)->async([=, this] {
        platform::Error error;
        // Another program may have added the name since the list was read:
        // the folder refuses it as it stores the record.
        const bool taken =
            !fs->addUser(user, password, &error) && error.isPOSIX() && error.code == EEXIST;
        // The list is reread on the worker whether or not the add succeeded.
        std::vector<QVFpUser> users = fs->usersForFolderAtPath(path);
        platform::mainQueue()->async([=, this, users = std::move(users)]() mutable {
            auto still = alive.lock();
            if (!still) return;  // the panel is gone
            // The busy state belongs to the sheet, not to a folder, so it is cleared even when the
            // generation has moved on.
            addingUser_ = false;
            addUserButtons_->setEnabled(true);
            // A clash reported for an earlier folder is not shown; the sheet just closes.
            if (taken && *still == generation) {
                users_ = std::move(users);
                reloadUsers();
                showNameTaken(user.shortUserName());  // the sheet stays to correct it
                return;
            }
            addUserPasswordField->clear();
            addUserPasswordConfirmField->clear();
            addUserPanel->hide();
            if (*still != generation) return;  // another folder by now
            users_ = std::move(users);
            reloadUsers();
        });
    });
}

void QVInfoPanelController::removeUser() {
    // Asks through an alert with Cancel first, also the escape button, and Delete second; only the
    // second button deletes.
    if (!canRemoveUser(userIsAdmin_, users_, selectedRow_)) return;
    // Copied, because users_ may be replaced before the alert answers.
    QVFpUser user = users_[static_cast<size_t>(selectedRow_)];
    platform::Alert alert;
    alert.messageText = platform::localizedString("reallyDelete");
    alert.informativeText = platform::formatText(
        platform::localizedString("alertReallyDeleteUserMsg"), {user.shortUserName()});
    alert.buttons = {platform::localizedString("Cancel"), platform::localizedString("Delete")};
    alert.escapeButton = 0;
    std::weak_ptr<uint64_t> alive = generation_;
    uint64_t generation = *generation_;
    alert.open(this, [this, alive, generation, user](int response, bool) {
        auto still = alive.lock();
        if (!still || *still != generation || response != platform::Alert::kSecondButton) return;
        // Checked again: the list may have changed while the alert was up.
        // The key id names the one record; names need not be unique in
        // folders made elsewhere.
        auto it = std::find_if(users_.begin(), users_.end(),
                               [&](const QVFpUser& u) { return u.keyID() == user.keyID(); });
        if (it == users_.end() ||
            !canRemoveUser(userIsAdmin_, users_, static_cast<int>(it - users_.begin())))
            return;
        // deleteUser's result is not checked; rereading the users shows whether the record is
        // gone.
        fs_->deleteUser(user);
        users_ = fs_->usersForFolderAtPath(folderPath_);
        selectedRow_ = -1;
        reloadUsers();
    });
}
