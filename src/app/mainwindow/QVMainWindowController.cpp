/*
 * The main window: a sidebar listing encrypted folders and a page stack showing the selected
 * folder's password page, its browser or an empty drop page. Selecting a folder creates a fresh
 * QVFileSystem handle in setCurrentFileSystem, which locks the previous handle and passes the new
 * one to the unlock controller, the browser and the info panel. The unlock controller answers
 * through the QVUnlockView methods (setUnlocking, showPasswordPage, folderDidUnlock,
 * folderStaysLocked and the alerts). Toolbar, menu and context actions are all enabled from one
 * QVValidationState, re-read every 500 ms while the window is shown. Background work returns
 * through token_ and is dropped when the handle or statusGeneration_ no longer matches.
 */
#include "app/mainwindow/QVMainWindowController.h"

#include "app/statusmenu/QVStatusMenuInterface.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QChildEvent>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "FileSystem/QVFileSystem.h"
#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "app/AppIcon.h"
#include "app/QVAppDelegate.h"
#include "app/QVPasswordStore.h"
#include "app/browser/QVInfoPanelController.h"
#include "app/mainwindow/QVDropView.h"
#include "app/mainwindow/QVFolderExtensionAlert.h"
#include "app/mainwindow/QVGradientView.h"
#include "app/mainwindow/QVNewFolderSheet.h"
#include "app/startup/QVUpdateController.h"
#include "folder/FolderPaths.h"
#include "platform/core/Dispatch.h"
#include "platform/core/PathPieces.h"
#include "platform/core/TreeBytes.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/Alert.h"
#include "platform/gui/Application.h"
#include "platform/gui/FilePanel.h"
#include "platform/gui/StringTable.h"

using platform::localizedString;
using namespace std::chrono_literals;

namespace {

// The password page's mark for a failed unlock.
const char* const kWrongPasswordText = "Wrong user name or password";

// Clears the immutable flag of the folder's own directory, so that it can be
// renamed or removed while locked; nothing inside is touched.
void clearImmutable(const std::optional<std::string>& path) {
    if (!path) return;
    int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    // Flags are written back only when the immutable bit is set, so a folder without it costs a
    // single ioctl.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        // ENOTTY (a file system without these flags) and EPERM (no right to change them) pass
        // silently. Other failures are logged, and the folder is left as it was.
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0 && errno != ENOTTY && errno != EPERM)
            LGLogError("MWC > could not clear the immutable flag of %s: %d", path->c_str(), errno);
    }
    ::close(fd);
}

// Bytes of the files below a folder, hidden ones (and the database) left out.
int64_t visibleBytesBelow(const std::string& folder) {
    platform::TreeRules rules;
    // Names starting with a dot are skipped. At the top level FolderPaths::isHiddenName is asked
    // as well.
    rules.skip = [](std::string_view name) { return name.starts_with('.'); };
    rules.skipAtTop = FolderPaths::isHiddenName;
    rules.followRootLink = true;
    return platform::tallyTree(folder, rules).bytes;
}

// The browser page until the browser is built: it says the folder is open.
class UnlockedFolderPage : public QVBrowserInterface {
  public:
    // The widgets are built once here, and reload() only refills them. The labels belong to page_
    // through its layout, and view() hands page_ out to be placed in the folder stack.
    UnlockedFolderPage() : page_(new QWidget) {
        page_->setObjectName("browserView");
        auto* layout = new QVBoxLayout(page_);
        icon_ = new QLabel;
        icon_->setAlignment(Qt::AlignCenter);
        title_ = new QLabel;
        title_->setObjectName("unlockedFolderTitle");
        title_->setAlignment(Qt::AlignCenter);
        QFont f = title_->font();
        f.setPointSizeF(f.pointSizeF() * 1.4);
        f.setBold(true);
        title_->setFont(f);
        detail_ = new QLabel;
        detail_->setAlignment(Qt::AlignCenter);
        // Stretches of 1 above and 2 below split the free height 1:2, so the icon and labels sit
        // about a third of the way down.
        layout->addStretch(1);
        layout->addWidget(icon_);
        layout->addWidget(title_);
        layout->addWidget(detail_);
        layout->addStretch(2);
    }
    QWidget* view() override { return page_; }
    // The page follows the new handle at once, so a folder that is still locked shows no stale
    // name.
    void setFileSystem(std::shared_ptr<QVFileSystem> fs) override {
        fs_ = std::move(fs);
        reload();
    }
    void reload() override {
        icon_->setPixmap(app::applicationIcon().pixmap(96, 96));
        // With no handle, or one not mounted, only the icon stays.
        if (!fs_ || !fs_->isMounted()) {
            title_->clear();
            detail_->clear();
            return;
        }
        title_->setText(QString::fromStdString(
            QVSourceListController::displayName(fs_->volumePath().value_or(""))));
        // Reads "Unlocked as <user> · <encryption name>". A handle with no user name leaves that
        // part empty.
        detail_->setText(QString::fromStdString("Unlocked as " + fs_->username().value_or("") +
                                                " · " + fs_->encryptionName()));
    }
    std::vector<std::string> selectedFiles() const override { return {}; }
    std::string currentDirectory() const override { return "/"; }
    // Nothing can be selected here, so createNewFolder never starts editing on this page.
    bool selectItemWithPath(const std::string&) override { return false; }
    void editSelectedItem() override {}

  private:
    QWidget* page_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* detail_;
    std::shared_ptr<QVFileSystem> fs_;
};

// Stateless and never destroyed: unlocks still running may use it.
QVPasswordStore& noPasswordStore() {
    static QVNoPasswordStore store;
    return store;
}

template <class F>
auto guarded(const char* what, F f) {
    // `what` is kept as a bare pointer. Every caller passes a string literal, which lives for the
    // whole program.
    return [what, f = std::move(f)] { platform::runGuarded(what, f); };
}

}  // namespace

// ---- start -------------------------------------------------------------------

