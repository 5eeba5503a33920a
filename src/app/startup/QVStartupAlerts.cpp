/*
 * Qt views for the start-up logic. QVFuseInstallSheet turns the FUSE installer's requests into
 * platform alerts and an install dialog whose buttons call back into the installer.
 * QVMoveToApplicationsAlerts shows the move offer and its failure notice, and relaunchApplication
 * restarts the program. Alert answers arrive later, through the callbacks given, with the clicked
 * button index turned into a bool. The dialog is built on the first showInstallSheet call and
 * reused after that. Its buttons read installer_ at click time and do nothing while it is null.
 */
#include "app/startup/QVStartupAlerts.h"

#include <unistd.h>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/mainwindow/QVMainWindowInterface.h"
#include "platform/core/Process.h"
#include "platform/gui/Alert.h"
#include "platform/gui/Application.h"
#include "platform/gui/StringTable.h"

namespace {

// Fixed pixel width of the status and hint labels. showInstallSheet works out each label's height
// from this width.
constexpr int kTextWidth = 420;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Each button action runs through platform::runGuarded, labelled with `what`. The closure keeps
// only the `what` pointer, so it must point at a string that outlives the closure, such as a
// literal.
std::function<void()> guarded(const char* what, std::function<void()> f) {
    return [what, f = std::move(f)] { platform::runGuarded(what, f); };
}

}  // namespace

QVFuseInstallSheet::QVFuseInstallSheet(std::function<QWidget*()> window)
    : window_(std::move(window)) {}

QVFuseInstallSheet::~QVFuseInstallSheet() {
    // The labels, progress bar and buttons are children of the dialog, so they go with it.
    delete sheet_;
}

void QVFuseInstallSheet::showOutdatedAlert(const std::string& title, const std::string& message,
                                           const std::string& updateButton,
                                           const std::string& laterButton,
                                           std::function<void(bool update)> answer) {
    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {updateButton, laterButton};
    // Escape answers as the "later" button, index 1.
    alert.escapeButton = 1;
    alert.style = platform::Alert::Style::Warning;
    alert.open(window_ ? window_() : nullptr, [answer = std::move(answer)](int response, bool) {
        // Only the first button means update; any other response, Escape included, gives false.
        if (answer) answer(response == platform::Alert::kFirstButton);
    });
}

