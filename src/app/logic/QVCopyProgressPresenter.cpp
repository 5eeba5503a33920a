/*
 * Drives the progress sheet for one import or export run at a time. importFiles and exportFiles
 * start a run through a QVImportExportController that is made on first use, and the controller's
 * delegate callbacks then feed the view. beginProgress resets the timing state and arms a one-shot
 * timer that shows the sheet only after kSheetDelay; endProgress cancels that timer and hides the
 * sheet. Progress callbacks update the view at most once per kUpdateInterval. The remaining time
 * comes from a rate base that every question resets, so time spent answering an alert does not
 * count. The rate base sits behind a shared_ptr, so an alert answer that arrives late holds only a
 * weak reference to it.
 */
#include "app/logic/QVCopyProgressPresenter.h"

#include <utility>

#include "FileSystem/QVFileSystem.h"
#include "app/logic/QVUnitStrings.h"
#include "folder/FolderPaths.h"
#include "platform/core/PathPieces.h"
#include "platform/gui/StringTable.h"

using platform::formatText;
using platform::localizedString;

namespace {

// Turns an alert response into a 0-based button position: the first button gives 0, the second 1.
// Any other response falls outside that range, and the callers check the range themselves.
int buttonIndex(int response) {
    return response - platform::Alert::kFirstButton;
}

}  // namespace

QVCopyProgressPresenter::QVCopyProgressPresenter(QVCopyProgressView& view, platform::Clock& clock,
                                                 platform::DispatchQueuePtr queue)
    : view_(view), clock_(clock), queue_(std::move(queue)) {}

// Cancelling the timer keeps its handler, which captures this, from firing after destruction.
// Clearing the delegate stops callbacks from a controller that other holders of the shared_ptr may
// keep alive.
QVCopyProgressPresenter::~QVCopyProgressPresenter() {
    if (sheetTimer_) sheetTimer_->cancel();
    if (importExporter_) importExporter_->setDelegate(nullptr);
}

void QVCopyProgressPresenter::setFileSystem(std::shared_ptr<QVFileSystem> fileSystem) {
    fs_ = std::move(fileSystem);
    // A controller that is made later picks up fs_ in importExporter instead.
    if (importExporter_) importExporter_->setFileSystem(fs_);
}

std::shared_ptr<QVImportExportController> QVCopyProgressPresenter::importExporter() {
    if (!importExporter_) {
        // The controller is made with the fs_, queue and clock current at this first call.
        importExporter_ = QVImportExportController::create(fs_, queue_, clock_);
        importExporter_->setDelegate(this);
    }
    return importExporter_;
}

bool QVCopyProgressPresenter::importFiles(const std::vector<std::string>& paths,
                                          const std::string& targetDir) {
    auto copier = importExporter();
    // During a run, the call goes straight to the controller. It touches neither the sheet nor
    // lastImportTargetPath_, so the running copy's state stays as it is.
    if (copier->isRunning()) return copier->importFiles(paths, targetDir);  // says why not
    // The destination's name, or the encrypted folder's own at its root.
    std::string name(platform::lastComponent(FolderPaths::relative(targetDir).value_or(targetDir)));
    // An empty name, as for the root target "", falls back to the last component of the volume
    // path, when a file system with one is set.
    if (name.empty() && fs_ && fs_->volumePath())
        name = platform::lastComponent(*fs_->volumePath());
    lastImportTargetPath_ = targetDir;
    // The timer is armed before the controller starts. A start that fails is undone by endProgress
    // just below, which cancels the timer before it can fire.
    beginProgress(paths.size(), name);
    if (copier->importFiles(paths, targetDir)) return true;
    endProgress();
    return false;
}

bool QVCopyProgressPresenter::exportFiles(const std::vector<QVFile::Ptr>& items,
                                          const std::string& destinationDir,
                                          std::function<void(bool)> finished) {
    auto copier = importExporter();
    // In this case `finished` is not stored, so it never hears about this call.
    if (copier->isRunning()) return copier->exportFiles(items, destinationDir);
    beginProgress(items.size(), std::string(platform::lastComponent(destinationDir)));
    // Stored only for a run this call starts. It is cleared again on a failed start, so the end of
    // a later run cannot call it.
    exportFinished_ = std::move(finished);
    if (copier->exportFiles(items, destinationDir)) return true;
    exportFinished_ = nullptr;
    endProgress();
    return false;
}