QVMainWindowController::QVMainWindowController(Collaborators c)
    : c_(std::move(c)),
      defaults_(c_.defaults ? *c_.defaults : platform::UserDefaults::standard()),
      clock_(c_.clock ? *c_.clock : platform::systemClock()),
      passwords_(c_.passwordStore ? *c_.passwordStore : noPasswordStore()),
      browser_(c_.browser ? std::move(c_.browser) : std::make_unique<UnlockedFolderPage>()) {
    // Each collaborator missing from c was replaced above: standard defaults, the system clock,
    // the no-password store and the placeholder page.
    setObjectName("mainWindow");
    setWindowTitle("Tessaro");
    setWindowIcon(app::applicationIcon());
    resize(900, 560);
    updateController_ = std::make_unique<QVUpdateController>(
        [this](const std::string& title, const std::string& message) {
            platform::Alert alert;
            alert.messageText = title;
            alert.informativeText = message;
            alert.style = platform::Alert::Style::Informational;
            alert.buttons = {localizedString("OK")};
            // While the window is hidden, the alert opens without a parent instead of attaching to
            // an invisible window.
            alert.open(isVisible() ? this : nullptr);
        },
        [](const std::string& key) { return localizedString(key); });
    buildWindow();
    QVUnlockController::Collaborators u;
    u.view = this;
    u.passwords = &passwords_;
    u.defaults = &defaults_;
    u.unlock = std::move(c_.unlock);
    // Folders are added to the known list only when an app delegate was given. Otherwise the
    // unlock controller receives no such function.
    if (QVAppDelegate* d = c_.appDelegate)
        u.addKnownFolder = [d](const std::string& uuid, const std::string& path, bool onMac) {
            d->addKnownFolderWithId(uuid, path, onMac);
        };
    unlock_ = std::make_unique<QVUnlockController>(std::move(u));
    buildToolbar();
    buildMenus();
    buildContextActions();

    // awakeFromNib
    statusTextField_->clear();
    // Hidden until a failed unlock or an unlock notice shows it.
    wrongPasswordTextField_->hide();
    // Started in showEvent and stopped in hideEvent, so polling runs only while the window is
    // visible.
    validationTimer_ = new QTimer(this);
    validationTimer_->setInterval(500);
    // Each tick revalidates the items. The status bar is redone only for a shown folder that is
    // locked, and only when "the status menu knows a mount path" differs from what the bar last
    // showed (statusShowsVolume_). Without a status menu, that side counts as false.
    connect(validationTimer_, &QTimer::timeout, this, guarded("MWC > validate", [this] {
                validateToolbarItems();
                validateMenuItems();
                // A volume of the folder shown locked came or went.
                if (currentVolumePath_ &&
                    !(currentFileSystem_ && currentFileSystem_->isMounted()) &&
                    (statusMenu_ && statusMenu_->mountPathOfFolder(*currentVolumePath_)) !=
                        statusShowsVolume_)
                    updateStatusBar();
            }));
    sourceList_->setDelegate(this);
    sourceList_->awakeFromNib();
    // With no folders listed, the empty drop page (index 1) shows instead of a folder page.
    if (sourceList_->itemsPaths().empty()) mainTabView_->setCurrentIndex(1);
    updateStatusBar();
    validateToolbarItems();
    validateMenuItems();
}

QVMainWindowController::~QVMainWindowController() {
    // Retired first, so background results and delayed calls bound to token_ are dropped.
    // setCurrentFileSystem then locks the open folder and, seeing the dead token, stops before
    // touching widgets.
    token_.retire();
    sourceList_->setDelegate(nullptr);
    setCurrentFileSystem(nullptr);
}

void QVMainWindowController::buildWindow() {
    splitView_ = new QSplitter(Qt::Horizontal);
    splitView_->setObjectName("splitView");
    // Neither side can be dragged shut. The sidebar is further held between 100 and 400 px.
    splitView_->setChildrenCollapsible(false);
    splitView_->setHandleWidth(1);

    // Sidebar: the folders, and the drop area under them while there are few.
    auto* sidebar = new QWidget;
    sidebar->setObjectName("sourceSplitView");
    sidebar->setMinimumWidth(100);
    sidebar->setMaximumWidth(400);
    auto* sideLayout = new QVBoxLayout(sidebar);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(0);
    sourceList_ = new QVSourceListController(defaults_, sidebar);
    sideLayout->addWidget(sourceList_->sourceTableView(), 1);
    // Hidden in sourceListDidAddNewItemWithPath once two folders are listed.
    sidebarDropView_ = new QVSidebarDropView(sidebar);
    sidebarDropView_->setObjectName("sidebarDropView");
    sidebarDropView_->setDelegate(
        [this](const std::vector<std::string>& p) { dropViewReceivedFiles(p); });
    sideLayout->addWidget(sidebarDropView_);
    splitView_->addWidget(sidebar);

    // The page: 0 the selected folder, 1 the empty page.
    mainTabView_ = new QStackedWidget;
    mainTabView_->setObjectName("mainTabView");
    folderOrPasswordTabView_ = new QStackedWidget;
    folderOrPasswordTabView_->setObjectName("folderOrPasswordTabView");
    // Page 0 of this stack is the browser and page 1 the password page. setCurrentFileSystem,
    // showPasswordPage and folderDidUnlock switch between them by these indexes.
    folderOrPasswordTabView_->addWidget(browser_->view());

    auto* passwordPage = new QWidget;
    passwordPage->setObjectName("passwordPage");
    auto* outer = new QVBoxLayout(passwordPage);
    auto* form = new QWidget;
    // The form is at most 380 px wide, centred horizontally, and placed a third of the way down by
    // the 1:2 stretches below.
    form->setMaximumWidth(380);
    auto* formLayout = new QVBoxLayout(form);
    auto* lockIcon = new QLabel;
    lockIcon->setPixmap(app::applicationIcon().pixmap(72, 72));
    lockIcon->setAlignment(Qt::AlignCenter);
    passwordTitle_ = new QLabel;
    passwordTitle_->setObjectName("passwordTitle");
    passwordTitle_->setAlignment(Qt::AlignCenter);
    QFont tf = passwordTitle_->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 1.3);
    passwordTitle_->setFont(tf);
    auto* fields = new QFormLayout;
    usernamePopUp_ = new QComboBox;
    usernamePopUp_->setObjectName("usernamePopUp");
    passwordTextField_ = new QLineEdit;
    passwordTextField_->setObjectName("passwordTextField");
    passwordTextField_->setEchoMode(QLineEdit::Password);
    fields->addRow("User:", usernamePopUp_);
    fields->addRow("Password:", passwordTextField_);
    rememberPasswordCheckBox_ = new QCheckBox("Remember password");
    rememberPasswordCheckBox_->setObjectName("rememberPasswordCheckBox");
    // showUnlockNotice replaces this text with a longer notice, and showWrongPassword puts it
    // back.
    wrongPasswordTextField_ = new QLabel(kWrongPasswordText);
    wrongPasswordTextField_->setObjectName("wrongPasswordTextField");
    wrongPasswordTextField_->setStyleSheet("color: #c0392b;");
    wrongPasswordTextField_->setAlignment(Qt::AlignCenter);
    // Notices of a folder that did not open are longer than the mark.
    wrongPasswordTextField_->setWordWrap(true);
    auto* unlock = unlockButton_ = new QPushButton("Unlock");
    unlock->setObjectName("unlockButton");
    unlock->setDefault(true);
    connect(unlock, &QPushButton::clicked, this,
            guarded("MWC > unlock", [this] { unlockVolume(); }));
    // Return in the password field unlocks just as the button does. Both go through unlockVolume
    // and its checks.
    connect(passwordTextField_, &QLineEdit::returnPressed, this,
            guarded("MWC > unlock", [this] { unlockVolume(); }));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(rememberPasswordCheckBox_);
    buttonRow->addStretch(1);
    buttonRow->addWidget(unlock);
    formLayout->addWidget(lockIcon);
    formLayout->addWidget(passwordTitle_);
    formLayout->addSpacing(8);
    formLayout->addLayout(fields);
    formLayout->addLayout(buttonRow);
    formLayout->addWidget(wrongPasswordTextField_);
    outer->addStretch(1);
    outer->addWidget(form, 0, Qt::AlignHCenter);
    outer->addStretch(2);
    folderOrPasswordTabView_->addWidget(passwordPage);
    mainTabView_->addWidget(folderOrPasswordTabView_);

    dropView_ = new QVDropView;
    dropView_->setObjectName("dropView");
    dropView_->setDelegate([this](const std::vector<std::string>& p) { dropViewReceivedFiles(p); });
    mainTabView_->addWidget(dropView_);
    splitView_->addWidget(mainTabView_);
    // The sidebar keeps its width when the window is resized.
    splitView_->setStretchFactor(0, 0);
    splitView_->setStretchFactor(1, 1);
    // 200 + 700 matches the 900 px width set in the constructor. On resize only the page grows,
    // because of the stretch factors above.
    splitView_->setSizes({200, 700});

    auto* central = new QWidget;
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    centralLayout->addWidget(splitView_, 1);
    auto* bottomBar = new QVGradientView;
    bottomBar->setObjectName("bottomBar");
    // A fixed 24 px strip that holds the status line.
    bottomBar->setFixedHeight(24);
    auto* barLayout = new QHBoxLayout(bottomBar);
    barLayout->setContentsMargins(8, 0, 8, 0);
    statusTextField_ = new QLabel;
    statusTextField_->setObjectName("statusTextField");
    statusTextField_->setAlignment(Qt::AlignCenter);
    statusTextField_->setStyleSheet("color: #202020;");
    barLayout->addWidget(statusTextField_);
    centralLayout->addWidget(bottomBar);
    // The browser writes into the same label that updateStatusBar fills for locked folders.
    browser_->setStatusTextField(statusTextField_);
    setCentralWidget(central);
}