void QVFuseInstallSheet::makeSheet() {
    // window_ is asked only here, when the sheet is first built. A null result leaves the dialog
    // without a parent, and the next line makes it application-modal.
    sheet_ = new QDialog(window_ ? window_() : nullptr);
    sheet_->setObjectName("waitingForInstallPanel");
    sheet_->setWindowModality(sheet_->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(sheet_);
    status_ = new QLabel(sheet_);
    progress_ = new QProgressBar(sheet_);
    hint_ = new QLabel(sheet_);
    // Wide enough for the longest hint on a few lines; each text takes the
    // height it needs at that width (showInstallSheet).
    for (QLabel* l : {status_, hint_}) {
        l->setWordWrap(true);
        l->setFixedWidth(kTextWidth);
    }
    layout->addWidget(status_);
    layout->addWidget(progress_);
    layout->addWidget(hint_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(qs(platform::localizedString("Cancel")), sheet_);
    retry_ = new QPushButton(qs(platform::localizedString("installRetry")), sheet_);
    ok_ = new QPushButton(qs(platform::localizedString("OK")), sheet_);
    for (auto* b : {cancel_, retry_, ok_}) {
        // No button becomes the default on focus, so Return presses none of them by accident.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    // Turns an installer member function into a guarded slot. installer_ is read when the button
    // is clicked, so setInstaller may be called after makeSheet.
    auto act = [this](void (QVFuseInstaller::*action)()) {
        return guarded("QVFuseInstallSheet > button", [this, action] {
            if (installer_) (installer_->*action)();
        });
    };
    // With sheet_ as the context object, these connections end when the dialog is destroyed.
    QObject::connect(cancel_, &QPushButton::clicked, sheet_,
                     act(&QVFuseInstaller::cancelInstallSheet));
    QObject::connect(retry_, &QPushButton::clicked, sheet_, act(&QVFuseInstaller::installFuse));
    QObject::connect(ok_, &QPushButton::clicked, sheet_, act(&QVFuseInstaller::closeInstallSheet));
    // Escape or the window's close button: as Cancel.
    QObject::connect(sheet_, &QDialog::rejected, sheet_, act(&QVFuseInstaller::cancelInstallSheet));
}

void QVFuseInstallSheet::showInstallSheet(const QVFuseInstallSheetState& state) {
    // Lazy build: the first state update creates the dialog; later updates reuse it.
    if (!sheet_) makeSheet();
    if (state.progressIndeterminate) {
        progress_->setRange(0, 0);  // Qt animates a busy bar by itself
    } else {
        progress_->setRange(0, 100);
        // A progress of 42.7 shows as 42 after the truncating cast.
        progress_->setValue(static_cast<int>(state.progress));
    }
    status_->setText(qs(state.status));
    hint_->setText(qs(state.hint));
    // With word wrap on, heightForWidth gives the wrapped text's height at kTextWidth. Using it as
    // the minimum height stops the layout from clipping a long text. adjustSize below then resizes
    // the dialog to the new contents.
    for (QLabel* l : {status_, hint_}) l->setMinimumHeight(l->heightForWidth(kTextWidth));
    hint_->setHidden(!state.hintVisible);
    cancel_->setHidden(!state.cancelVisible);
    ok_->setHidden(!state.okVisible);
    retry_->setHidden(!state.retryVisible);
    sheet_->adjustSize();
    // open() runs only while the dialog is hidden, so repeated state updates don't reopen it.
    if (!sheet_->isVisible()) sheet_->open();
}

void QVFuseInstallSheet::endInstallSheet() {
    // Does nothing if the sheet was never built or is already hidden. The dialog is kept for the
    // next showInstallSheet.
    if (sheet_ && sheet_->isVisible()) sheet_->hide();
}

void QVFuseInstallSheet::askToRelaunch(const std::string& title, const std::string& message,
                                       const std::string& cancelButton,
                                       const std::string& confirmButton,
                                       std::function<void(bool relaunch)> answer) {
    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    // Return and Escape both keep the volumes: the restart is clicked.
    alert.buttons = {cancelButton, confirmButton};
    // Escape maps to the first, keep-volumes button.
    alert.escapeButton = 0;
    alert.open(window_ ? window_() : nullptr, [answer = std::move(answer)](int response, bool) {
        // Relaunch only on the second button; Return and Escape both give false.
        if (answer) answer(response == platform::Alert::kSecondButton);
    });
}

void QVMoveToApplicationsAlerts::showMoveOffer(
    const std::string& message, const std::string& information, const std::string& moveButton,
    const std::string& dontMoveButton, std::function<void(bool move, bool suppress)> answer) {
    platform::Alert alert;
    alert.messageText = message;
    alert.informativeText = information;
    alert.buttons = {moveButton, dontMoveButton};
    alert.escapeButton = 1;
    // The suppression checkbox state reaches the callback whatever button was pressed.
    alert.showsSuppressionButton = true;
    alert.open(nullptr, [answer = std::move(answer)](int response, bool suppressed) {
        if (answer) answer(response == platform::Alert::kFirstButton, suppressed);
    });
}

void QVMoveToApplicationsAlerts::showMoveFailure(const std::string& message) {
    platform::Alert alert;
    alert.messageText = message;
    alert.style = platform::Alert::Style::Critical;
    // No callback: the reply is not used.
    alert.open(nullptr);
}

void relaunchApplication(QVMainWindowInterface* mainWindow) {
    // If the path is empty, no new instance starts, but the folder is still locked and the
    // application still quits.
    const std::string program = platform::applicationPath();
    // The new instance must not find this one still running: it would hand
    // its start over to us and end.
    if (!program.empty())
        platform::runProcess(
            {"/bin/sh", "-c", QVMoveToApplications::relaunchScript(getpid(), program)});
    // The folder is locked before terminate is asked for.
    if (mainWindow) mainWindow->lockCurrentFolder();
    if (auto* app = platform::Application::shared()) app->terminate();
}