void QVCopyProgressPresenter::stopCopying() {
    // Recorded so that the end of an export tells its callback the user stopped it. beginProgress
    // clears it for the next run.
    stopAsked_ = true;
    view_.setTimeText(localizedString("copyProgressTimeStopping"));
    if (importExporter_) importExporter_->stop();
}

void QVCopyProgressPresenter::beginProgress(size_t count, const std::string& destinationName) {
    copyStartTime_ = clock_.now();
    // Clearing the last update time keeps the previous run's update time from holding back the
    // first progress callback.
    lastUpdateTime_ = {};
    stopAsked_ = false;
    // Each run measures its rate from its own first bytes.
    rateBase_->reset();
    view_.setProgress(0);
    view_.setTimeText("");
    destinationName_ = destinationName;
    describe(static_cast<int64_t>(count));
    // A timer left over from an earlier run is cancelled, so it cannot show the sheet early for
    // this run.
    if (sheetTimer_) sheetTimer_->cancel();
    sheetTimer_ = platform::DispatchTimer::create(queue_, clock_);
    // If the run ends within kSheetDelay, endProgress cancels the timer and the sheet never opens.
    sheetTimer_->setHandler([this] { view_.showProgressSheet(); });
    sheetTimer_->scheduleAfter(kSheetDelay);
}

void QVCopyProgressPresenter::describe(int64_t count) {
    std::string format = localizedString("copyProgressInfoFormat");
    // For exactly one item, the singular key is looked up, with the plural format passed along as
    // the lookup's default.
    if (count == 1)
        format = localizedString("copyProgressInfoOneFormat", platform::kMainStringTable, format);
    // The arguments are the count, then the destination name, for example "3" and "Photos".
    view_.setDescriptionText(formatText(format, {std::to_string(count), destinationName_}));
}

// Replaces the count given at the start with the count the controller reports; the stored
// destination name stays.
void QVCopyProgressPresenter::importExporterWillCopyItems(int64_t count) {
    describe(count);
}

void QVCopyProgressPresenter::endProgress() {
    if (sheetTimer_) sheetTimer_->cancel();
    sheetTimer_.reset();
    view_.hideProgressSheet();
}

void QVCopyProgressPresenter::importExporterProcessed(int64_t done, int64_t total) {
    const auto now = clock_.now();
    // The rate is measured from the first bytes after the start or after
    // the last question: time spent waiting for an answer copies nothing.
    auto& base = *rateBase_;
    // The first callback after a reset pins the base. For example, a reset followed by a callback
    // at 40 MB and t=10 s gives the base (10 s, 40 MB).
    if (!base) base = RateBase{now, done};
    // The base is set before this throttle, so it is never missed while the view changes at most
    // once per interval.
    if (now - lastUpdateTime_ <= kUpdateInterval) return;
    // No elapsed time is passed, because only the percent is read from this result.
    const QVCopyProgress p = copyProgressFor(done, total, 0);
    view_.setProgress(p.percent);
    const std::string doneText = app::siUnitStringForBytes(done);
    const std::string totalText = app::siUnitStringForBytes(total);
    // No time until bytes have moved over a measurable while: the first
    // figure would be a guess.
    const auto measured = now - base->time;
    // For example, with the base at (10 s, 40 MB), a callback at 14 s with 80 MB of 200 MB done
    // gives copyProgressFor 40 MB of 160 MB over 4 s, from which it derives the remaining seconds.
    if (done > base->bytes && measured >= kRateBasis) {
        const QVCopyProgress since =
            copyProgressFor(done - base->bytes, total - base->bytes,
                            std::chrono::duration<double>(measured).count());
        view_.setTimeText(formatText(
            localizedString("copyProgressTimeRemaining"),
            {doneText, totalText, app::progressTimeStringForSeconds(since.remainingSeconds)}));
    } else {
        view_.setTimeText(
            formatText(localizedString("copyProgressBytesFormat"), {doneText, totalText}));
    }
    // Only updates that are shown move this time, so the throttle counts from the last shown text.
    lastUpdateTime_ = now;
}