void QVMainWindowController::buildToolbar() {
    QToolBar* bar = addToolBar("Toolbar");
    bar->setObjectName("toolbar");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setIconSize(QSize(24, 24));
    // Button texts are used as given, while tool tips are looked up in the string table. Each
    // returned action is kept in toolbar_ for validateToolbarItems.
    auto make = [&](QStyle::StandardPixmap icon, const char* text, const char* tip,
                    std::function<void()> f, const char* what) {
        QAction* a = bar->addAction(app::deferredStandardIcon(icon), text);
        a->setToolTip(QString::fromStdString(localizedString(tip)));
        connect(a, &QAction::triggered, this, guarded(what, std::move(f)));
        return a;
    };
    toolbar_.open = make(
        QStyle::SP_DialogOpenButton, "Open", "Open encrypted folder", [this] { openVolume(); },
        "MWC > open");
    toolbar_.create = make(
        QStyle::SP_FileDialogNewFolder, "Create", "Create new encrypted folder",
        [this] { showNewCryptFolderSheet(); }, "MWC > create");
    bar->addSeparator();
    toolbar_.addFolder = make(
        QStyle::SP_FileDialogNewFolder, "New Folder", "Add new folder",
        [this] { createNewFolder(); }, "MWC > new folder");
    toolbar_.deleteItems = make(
        QStyle::SP_TrashIcon, "Delete", "Delete selected item", [this] { deleteSelectedItems(); },
        "MWC > delete");
    // The expanding spacer pushes Info and Eject to the far end of the bar.
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    toolbar_.info = make(
        QStyle::SP_MessageBoxInformation, "Info", "Get info for ecnrypted folder",
        [this] { showInfoPanel(); }, "MWC > info");
    toolbar_.eject = make(
        QStyle::SP_ArrowUp, "Eject", "Close encrypted folder", [this] { ejectSelectedVolume(); },
        "MWC > eject");
}

