/*
 * Collects a new encrypted folder's user name, display name, password and encryption choices in a
 * dialog, then asks where to save it and creates it there. showSheet fills the choices once and
 * opens the dialog. OK validates the fields and hands the choices to creator_. didEndSheet then
 * opens the save panel, whose answer reaches createAt. createAt refuses a place inside another
 * encrypted folder or volume, or an existing path, by showing an alert that reopens the panel.
 * Otherwise it creates the folder and reports it through the Created callback.
 */
#include "app/mainwindow/QVNewFolderSheet.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "app/QVPasswordStore.h"
#include "platform/core/Dispatch.h"
#include "platform/core/PathPieces.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/Alert.h"
#include "platform/gui/Application.h"
#include "platform/gui/FilePanel.h"
#include "platform/gui/Sheet.h"
#include "platform/gui/StringTable.h"

using platform::localizedString;

namespace {

// A field's warning: the sign and a word or two of what is wrong, the whole
// sentence as its tool tip.
QLabel* warningImage(QWidget* parent, const char* words, const char* sentence) {
    // Starts hidden; validation or typing shows it, and each field's textChanged handler hides it
    // again.
    auto* l = new QLabel(
        QString::fromUtf8("\u26A0 ") + QString::fromStdString(localizedString(words)), parent);
    l->setStyleSheet("color: #b35900;");
    l->setToolTip(QString::fromStdString(localizedString(sentence)));
    l->hide();
    return l;
}

// The field takes all spare width (stretch 1), and the warning sits at its right.
QWidget* withImage(QLineEdit* field, QLabel* image) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(field, 1);
    h->addWidget(image);
    return row;
}

// The account's full name: the GECOS field up to its first comma, or "" when the user has no
// passwd entry or no GECOS field.
std::string fullUserName() {
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_gecos) return "";
    std::string gecos = pw->pw_gecos;
    // With no comma, find returns npos and substr keeps the whole field; "Ann Lee,Room 4" gives
    // "Ann Lee".
    return gecos.substr(0, gecos.find(','));
}

}  // namespace

QVNewFolderSheet::QVNewFolderSheet(platform::UserDefaults& defaults, platform::Clock& clock,
                                   Created created, QWidget* parent)
    : QDialog(parent), defaults_(defaults), clock_(clock), created_(std::move(created)) {
    setObjectName("createCryptFolderPanel");
    setWindowTitle("New Encrypted Folder");
    setFixedWidth(440);
    auto* v = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    user_ = new QLineEdit;
    display_ = new QLineEdit;
    password_ = new QLineEdit;
    confirm_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    confirm_->setEchoMode(QLineEdit::Password);
    missingUser_ = warningImage(this, "newFolderWarningRequired", "newFolderWarningNoUser");
    missingPassword_ = warningImage(this, "newFolderWarningRequired", "newFolderWarningNoPassword");
    mismatch_ = warningImage(this, "newFolderWarningDiffers", "newFolderWarningMismatch");
    form->addRow("User name:", withImage(user_, missingUser_));
    form->addRow("Display name:", display_);
    form->addRow("Password:", withImage(password_, missingPassword_));
    form->addRow("Confirm:", withImage(confirm_, mismatch_));
    v->addLayout(form);

    auto* disclosure = new QHBoxLayout;
    triangle_ = new QToolButton;
    triangle_->setCheckable(true);
    triangle_->setArrowType(Qt::RightArrow);
    triangle_->setAutoRaise(true);
    summary_ = new QLabel;
    summary_->setObjectName("cryptFolderCurrentEncryptionField");
    disclosure->addWidget(triangle_);
    disclosure->addWidget(new QLabel("Encryption"));
    disclosure->addWidget(summary_, 1);
    v->addLayout(disclosure);
    settings_ = new QWidget;
    auto* sf = new QFormLayout(settings_);
    sf->setContentsMargins(0, 0, 0, 0);
    cipher_ = new QComboBox;
    hash_ = new QComboBox;
    sf->addRow("Cipher:", cipher_);
    sf->addRow("Password hash:", hash_);
    v->addWidget(settings_);
    v->addStretch(1);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QString::fromStdString(localizedString("Cancel")));
    ok_ = new QPushButton(QString::fromStdString(localizedString("OK")));
    ok_->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(ok_);
    v->addLayout(buttons);
    // Set to the expanded height so that the toggleEncryptionSettings(false) below takes its
    // collapse branch, which tests height against kExpandedThreshold.
    setFixedHeight(kExpandedHeight);

    // Each slot runs its body through platform::runGuarded under the label given here.
    auto guarded = [](const char* what, std::function<void()> f) {
        return [what, f = std::move(f)] { platform::runGuarded(what, f); };
    };
    connect(cancel, &QPushButton::clicked, this,
            guarded("NewFolder > cancel", [this] { closeSheet(false); }));
    connect(ok_, &QPushButton::clicked, this,
            guarded("NewFolder > ok", [this] { closeSheet(true); }));
    connect(triangle_, &QToolButton::clicked, this,
            guarded("NewFolder > disclose", [this] { toggleEncryptionSettings(true); }));
    connect(password_, &QLineEdit::textChanged, this,
            guarded("NewFolder > password", [this] { missingPassword_->hide(); }));
    connect(user_, &QLineEdit::textChanged, this,
            guarded("NewFolder > user", [this] { missingUser_->hide(); }));
    // While the confirmation is still a prefix of the password, no mismatch is shown: with
    // password "abc", "ab" hides the warning but "ax" shows it. The mismatch stays hidden while
    // the missing-password warning is up.
    connect(confirm_, &QLineEdit::textChanged, this, guarded("NewFolder > confirm", [this] {
                if (password_->text().startsWith(confirm_->text()))
                    mismatch_->hide();
                else if (missingPassword_->isHidden())
                    mismatch_->show();
            }));
    toggleEncryptionSettings(false);  // start with the choices hidden
}