void QVCopyProgressPresenter::importExporterDidImportFiles() {
    endProgress();
    view_.setProgress(0);
    // The target is copied and cleared before the callback runs. The callback gets the path while
    // lastImportTargetPath() already reads empty, and an import started inside the callback keeps
    // its own target.
    const std::string select = lastImportTargetPath_;
    lastImportTargetPath_.clear();
    if (onImportFinished) onImportFinished(select);
}

void QVCopyProgressPresenter::importExporterDidExportFiles() {
    endProgress();
    // std::exchange clears the member before the call, so the callback fires once and may start
    // another export that stores its own callback.
    if (auto finished = std::exchange(exportFinished_, nullptr)) finished(stopAsked_);
    if (onExportFinished) onExportFinished();
}

platform::Alert QVCopyProgressPresenter::alertFor(const QVImportExportMessage& m) {
    platform::Alert a;
    a.messageText = localizedString(m.titleKey);
    if (!m.messageKey.empty()) {
        // The copy's format keys take one argument at most.
        const std::string format = localizedString(m.messageKey);
        a.informativeText = m.arguments.empty() ? format : formatText(format, {m.arguments[0]});
    }
    // The detail follows the message after a blank line, or stands alone when there is no message.
    if (!m.detail.empty())
        a.informativeText += (a.informativeText.empty() ? "" : "\n\n") + m.detail;
    // The buttons keep the message's order, and the reply handlers read the answer by that
    // position.
    for (const auto& key : m.buttonKeys) a.buttons.push_back(localizedString(key));
    a.escapeButton = 0;  // the default: Stop, Skip or OK
    if (!m.checkBoxKey.empty()) {
        a.showsSuppressionButton = true;
        a.suppressionTitle = localizedString(m.checkBoxKey);
    }
    return a;
}

std::function<void()> QVCopyProgressPresenter::forgetRate() {
    // The answer may come after the presenter went.
    std::weak_ptr<std::optional<RateBase>> base = rateBase_;
    // Holding only a weak_ptr, the closure neither keeps the rate base alive nor touches it once
    // the presenter's shared_ptr is gone.
    return [base] {
        if (auto b = base.lock()) b->reset();
    };
}

void QVCopyProgressPresenter::askConflict(const QVImportExportMessage& question,
                                          ConflictReply reply) {
    // The base is reset now and again on the answer: progress callbacks that arrive while the
    // alert is open could otherwise pin a base that includes the waiting time.
    rateBase_->reset();
    view_.openAlert(
        alertFor(question), [base = forgetRate(), reply](int response, bool applyToAll) {
            base();
            // The buttons are Stop, Skip and Replace in that order; any response outside those
            // three answers Stop.
            static constexpr QVConflictAnswer answers[] = {
                QVConflictAnswer::Stop, QVConflictAnswer::Skip, QVConflictAnswer::Replace};
            const int i = buttonIndex(response);
            reply(i >= 0 && i < 3 ? answers[i] : QVConflictAnswer::Stop, applyToAll);
        });
}

void QVCopyProgressPresenter::askAlias(const QVImportExportMessage& question, AliasReply reply) {
    rateBase_->reset();
    view_.openAlert(alertFor(question), [base = forgetRate(), reply](int response, bool) {
        base();
        // The first button skips; every other response stops.
        reply(buttonIndex(response) == 0 ? QVAliasAnswer::Skip : QVAliasAnswer::Stop);
    });
}

void QVCopyProgressPresenter::showAlert(const QVImportExportMessage& alert, Done done) {
    rateBase_->reset();
    // The response is ignored; done runs after the rate base is forgotten.
    view_.openAlert(alertFor(alert), [base = forgetRate(), done](int, bool) {
        base();
        done();
    });
}