void QVMainWindowController::buildMenus() {
    // Without an app delegate these items stay in the menu but do nothing.
    QVAppDelegate* d = c_.appDelegate;
    tessaroMenu_ = menuBar()->addMenu("&Tessaro");
    tessaroMenu_->setObjectName("tessaroMenu");
    tessaroMenu_->addAction("About Tessaro", guarded("Menu > about", [d] {
                                if (d) d->showAboutBox();
                            }));
    tessaroMenu_->addAction("Show Tour", guarded("Menu > tour", [d] {
                                if (d) d->showTour();
                            }));
    tessaroMenu_->addSeparator();
    quitAction_ = tessaroMenu_->addAction("Quit Tessaro", guarded("Menu > quit", [d] {
                                              if (d) d->quitIfNoHelper();
                                          }));
    // childEvent also adds this action to every dialog of the window, so the shortcut keeps
    // working while a sheet is active.
    quitAction_->setShortcut(QKeySequence::Quit);
    // The updater's item goes third into the application menu.
    tessaroMenu_->insertAction(tessaroMenu_->actions().value(2),
                               updateController_->updateMenuItem());
    // Now About, Tour, Update, separator, Quit: value(3) is again the separator, so the FUSE item
    // follows the update item.
    if (d && d->installFuseMenuItem())
        tessaroMenu_->insertAction(tessaroMenu_->actions().value(3), d->installFuseMenuItem());

    fileMenu_ = menuBar()->addMenu("&File");
    fileMenu_->setObjectName("fileMenu");
    menu_.create = fileMenu_->addAction(
        "New Encrypted Folder…", guarded("Menu > create", [this] { showNewCryptFolderSheet(); }));
    menu_.create->setShortcut(QKeySequence("Ctrl+Shift+N"));
    menu_.open = fileMenu_->addAction("Open Encrypted Folder…",
                                      guarded("Menu > open", [this] { openVolume(); }));
    menu_.open->setShortcut(QKeySequence::Open);
    fileMenu_->addSeparator();
    menu_.addFolder = fileMenu_->addAction(
        "New Folder", guarded("Menu > new folder", [this] { createNewFolder(); }));
    menu_.addFolder->setShortcut(QKeySequence::New);
    menu_.deleteItems =
        fileMenu_->addAction("Delete", guarded("Menu > delete", [this] { deleteSelectedItems(); }));
    fileMenu_->addSeparator();
    menu_.info =
        fileMenu_->addAction("Get Info", guarded("Menu > info", [this] { showInfoPanel(); }));
    menu_.info->setShortcut(QKeySequence("Ctrl+I"));
    menu_.eject = fileMenu_->addAction("Close Encrypted Folder",
                                       guarded("Menu > eject", [this] { ejectSelectedVolume(); }));
    menu_.eject->setShortcut(QKeySequence("Ctrl+E"));
    // A known-folders submenu appears only when the delegate supplies one.
    if (d && d->knownFoldersMenu()) {
        fileMenu_->addSeparator();
        fileMenu_->addMenu(d->knownFoldersMenu());
    }
    // Rechecked as the menu opens, so a shortcut or click never sees a state up to 500 ms old.
    connect(fileMenu_, &QMenu::aboutToShow, this,
            guarded("MWC > menu", [this] { validateMenuItems(); }));
}

void QVMainWindowController::buildContextActions() {
    auto make = [&](const char* text, std::function<void()> f, const char* what) {
        // Parented to the window, so the actions live as long as it does and are shared with the
        // browser's menu.
        auto* a = new QAction(QString::fromUtf8(text), this);
        connect(a, &QAction::triggered, this, guarded(what, std::move(f)));
        return a;
    };
    context_.rename = make(
        "Rename", [this] { browser_->editSelectedItem(); }, "Context > rename");
    context_.deleteItems = make(
        "Delete", [this] { deleteSelectedItems(); }, "Context > delete");
    // The Delete key in the browser asks as the Delete command does; the
    // rule is asked at the key, not at the last revalidation.
    auto* deleteKey = new QShortcut(QKeySequence::Delete, browser_->view(), nullptr, nullptr,
                                    Qt::WidgetWithChildrenShortcut);
    connect(deleteKey, &QShortcut::activated, this, guarded("Browser > Delete key", [this] {
                if (menuItemEnabled(QVWindowAction::Delete, validationState()))
                    deleteSelectedItems();
            }));
    context_.addFolder = make(
        "New Folder", [this] { createNewFolder(); }, "Context > new folder");
    context_.info = make(
        "Get Info", [this] { showInfoPanel(); }, "Context > info");
    // The browser receives the four actions together with a function that re-enables them from the
    // current state.
    browser_->addContextActions(
        {context_.rename, context_.deleteItems, context_.addFolder, context_.info},
        [this] { validateContextActions(); });
    // Any change the browser reports to the folder's contents updates the totals kept for all
    // tracked folders.
    browser_->setContentsChangedHandler([this] {
        if (c_.appDelegate) c_.appDelegate->recomputeTotalBytesOfAllTrackedFolders();
    });
}

void QVMainWindowController::validateContextActions() {
    const QVValidationState s = validationState();
    // Renaming needs a writable, mounted folder and exactly one selected item. The other three
    // follow the menu rules.
    context_.rename->setEnabled(s.W && s.M && browser_->selectedFiles().size() == 1);
    context_.deleteItems->setEnabled(menuItemEnabled(QVWindowAction::Delete, s));
    context_.addFolder->setEnabled(menuItemEnabled(QVWindowAction::NewFolder, s));
    context_.info->setEnabled(menuItemEnabled(QVWindowAction::Info, s));
}

// ---- showing -----------------------------------------------------------------

void QVMainWindowController::showWindow() {
    // Shown again where it was: a window mapped afresh without a position
    // of its own is placed wherever the window manager places new ones.
    if (!isVisible() && shownBefore_) move(pos());
    show();
    // Raised and activated, so a window behind others or on another desktop comes to the front.
    raise();
    activateWindow();
}

void QVMainWindowController::hideWindow() {
    hide();
}

void QVMainWindowController::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Set on the first show, so showWindow knows from then on that a position exists to restore.
    shownBefore_ = true;
    platform::runGuarded("MWC > show", [this] {
        // Items are checked at once instead of waiting for the first 500 ms tick.
        validateToolbarItems();
        validationTimer_->start();
    });
}

void QVMainWindowController::childEvent(QChildEvent* e) {
    QMainWindow::childEvent(e);
    // Polished: constructed as a dialog by now (not yet when it is added).
    if (e->type() != QEvent::ChildPolished || !quitAction_) return;
    if (auto* sheet = qobject_cast<QDialog*>(e->child())) sheet->addAction(quitAction_);
}

void QVMainWindowController::hideEvent(QHideEvent* e) {
    QMainWindow::hideEvent(e);
    platform::runGuarded("MWC > hide", [this] { validationTimer_->stop(); });
}

void QVMainWindowController::showInfoPanel() {
    // Created on first use and parented to the window.
    if (!infoPanel_) infoPanel_ = new QVInfoPanelController(this);
    // Forced while hidden, so the panel opens showing the current folder.
    refreshInfoPanel(true);
    infoPanel_->showInfoPanel();
}

void QVMainWindowController::refreshInfoPanel(bool evenHidden) {
    // Refreshes are skipped while the panel is closed. showInfoPanel catches up when it opens.
    if (!infoPanel_ || (!evenHidden && !infoPanel_->isVisible())) return;
    infoPanel_->setFileSystem(currentFileSystem_, currentVolumePath_.value_or(""));
}