std::string QVNewFolderSheet::summaryText() const {
    return platform::formatText(
        "(%@ / %@)", {cipher_->currentText().toStdString(), hash_->currentText().toStdString()});
}

void QVNewFolderSheet::showSheet(QWidget* window) {
    // Filled only on the first showing, so later showings keep the choices and names the user
    // left.
    if (!filled_) {
        filled_ = true;
        for (const auto& n : creator_.availableEncryptionNames())
            cipher_->addItem(QString::fromStdString(n));
        for (const auto& n : creator_.availableHashNames())
            hash_->addItem(QString::fromStdString(n));
        auto preselect = [this](QComboBox* box, const char* key) {
            // A saved name that is missing or no longer offered finds -1 and falls back to the
            // first entry.
            const int i =
                box->findText(QString::fromStdString(defaults_.stringForKey(key).value_or("")));
            box->setCurrentIndex(i >= 0 ? i : 0);
        };
        preselect(cipher_, "createNewEncryptedFolderEncryptionName");
        preselect(hash_, "createNewEncryptedFolderHashName");
        user_->setText(QString::fromStdString(app::loginUserName()));
        display_->setText(QString::fromStdString(fullUserName()));
    }
    // The passwords are cleared on every showing; the names and encryption choices stay.
    password_->clear();
    confirm_->clear();
    summary_->setText(QString::fromStdString(summaryText()));
    window_ = window;
    // The code comes from done() in closeSheet: 1 for a validated OK, 0 for Cancel.
    platform::beginSheet(this, window, token_.bind([](QVNewFolderSheet& self, int code) {
        platform::runGuarded("NewFolder > end", [&] { self.didEndSheet(code); });
    }));
    password_->setFocus();
}

void QVNewFolderSheet::toggleEncryptionSettings(bool fromButton) {
    // The dialog's height is the only state: at or above the threshold counts as expanded and
    // collapses.
    if (height() >= kExpandedThreshold) {
        setFixedHeight(kCollapsedHeight);
        settings_->hide();
        // A click has already flipped the button's checked state, so the state is set here only
        // for the constructor's call.
        if (!fromButton) triangle_->setChecked(false);
        triangle_->setArrowType(Qt::RightArrow);
        summary_->setText(QString::fromStdString(summaryText()));
        summary_->show();
    } else {
        setFixedHeight(kExpandedHeight);
        // The settings appear 62.5 ms after the dialog grows, through the injected clock and bound
        // through token_.
        platform::dispatchAfter(std::chrono::microseconds(62500), platform::mainQueue(),
                                token_.bind([](QVNewFolderSheet& self) { self.settings_->show(); }),
                                clock_);
        if (!fromButton) triangle_->setChecked(true);
        triangle_->setArrowType(Qt::DownArrow);
        summary_->hide();
    }
}

bool QVNewFolderSheet::validateCryptFolderSheet() {
    bool ok = true;
    // The empty-password check runs after this one, so for an empty password the missing warning
    // replaces the mismatch warning.
    if (password_->text() != confirm_->text()) {
        mismatch_->show();
        ok = false;
    }
    if (password_->text().isEmpty()) {
        missingPassword_->show();
        mismatch_->hide();
        ok = false;
    }
    if (user_->text().isEmpty()) {
        missingUser_->show();
        ok = false;
    }
    // An empty display name takes the user name, even when validation fails.
    if (display_->text().isEmpty()) display_->setText(user_->text());
    return ok;
}