void QVMainWindowController::showNewCryptFolderSheet() {
    // Made once and reused. Its completion callback opens and unlocks the folder just created.
    if (!newFolderSheet_) {
        newFolderSheet_ = new QVNewFolderSheet(
            defaults_, clock_,
            [this](const std::string& path, const std::string& user, const std::string& password) {
                openCreatedFolder(path, user, password);
            },
            this);
    }
    // A second request while the sheet is up is ignored instead of opening it twice.
    if (newFolderSheet_->isVisible()) return;
    showWindow();
    newFolderSheet_->showSheet(this);
}

// ---- selection ---------------------------------------------------------------

void QVMainWindowController::sourceListDidChangeSelectedItemPath(const std::string& path) {
    // The folder the window has open, or is opening, stays so: a new handle
    // would be locked, and without a remembered password the user would type
    // it again.
    if (!path.empty() && currentVolumePath_ == path && currentFileSystem_ &&
        (currentFileSystem_->isMounted() || unlock_->isUnlocking()))
        return;
    // An empty path means no selection.
    sourceListDidChangeSelectedItemPath(path.empty() ? std::nullopt
                                                     : std::optional<std::string>(path));
}

void QVMainWindowController::sourceListDidChangeSelectedItemPath(
    const std::optional<std::string>& path) {
    LGLogDebug("MWC > sourceListDidChangeSelected");
    // The path is set first, because setCurrentFileSystem reads currentVolumePath_ for the
    // read-only check, the title and the unlock controller.
    setCurrentVolumePath(path);
    if (path) {
        mainTabView_->setCurrentIndex(0);
    } else {
        statusTextField_->clear();
        mainTabView_->setCurrentIndex(1);
    }
}

// Every call makes a new, locked handle, even for the same path. This is why the string overload
// keeps an open or opening folder from coming here.
void QVMainWindowController::setCurrentVolumePath(const std::optional<std::string>& path) {
    currentVolumePath_ = path;
    setCurrentFileSystem(path ? std::make_shared<QVFileSystem>() : nullptr);
}

void QVMainWindowController::setCurrentFileSystem(std::shared_ptr<QVFileSystem> fileSystem) {
    if (currentFileSystem_) {
        // The browser lets go before the unmount, so a running copy can still remove its partial
        // file.
        releaseBrowserHandle();
        if (currentFileSystem_->isMounted()) currentFileSystem_->unmount();
        clearImmutable(currentFileSystem_->volumePath());
        LGLogInfo("MWC > setCurrentFileSystem > did lock folder");
    }
    currentFileSystem_ = std::move(fileSystem);
    // Only the destructor retires the token, and by then widgets may be gone.
    if (!token_.isAlive()) return;  // being destroyed
    // Read-only is assumed false until the background check answers.
    folderReadOnly_ = false;
    if (currentVolumePath_ && currentFileSystem_) {
        // Asked off the main thread: the disk may be slow to answer.
        std::weak_ptr<QVFileSystem> shown = currentFileSystem_;
        platform::runThenCallback(
            platform::globalQueue(platform::QueuePriority::Default), token_,
            [path = *currentVolumePath_] { return folderIsReadOnly(path); },
            [shown](QVMainWindowController& self, bool readOnly) {
                if (shown.lock() != self.currentFileSystem_) return;
                self.folderReadOnly_ = readOnly;
                self.validateToolbarItems();
                self.validateMenuItems();
            });
    }
    // A password typed for the previous folder never carries over, and no try counts as sent.
    passwordTextField_->clear();
    trySent_ = unlockWhenLooked_ = false;
    if (currentFileSystem_) {
        // Busy until the folder's remembered password was tried or its
        // users read.
        usernamePopUp_->clear();
        passwordTitle_->setText(QString::fromStdString(
            QVSourceListController::displayName(currentVolumePath_.value_or(""))));
        // The password page shows at once, before the unlock controller has read users or tried a
        // remembered password.
        folderOrPasswordTabView_->setCurrentIndex(1);
    }
    // The unlock controller gets a path only together with a handle. No selection clears both.
    unlock_->setFolder(currentFileSystem_, currentFileSystem_ ? currentVolumePath_ : std::nullopt);
    LGLogDebug("MWC > setCurrentFile system > done > now setting browser");
    browser_->setFileSystem(currentFileSystem_);
    // Only refreshes an info panel that is showing.
    refreshInfoPanel(false);
    updateStatusBar();
}

// ---- unlocking ---------------------------------------------------------------

void QVMainWindowController::ejectLater() {
    // Runs 200 ms later on the main queue, timed by clock_, and is dropped if the window has gone.
    // It ejects whatever is selected then; showEjectingAlert selects the failed folder first.
    platform::dispatchAfter(
        200ms, platform::mainQueue(), token_.bind([](QVMainWindowController& self) {
            platform::runGuarded("MWC > eject later", [&] { self.sourceList_->ejectSelected(); });
        }),
        clock_);
}

void QVMainWindowController::openEjectingAlert(const platform::Alert& alert) {
    // The folder goes once the user has read why, so that the alert never
    // stands over the next folder's page.
    // One at a time: the unlock road may tell the same reason twice (a
    // keychain answer, then the password page), and a second answer would
    // eject the folder selected after the first.
    if (ejectingAlert_ && ejectingAlert_->isVisible()) return;
    // Any button, or closing the alert, schedules the eject. The returned handle is kept so that
    // the visibility check above can see it.
    ejectingAlert_ = alert.open(
        this, token_.bind([](QVMainWindowController& self, int, bool) { self.ejectLater(); }));
}

// ---- QVUnlockView --------------------------------------------------------------

void QVMainWindowController::setUnlocking(bool running) {
    // A password typed right after choosing the folder lands in the field;
    // one sent is not changed while it is tried. The field keeps the
    // keyboard: taken from a disabled widget it would go to the next one.
    passwordTextField_->setReadOnly(running && trySent_);
    // Focus moves into the password field only from the controls about to be disabled.
    if (running && (usernamePopUp_->hasFocus() || unlockButton_->hasFocus() ||
                    rememberPasswordCheckBox_->hasFocus()))
        passwordTextField_->setFocus(Qt::OtherFocusReason);
    usernamePopUp_->setEnabled(!running);
    unlockButton_->setEnabled(!running);
    // The remember box follows the same rule as in setRememberAvailable: idle and a keyring
    // available.
    rememberPasswordCheckBox_->setEnabled(!running && rememberAvailable_);
}

void QVMainWindowController::showPasswordPage(const std::vector<std::string>& users,
                                              const std::string& currentUser) {
    const std::string path = currentVolumePath_.value_or("");
    usernamePopUp_->clear();
    // Refilled from scratch. addItem on an empty combo box selects the first user, so an unknown
    // currentUser leaves the first one chosen.
    for (const std::string& u : users) usernamePopUp_->addItem(QString::fromStdString(u));
    if (int i = usernamePopUp_->findText(QString::fromStdString(currentUser)); i >= 0)
        usernamePopUp_->setCurrentIndex(i);
    passwordTitle_->setText(QString::fromStdString(QVSourceListController::displayName(path)));
    folderOrPasswordTabView_->setCurrentIndex(1);
    // Focus comes half a second later through token_, so it is dropped if the window is gone by
    // then.
    platform::dispatchAfter(
        500ms, platform::mainQueue(),
        token_.bind([](QVMainWindowController& self) { self.passwordTextField_->setFocus(); }),
        clock_);
}

void QVMainWindowController::setRememberAvailable(bool available) {
    // Unlocking works either way.
    rememberAvailable_ = available;
    // Same rule as setUnlocking: the box stays off while a try runs, even when the keyring is
    // available.
    rememberPasswordCheckBox_->setEnabled(available && !unlock_->isUnlocking());
    rememberPasswordCheckBox_->setToolTip(
        available ? QString()
                  : QString::fromStdString(localizedString("rememberPasswordUnavailable")));
    // The box itself says why it is off: a tool tip is seldom seen.
    rememberPasswordCheckBox_->setText(QString::fromStdString(
        localizedString(available ? "passwordPanelRemember" : "rememberPasswordNoKeyring")));
    // Unchecked, so rememberPassword() answers false whenever no keyring can store it.
    if (!available) rememberPasswordCheckBox_->setChecked(false);
}

bool QVMainWindowController::rememberPassword() const {
    return rememberPasswordCheckBox_->isChecked();
}

std::string QVMainWindowController::typedPassword() const {
    return passwordTextField_->text().toStdString();
}

void QVMainWindowController::showWrongPassword(bool shown) {
    // The text is reset because showUnlockNotice may have left a notice in this label.
    wrongPasswordTextField_->setText(kWrongPasswordText);
    wrongPasswordTextField_->setVisible(shown);
    if (shown) shakeWindow();
}

void QVMainWindowController::showUnlockNotice(const std::string& text) {
    wrongPasswordTextField_->setText(QString::fromStdString(text));
    wrongPasswordTextField_->setVisible(true);
    shakeWindow();
}

void QVMainWindowController::folderDidUnlock() {
    trySent_ = unlockWhenLooked_ = false;
    passwordTextField_->clear();
    // Cleared on the folder's own directory now that it is open, as in the other lock and eject
    // paths.
    clearImmutable(currentVolumePath_);
    folderOrPasswordTabView_->setCurrentIndex(0);
    // focusPage now finds page 0 of both stacks and gives the browser the keyboard.
    focusPage();
    // A size still being summed for the locked folder is stale now.
    ++statusGeneration_;
    statusTextField_->clear();
    browser_->reload();
    refreshInfoPanel(false);
}

void QVMainWindowController::folderStaysLocked() {
    browser_->reload();
    trySent_ = false;
    // A press of Unlock queued during an automatic try runs now. exchange clears the flag first,
    // so a failure of that press cannot queue itself again.
    if (std::exchange(unlockWhenLooked_, false)) unlockVolume();
}

void QVMainWindowController::showEjectingAlert(const std::string& title, const std::string& text) {
    if (currentVolumePath_) sourceList_->setSelectedItemPath(*currentVolumePath_);
    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = text;
    alert.buttons = {localizedString("Eject")};
    openEjectingAlert(alert);
}

void QVMainWindowController::unlockVolume() {
    if (!currentFileSystem_) return;
    if (unlock_->isUnlocking()) {
        // A press during a try the controller started itself (trySent_ false) is queued for
        // folderStaysLocked. A press during the user's own sent try is dropped.
        unlockWhenLooked_ = !trySent_;
        return;
    }
    const std::string typed = passwordTextField_->text().toStdString();
    std::optional<std::string> user;
    // With no users in the popup, no user name is sent.
    if (usernamePopUp_->currentIndex() >= 0) user = usernamePopUp_->currentText().toStdString();
    // Set before submit, so setUnlocking, if called from inside submit, already makes the field
    // read-only.
    trySent_ = true;
    unlock_->submit(typed, user);
    passwordTextField_->clear();
}