void QVNewFolderSheet::closeSheet(bool ok) {
    if (!ok) {
        done(0);
        return;
    }
    // When validation fails, done() is not called, so the sheet stays open with its warnings
    // showing.
    if (!validateCryptFolderSheet()) return;
    creator_.setSelectedEncryptionName(cipher_->currentText().toStdString());
    creator_.setSelectedHashName(hash_->currentText().toStdString());
    creator_.setUserNameForDisplay(display_->text().toStdString());
    done(1);
}

void QVNewFolderSheet::didEndSheet(int code) {
    hide();
    // Only a validated OK goes on to the save panel.
    if (code != 1) return;
    askForLocation("", "");
}

void QVNewFolderSheet::askForLocation(const std::string& directory, const std::string& name) {
    platform::FilePanel panel;
    panel.save = true;
    panel.canCreateDirectories = true;
    panel.message = localizedString("createCryptFolderSaveMsg");
    panel.title = panel.message;
    // The panel's files carry the zel extension; createAt also appends ".zel" when it is missing.
    panel.allowedFileTypes = {"zel"};
    // Not Qt's "Open" over a folder's name: the panel never opens one.
    panel.prompt = localizedString("createCryptFolderSavePrompt");
    panel.directory = directory;
    panel.nameFieldValue = name;
    panel.open(window_,
               token_.bind([](QVNewFolderSheet& self, int result, std::vector<std::string> paths) {
                   // On a cancelled or empty answer the passwords are cleared and nothing is
                   // created.
                   if (result != platform::FilePanel::kOK || paths.empty()) {
                       self.password_->clear();
                       self.confirm_->clear();
                       return;
                   }
                   platform::runGuarded("NewFolder > save", [&] { self.createAt(paths.front()); });
               }));
}

void QVNewFolderSheet::refuseLocation(const std::string& title, const std::string& text,
                                      const std::string& directory, const std::string& name) {
    LGLogInfo("NewFolder > refused %s: %s", name.c_str(), text.c_str());
    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = text;
    alert.buttons = {localizedString("OK")};
    // The save panel again, for another place or name.
    alert.open(window_, token_.bind([directory, name](QVNewFolderSheet& self, int, bool) {
        platform::runGuarded("NewFolder > ask again",
                             [&] { self.askForLocation(directory, name); });
    }));
}

void QVNewFolderSheet::createAt(const std::string& chosen) {
    std::string path = chosen;
    // "/home/a/Secret" becomes "/home/a/Secret.zel", with name "Secret.zel" and directory
    // "/home/a". A path already ending in ".zel" is kept as it is.
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".zel") != 0) path += ".zel";
    const std::string name(platform::lastComponent(path));
    const std::string directory(platform::parentPath(path));

    // Refused before anything is made or changed.
    if (const auto refusal = QVEncryptedFolderCreator::refusalForLocation(path)) {
        const bool volume = refusal.kind == QVEncryptedFolderCreator::Refusal::InsideVolume;
        // The panel reopens in the folder that holds the refusing container, and the message names
        // that container.
        refuseLocation(
            localizedString("alertCreateCryptFolderInsideTitle"),
            platform::formatText(localizedString(volume ? "alertCreateCryptFolderInVolumeMsg"
                                                        : "alertCreateCryptFolderInsideMsg"),
                                 {name, std::string(platform::lastComponent(refusal.container))}),
            std::string(platform::parentPath(refusal.container)), name);
        return;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path counts as existing even when
    // its target is missing.
    if (::lstat(path.c_str(), &st) == 0) {
        // Never replaced, never turned into an encrypted folder.
        refuseLocation(
            localizedString("alertCreateCryptFolderExistsTitle"),
            platform::formatText(localizedString("alertCreateCryptFolderExistsMsg"), {name}),
            directory, name);
        return;
    }

    // The user name and password are copied before the fields are cleared. The fields are cleared
    // whether or not creation succeeds.
    const std::string user = user_->text().toStdString();
    const std::string password = password_->text().toStdString();
    password_->clear();
    confirm_->clear();
    // On success the caller gets the path and credentials; the callback may be empty.
    if (creator_.createEncryptedFolderAtPath(path, user, password)) {
        if (created_) created_(path, user, password);
        return;
    }
    LGLogError("MainController > didEndSaveSheet > could not create encrypted folder");
    platform::Alert alert;
    alert.messageText = localizedString("alertCreateCryptFolderFailedTitle");
    alert.informativeText = localizedString("alertCreateCryptFolderFailedMsg");
    alert.buttons = {localizedString("OK")};
    // On failure only this alert shows; the save panel does not reopen.
    alert.open(window_);
}