void QVMainWindowController::shakeWindow() {
    if (!isVisible()) return;
    const QPoint origin = pos();
    // 2 % of the width, at least 1 px: a 900 px window moves 18 px each way.
    const int dx = std::max(1, static_cast<int>(width() * 0.02));
    auto* a = new QPropertyAnimation(this, "pos", this);
    a->setDuration(500);
    a->setKeyValueAt(0, origin);
    for (int i = 0; i < 4; ++i) {
        // Keys at 1/9 to 8/9 alternate left and right four times. 0 and 1 hold the start, so the
        // window ends where it began after 500 ms.
        a->setKeyValueAt((2 * i + 1) / 9.0, origin - QPoint(dx, 0));
        a->setKeyValueAt((2 * i + 2) / 9.0, origin + QPoint(dx, 0));
    }
    a->setKeyValueAt(1, origin);
    // The animation deletes itself when done, so repeated shakes leave nothing behind.
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// A copy that runs on the handle ends, its partial file removed, while the
// folder can still be written: after the unmount it could not.
void QVMainWindowController::releaseBrowserHandle() {
    // Only a mounted folder has a browser handle to release. Otherwise the browser keeps its
    // locked one.
    if (browser_ && currentFileSystem_ && currentFileSystem_->isMounted())
        browser_->setFileSystem(nullptr);
}

void QVMainWindowController::stopCopying() {
    if (!currentFileSystem_ || !currentFileSystem_->isMounted()) return;
    releaseBrowserHandle();
    // Releasing ends the copy, and handing back the same mounted handle leaves the browser on the
    // open folder.
    browser_->setFileSystem(currentFileSystem_);
}

bool QVMainWindowController::isCopying() const {
    return browser_ && browser_->isCopying();
}

void QVMainWindowController::lockCurrentFolder() {
    if (!currentFileSystem_ || !currentFileSystem_->isMounted()) return;
    // Order matters: browser released, then unmount, then the flag cleared, matching
    // setCurrentFileSystem.
    releaseBrowserHandle();
    currentFileSystem_->unmount();
    clearImmutable(currentVolumePath_);
    LGLogInfo("MWC > lockCurrentFolder > did lock folder");
    // The browser is given the now-locked handle back, not null, so it shows the locked state of
    // the same folder.
    browser_->setFileSystem(currentFileSystem_);
    refreshInfoPanel(false);
    // The unlock controller is told last, after the handle is unmounted.
    unlock_->folderWasLocked();
    updateStatusBar();
}

// ---- sidebar -----------------------------------------------------------------

void QVMainWindowController::sourceListDidAddNewItemWithPath(const std::string& path) {
    // From two folders on, the sidebar drop area is hidden. Nothing here shows it again.
    if (sourceList_->itemsPaths().size() >= 2 && !sidebarDropView_->isHidden()) {
        LGLogDebug("MWC > sourceListDidChange > hide drop image");
        sidebarDropView_->hide();
    }
    clearImmutable(currentVolumePath_);
    // The file manager shows the folder as a locked one, as after "Open
    // Encrypted Folder…". The database's hidden flag has no meaning here:
    // every layer hides the database already.
    app::markFolderLocked(path, c_.markFolderLocked);
}

bool QVMainWindowController::sourceListShallEjectItemWithPath(const std::string& path) {
    // Its decrypted volume goes first. One in use stays mounted (the mount
    // controller says so and asks to eject again): the row stays too, so
    // that the folder can be ejected again from here, and nothing is locked.
    if (statusMenu_ && !statusMenu_->ejectVolumeOfFolder(path)) {
        LGLogInfo("MWC > sourceListShallEjectItem > volume busy > row stays");
        return false;
    }
    // Only the folder open in this window is unmounted. Any other ejected folder just has its flag
    // cleared.
    if (currentFileSystem_ && currentFileSystem_->volumePath() == path &&
        currentFileSystem_->isMounted()) {
        releaseBrowserHandle();
        currentFileSystem_->unmount();
    }
    clearImmutable(path);
    LGLogInfo("MWC > shourceListShallEjectItem > did lock folder");
    // True lets the source list remove the row.
    return true;
}

bool QVMainWindowController::sourceListDidReceiveFolders(const std::vector<std::string>& paths) {
    addVolumes(paths);
    return true;
}

void QVMainWindowController::sourceListDidResignKeyboard() {
    focusPage();
}

void QVMainWindowController::focusPage() {
    // The empty page leaves focus on the splitter. A folder page focuses the password field or the
    // browser, whichever is showing.
    QWidget* page = splitView_;
    if (mainTabView_->currentIndex() == 0)
        page =
            folderOrPasswordTabView_->currentIndex() == 1 ? passwordTextField_ : browser_->view();
    page->setFocus(Qt::OtherFocusReason);
}

void QVMainWindowController::ejectSelectedVolume() {
    sourceList_->ejectSelected();
}

void QVMainWindowController::showSelectedPage() {
    // Page 1, the drop page, shows when no row is selected.
    mainTabView_->setCurrentIndex(sourceList_->selectedItemPath() ? 0 : 1);
}

void QVMainWindowController::addVolumes(const std::vector<std::string>& paths) {
    addVolumes(paths, false);
}

void QVMainWindowController::showVolumes(const std::vector<std::string>& paths) {
    addVolumes(paths, true);
}

void QVMainWindowController::addVolumes(const std::vector<std::string>& paths, bool selectFirst) {
    app::offerFolderExtension(
        paths, defaults_, this,
        token_.bind([selectFirst](QVMainWindowController& w, std::vector<std::string> chosen) {
            for (const std::string& p : chosen) w.sourceList_->addItemWithPath(p);
            // The folder may have been renamed to take the extension.
            if (selectFirst && !chosen.empty()) w.sourceList_->setSelectedItemPath(chosen.front());
            // The page follows whatever is selected afterwards, which may be unchanged when
            // selectFirst is false.
            w.showSelectedPage();
        }));
}

void QVMainWindowController::dropViewReceivedFiles(const std::vector<std::string>& paths) {
    addVolumes(paths);
    LGLogDebug("MWC > dropViewReceivedFiles > end");
}

void QVMainWindowController::openVolume() {
    platform::FilePanel panel;
    panel.allowsMultipleSelection = true;
    panel.canChooseFiles = true;
    panel.canChooseDirectories = true;
    // Directories can be chosen as well. Each pick is checked below, whatever its extension.
    panel.allowedFileTypes = {"zel"};
    panel.open(this, token_.bind([](QVMainWindowController& self, int result,
                                    std::vector<std::string> chosen) {
        if (result != platform::FilePanel::kOK) return;
        std::vector<std::string> folders;
        bool others = false;
        for (const std::string& p : chosen) {
            // Chosen items are split: encrypted folders are added, and any others cause one alert,
            // however many there are.
            if (QVAppDelegate::fileIsEncryptedFolder(p))
                folders.push_back(p);
            else
                others = true;
        }
        if (!folders.empty()) self.addVolumes(folders);
        if (others) {
            platform::Alert alert;
            alert.messageText = localizedString("alertOpenFolderNotMOXTitle");
            alert.informativeText = localizedString("alertOpenFolderNotMOXMessage");
            alert.buttons = {localizedString("OK")};
            alert.open(&self);
        }
    }));
}

// ---- items in the folder -----------------------------------------------------

std::string QVMainWindowController::deleteConfirmationText(const std::vector<std::string>& paths) {
    auto name = [](const std::string& path) { return std::string(platform::lastComponent(path)); };
    // One item uses the message that names it alone.
    if (paths.size() == 1)
        return platform::formatText(localizedString("reallyDeleteItemMsg"), {name(paths.front())});
    std::string names;
    // Names are quoted and joined with ", ", up to kNamedInDeleteConfirmation of them. With a
    // limit of 3 and five items the list reads "a", "b", "c", …, and the count 5 goes into the
    // message.
    for (size_t i = 0; i < paths.size() && i < kNamedInDeleteConfirmation; ++i)
        names += (i ? ", \"" : "\"") + name(paths[i]) + "\"";
    if (paths.size() > kNamedInDeleteConfirmation) names += ", …";
    return platform::formatText(localizedString("reallyDeleteMsg"),
                                {std::to_string(paths.size()), names});
}

void QVMainWindowController::deleteSelectedItems() {
    const std::vector<std::string> selected = browser_->selectedFiles();
    if (selected.empty()) return;
    platform::Alert alert;
    alert.messageText = localizedString("reallyDelete");
    // What goes is named: a selection the user did not expect shows here.
    alert.informativeText = deleteConfirmationText(selected);
    // Cancel is first and takes Escape, so the first-button response returns without deleting.
    alert.buttons = {localizedString("Cancel"), localizedString("Delete")};
    alert.escapeButton = 0;
    // Weak, so an open alert keeps no handle alive. A lock or a change of folder in the meantime
    // makes the answer do nothing.
    std::weak_ptr<QVFileSystem> handle = currentFileSystem_;
    alert.open(this,
               token_.bind([handle, selected](QVMainWindowController& self, int response, bool) {
                   auto fs = handle.lock();
                   if (response == platform::Alert::kFirstButton) return;
                   // The folder may have been locked or changed while the alert was up.
                   if (!fs || fs != self.currentFileSystem_ || !fs->isMounted()) return;
                   // The paths are the selection taken when the alert opened, not what is selected
                   // when it is answered.
                   for (const std::string& p : selected) fs->removeItemAtPath(p);
                   if (self.c_.appDelegate)
                       self.c_.appDelegate->recomputeTotalBytesOfAllTrackedFolders();
                   self.browser_->reload();
               }));
}

void QVMainWindowController::createNewFolder() {
    if (!currentFileSystem_ || !currentFileSystem_->isMounted()) return;
    QVFileSystem& fs = *currentFileSystem_;
    // newFolderPath picks a name in the browser's current directory that the folder's file system
    // does not already have.
    const std::string path =
        newFolderPath(browser_->currentDirectory(), localizedString("newFolderName"),
                      [&fs](const std::string& p) { return fs.fileExistsAtPath(p); });
    fs.createDirectoryAtPath(path);
    browser_->reload();
    // Renaming starts only if the browser can select the new item.
    if (browser_->selectItemWithPath(path)) browser_->editSelectedItem();
}

// ---- validation and status ---------------------------------------------------

QVValidationState QVMainWindowController::validationState() const {
    QVValidationState s;
    // Writable needs a handle, a non-NTFS volume and a folder not found read-only.
    s.W = currentFileSystem_ && !currentFileSystem_->isNTFSVolume() && !folderReadOnly_;
    s.M = currentFileSystem_ && currentFileSystem_->isMounted();
    s.S = !browser_->selectedFiles().empty();
    // P is false while the new-folder sheet is up.
    s.P = !(newFolderSheet_ && newFolderSheet_->isVisible());
    s.F = sourceList_->selectedItemPath().has_value();
    return s;
}

void QVMainWindowController::validateToolbarItems() {
    const QVValidationState s = validationState();
    toolbar_.deleteItems->setEnabled(toolbarItemEnabled(QVWindowAction::Delete, s));
    toolbar_.addFolder->setEnabled(toolbarItemEnabled(QVWindowAction::NewFolder, s));
    // Disabled for a read-only disk: the tip says so.
    toolbar_.addFolder->setToolTip(QString::fromStdString(
        localizedString(folderReadOnly_ ? "readOnlyFolderNote" : "Add new folder")));
    toolbar_.eject->setEnabled(toolbarItemEnabled(QVWindowAction::Eject, s));
    toolbar_.info->setEnabled(toolbarItemEnabled(QVWindowAction::Info, s));
}

void QVMainWindowController::validateMenuItems() {
    const QVValidationState s = validationState();
    menu_.deleteItems->setEnabled(menuItemEnabled(QVWindowAction::Delete, s));
    menu_.addFolder->setEnabled(menuItemEnabled(QVWindowAction::NewFolder, s));
    menu_.eject->setEnabled(menuItemEnabled(QVWindowAction::Eject, s));
    menu_.info->setEnabled(menuItemEnabled(QVWindowAction::Info, s));
}

void QVMainWindowController::updateStatusBar() {
    // An open folder's status line belongs to the browser and is left alone.
    if (currentFileSystem_ && currentFileSystem_->isMounted()) return;
    // Bumped before any early return, so a size still being summed for an earlier call is dropped
    // even when the bar is cleared.
    const uint64_t generation = ++statusGeneration_;
    if (!currentVolumePath_) {
        statusTextField_->clear();
        return;
    }
    const std::string path = *currentVolumePath_;
    // A folder open as a volume is not locked, and one that is gone is not
    // anything.
    statusShowsVolume_ = statusMenu_ && statusMenu_->mountPathOfFolder(path).has_value();
    const char* format =
        statusShowsVolume_ ? "statusMountedFolderFormat" : "statusLockedFolderFormat";
    // The disk is walked on the background queue. Only the formatted text comes back, through
    // token_, to the main thread.
    platform::runThenCallback(
        platform::globalQueue(platform::QueuePriority::Background), token_,
        [path, format] {
            // The name shown is the stem: "Photos.zel" gives "Photos".
            std::string name = std::filesystem::path(platform::lastComponent(path)).stem().string();
            struct stat st {};
            // A path that is gone, or that is not a directory, is reported as missing instead of
            // having its size summed.
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return platform::formatText(localizedString("statusMissingFolderFormat"), {name});
            return platform::formatText(
                localizedString(format),
                {name, QVAppDelegate::siUnitStringForBytes(visibleBytesBelow(path))});
        },
        [generation](QVMainWindowController& self, std::string text) {
            // A result for an earlier selection is stale.
            if (self.statusGeneration_ != generation) return;
            self.statusTextField_->setText(QString::fromStdString(text));
        });
}

void QVMainWindowController::openCreatedFolder(const std::string& path, const std::string& userName,
                                               const std::string& password) {
    // The created folder is listed and selected, and its page is shown before the unlock starts.
    sourceList_->addItemWithPath(path);
    sourceList_->setSelectedItemPath(path);
    mainTabView_->setCurrentIndex(0);
    // Marked as a sent try, so the field stays read-only and a press of Unlock during it is not
    // queued.
    trySent_ = true;
    unlock_->unlockWithPassword(password, userName);
}
