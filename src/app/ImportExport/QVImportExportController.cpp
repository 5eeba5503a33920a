/*
 * Runs one import or export at a time, driven as a series of steps on a dispatch queue. The public
 * entry points store sources and a target, then the start functions validate them and fill the
 * item queue. beginRun opens the folder's root directory and starts run_. Each stepOnce then moves
 * one chunk of the file in hand, ends the run, or starts the next item. A file that is finished is
 * either put in place under its name or discarded. Long files are pipelined over two buffers
 * through serial reader and writer queues. Progress, counts and alerts go to delegate_, and a
 * change of file system or the controller's destruction aborts the run.
 */
#include "app/ImportExport/QVImportExportController.h"

#include <fcntl.h>
#include <algorithm>
#include <cmath>

#include "FileSystem/QVFileSystem.h"
#include "Logging/LGLogMacros.h"
#include "app/ImportExport/QVImportExportSupport.h"
#include "platform/core/PathPieces.h"

using namespace importexport;
using Message = QVImportExportMessage;

// Negative inputs count as 0. With done 50,000,000, total 200,000,000 and 10 s elapsed, this gives
// 25 % at 5,000,000 B/s, with 150,000,000 bytes left, so 30 s remain. A zero total with some bytes
// done reads 100 %.
QVCopyProgress copyProgressFor(int64_t done, int64_t total, double elapsedSeconds) {
    QVCopyProgress p;
    const double d = std::max<double>(0.0, static_cast<double>(done));
    const double t = std::max<double>(0.0, static_cast<double>(total));
    if (t > 0)
        p.percent = std::clamp(d / t * 100.0, 0.0, 100.0);
    else if (d > 0)
        p.percent = 100.0;
    double rate =
        elapsedSeconds > 0 && std::isfinite(elapsedSeconds) ? std::trunc(d / elapsedSeconds) : 0.0;
    // The negated test also catches NaN. A rate of zero, or no elapsed time, falls back to
    // 5,000,000 bytes per second.
    if (!(rate > 0)) rate = 5'000'000.0;
    const double left = std::max(0.0, t - d);
    // The cap keeps the conversion within int64_t range.
    p.remainingSeconds = static_cast<int64_t>(std::min(std::floor(left / rate), 1e15));
    return p;
}

QVImportExportMessage QVImportExportController::conflictQuestion(const std::string& name) {
    return copyConflictQuestion(name);
}

// ---------------------------------------------------------------- life

std::shared_ptr<QVImportExportController> QVImportExportController::create(
    std::shared_ptr<QVFileSystem> fileSystem, platform::DispatchQueuePtr queue,
    platform::Clock& clock) {
    return std::shared_ptr<QVImportExportController>(
        new QVImportExportController(std::move(fileSystem), std::move(queue), clock));
}

QVImportExportController::QVImportExportController(std::shared_ptr<QVFileSystem> fileSystem,
                                                   platform::DispatchQueuePtr queue,
                                                   platform::Clock& clock)
    : fs_(std::move(fileSystem)),
      queue_(std::move(queue)),
      clock_(clock),
      run_(*this, queue_, clock_, kStepDelay, kStepBudget) {}

QVImportExportController::~QVImportExportController() {
    // delegate_ is cleared first, so the abort below reports no end and shows no alert to an owner
    // that is going away.
    delegate_ = nullptr;
    if (isRunning()) abortRun();
}

void QVImportExportController::setFileSystem(std::shared_ptr<QVFileSystem> fileSystem) {
    // The same handle again after it was locked ends the run as a new one does.
    if (fileSystem == fs_ && (!fs_ || fs_->isMounted())) return;
    if (isRunning()) {
        LGLogInfo("QVImportExport > setFileSystem > stopping the running copy");
        abortRun();
    }
    fs_ = std::move(fileSystem);
}

// ---------------------------------------------------------------- starting

bool QVImportExportController::refuseWhileRunning() {
    if (!isRunning()) return false;
    LGLogWarn("QVImportExport > start > a copy is already running");
    if (delegate_)
        delegate_->showAlert(alert("alertCopyRunningHeading", "alertCopyRunningText"), [] {});
    return true;
}

bool QVImportExportController::touchesFolderRoot(const std::string& realPath) const {
    // True when either path lies within the other. An empty path never matches.
    return !realPath.empty() &&
           (platform::liesWithin(realPath, rootReal_) || platform::liesWithin(rootReal_, realPath));
}

bool QVImportExportController::onOwnVolume(const std::string& realPath) const {
    // The same two-way test as touchesFolderRoot, applied to each mounted volume path collected
    // when the export starts.
    return std::any_of(volumesReal_.begin(), volumesReal_.end(), [&](const std::string& v) {
        return !realPath.empty() &&
               (platform::liesWithin(realPath, v) || platform::liesWithin(v, realPath));
    });
}

bool QVImportExportController::importFiles(const std::vector<std::string>& sourcePaths,
                                           const std::string& targetDir) {
    // The refusal comes before the stores, so a running copy's stored sources and target are never
    // overwritten.
    if (refuseWhileRunning()) return false;
    preSourcePaths_ = sourcePaths;
    preTargetPath_ = targetDir;
    return executePreloadedCopyFromURLsToContainer();
}

bool QVImportExportController::exportFiles(const std::vector<QVFile::Ptr>& items,
                                           const std::string& destinationDir) {
    if (refuseWhileRunning()) return false;
    preSourceFiles_ = items;
    preTargetDir_ = destinationDir;
    return executePreloadedCopyFromContainerToFolderUrl();
}

bool QVImportExportController::executePreloadedCopyFromURLsToContainer() {
    if (refuseWhileRunning()) return false;
    if (preSourcePaths_.empty() || !preTargetPath_) {
        LGLogWarn("ImportExport > executePreloadedCopyFromURL > no prelaoded data set");
        return false;
    }
    bool ok = startImport();
    // The stored data is cleared whether or not the start succeeded, so each later start needs new
    // sources and a target.
    preSourcePaths_.clear();
    preTargetPath_.reset();
    return ok;
}

bool QVImportExportController::executePreloadedCopyFromContainerToFolderUrl() {
    if (refuseWhileRunning()) return false;
    if (preSourceFiles_.empty() || !preTargetDir_) {
        LGLogWarn("ImportExport > executePreloadedCopyFromContainer > no prelaoded data set");
        return false;
    }
    bool ok = startExport();
    preSourceFiles_.clear();
    preTargetDir_.reset();
    return ok;
}

// The queue is filled: a new run, its first step at once.
bool QVImportExportController::beginRun(Direction direction) {
    direction_ = direction;
    // The folder's directory for the run's lookups on disk, opened once.
    const auto root = fs_->volumePath();
    // This O_PATH descriptor is the base for sourceDirectory's lookups. Without a volume path it
    // is -1, and every source lookup then fails.
    rootFd_.reset(root ? ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    // Side-by-side export is enabled again for each run, and exportSideBySide switches it off once
    // it finds the target does not support it.
    sideBySide_ = true;
    oneByOne_ = 0;
    run_.begin();
    return true;
}

// ---------------------------------------------------------------- stepping

void QVImportExportController::stepOnce() {
    if (!fs_ || !fs_->isMounted()) {
        // Locked under the run: nothing more can be read or written, and
        // there is nothing to tell.
        LGLogInfo("QVImportExport > step > the folder was locked; the copy ends");
        abortRun();
        return;
    }
    if (fileInHand()) {
        if (run_.isStopping()) {
            const bool complete = importing_ ? importing_->bytes == importing_->expected
                                             : exporting_->bytes == exporting_->expected;
            if (!complete && !run_.isQuiet())
                stoppedFile_ = importing_ ? importing_->targetPath : exporting_->shownPath;
            finishFile(complete);
            return;
        }
        importing_ ? moveImportChunk() : moveExportChunk();
        return;
    }
    // Stop is honoured before any new item starts.
    const bool done = direction_ == Direction::Import ? imports_.empty() : exports_.empty();
    if (run_.isStopping() || done) {
        endRun();
        return;
    }
    // Exports first try a batch of small files side by side. When a batch was done, the next step
    // is scheduled; otherwise the head item goes the one-by-one way.
    if (direction_ == Direction::Import)
        importItem();
    else if (exportSideBySide())
        scheduleStep();
    else
        exportItem();
}

// A file that is not complete never takes a name of its own: it goes, and
// an item it would have replaced stays as it was.
void QVImportExportController::finishFile(bool complete) {
    // A failed placement has already discarded the file, dropped the head and raised an alert
    // through giveUpFile. Returning here keeps the head from being dropped a second time.
    if (!complete)
        discardCurrent();
    else if (!(importing_ ? placeImportFile() : placeExportFile()))
        return;
    dropHead();
    if (run_.isStopping())
        endRun();
    else
        scheduleStep();
}

void QVImportExportController::dropHead() {
    if (direction_ == Direction::Import) {
        if (!imports_.empty()) imports_.pop_front();
    } else if (!exports_.empty()) {
        exports_.pop_front();
        // oneByOne_ counts the entries that failed side by side and were put back at the head.
        // Side-by-side work resumes only once all of them have left.
        if (oneByOne_ > 0) --oneByOne_;
    }
    run_.forgetConflictAnswer();
}

void QVImportExportController::skipHead() {
    // Only the items first picked are counted in itemsToCopy_, not entries added from a
    // directory's listing. Skipping one lowers the announced count.
    const bool chosen = direction_ == Direction::Import
                            ? !imports_.empty() && imports_.front().chosen
                            : !exports_.empty() && exports_.front().chosen;
    dropHead();
    if (chosen && itemsToCopy_ > 0) {
        --itemsToCopy_;
        announceItemsToCopy();
    }
}

void QVImportExportController::announceItemsToCopy() {
    if (delegate_) delegate_->importExporterWillCopyItems(itemsToCopy_);
}

void QVImportExportController::addCopied(int64_t bytes) {
    copiedBytes_ += bytes;
    if (delegate_) delegate_->importExporterProcessed(copiedBytes_, totalBytes_);
}

bool QVImportExportController::replaceAfterConflict(const std::string& name) {
    auto answer = run_.conflictAnswer(delegate_, name);
    // Stop ends the run and Skip moves on to the next item, and both return false. Only Replace
    // lets the caller go on.
    if (!answer) return false;  // asked; the reply schedules the step again
    if (*answer == QVConflictAnswer::Stop) {
        run_.stop();
        endRun();
    } else if (*answer == QVConflictAnswer::Skip) {
        skipHead();
        scheduleStep();
    }
    return *answer == QVConflictAnswer::Replace;
}

void QVImportExportController::alertAndGoOn(Message message) {
    run_.alertThen(delegate_, message, [this] { scheduleStep(); });
}

void QVImportExportController::alertAndEnd(Message message) {
    run_.alertThen(delegate_, message, [this] { endRun(); });
}

void QVImportExportController::notifyEnd(Direction direction) {
    if (!delegate_) return;
    if (direction == Direction::Import)
        delegate_->importExporterDidImportFiles();
    else
        delegate_->importExporterDidExportFiles();
}

void QVImportExportController::endRun() {
    if (fileInHand()) discardCurrent();
    const Direction ended = direction_;
    const bool quiet = run_.isQuiet();
    run_.end();
    imports_.clear();
    exports_.clear();
    rootFd_.reset();
    destDir_.reset();
    srcDir_.reset();
    srcDirPath_.clear();
    // The name is taken and emptied in one step, so the next run starts without it.
    const std::string stopped = std::exchange(stoppedFile_, std::string());
    notifyEnd(ended);
    // Said once the sheet is gone: the file Stop cut short is not there.
    if (!stopped.empty() && delegate_ && !quiet)
        delegate_->showAlert(
            alert("alertCopyStoppedHeading", "alertCopyStoppedTextFormat", {stopped}), [] {});
}

// A handle change or the controller's end: the file in hand is treated as
// after Stop, the rest is dropped; no question or alert is left waiting.
void QVImportExportController::abortRun() {
    // finishFile(false) discards the file in hand. endRun follows only when the run is still going
    // after that.
    run_.abort();
    if (fileInHand()) finishFile(false);
    if (isRunning()) endRun();
}

std::string QVImportExportController::uniqueTempName(
    const std::function<bool(const std::string&)>& taken, const char* kind) {
    static const pid_t pid = ::getpid();
    for (;;) {
        // Each try increments the counter, so a name found taken is never tried again. `kind` is
        // the suffix, such as "part", "old", "link" or "dir".
        std::string name =
            ".tessaro-" + std::to_string(pid) + "-" + std::to_string(++tempCounter_) + "." + kind;
        if (!taken(name)) return name;
    }
}

// ---------------------------------------------------------------- failures

// The file in hand is given up: its temporary copy goes, a target stays as it was.
void QVImportExportController::discardCurrent() {
    if (!fileInHand()) return;
    // The reader and the writer let go of the files and the buffers first.
    finishPendingRead();
    // A pending write's error is ignored here because its file is thrown away.
    finishPendingWrite();
    importing_ ? discardImport() : discardExport();
}

void QVImportExportController::giveUpFile(Message alert) {
    // The order is discard, then drop the head, then alert. The alert's reply schedules the next
    // step.
    discardCurrent();
    dropHead();
    alertAndGoOn(std::move(alert));
}

uint8_t* QVImportExportController::chunkBuffer(int which) {
    auto& b = buffers_[which];
    // Each buffer is one chunk, allocated on first use and kept for later files.
    if (!b) b.reset(new uint8_t[static_cast<size_t>(kDataChunkSize)]);
    return b.get();
}

void QVImportExportController::handOnChunk(
    std::function<int()> write, std::function<bool(uint8_t* into, size_t* got, int* err)> read) {
    auto written = std::make_shared<PendingWrite>();
    pendingWrite_ = written;
    // The writer takes the buffer that was just read. The next step waits on pendingWrite_ before
    // that buffer is filled again.
    if (!writer_) writer_ = platform::DispatchQueue::serial("tessaro.copy.write");
    writer_->async([written, write = std::move(write)] {
        written->err = write();
        written->done.signal();
    });
    // The turn flips before the read is queued, so the read fills the other buffer. The next
    // moveExportChunk then finds that chunk at chunkBuffer(bufferTurn_).
    bufferTurn_ ^= 1;
    auto next = std::make_shared<PendingRead>();
    pendingRead_ = next;
    if (!reader_) reader_ = platform::DispatchQueue::serial("tessaro.copy.read");
    reader_->async([next, read = std::move(read), into = chunkBuffer(bufferTurn_)] {
        next->ok = read(into, &next->got, &next->err);
        next->done.signal();
    });
}

void QVImportExportController::chunkMoved(int64_t n, bool last) {
    (importing_ ? importing_->bytes : exporting_->bytes) += n;
    addCopied(n);
    // The last, short chunk places the file. Any other chunk schedules the next step.
    if (last)
        finishFile(true);
    else
        scheduleStep();
}

bool QVImportExportController::writeChunk(const QVFile::Ptr& file, uint64_t offset,
                                          const uint8_t* data, size_t size, int* err) {
    platform::Error e;
    if (fs_->writeFile(file, offset, data, size, &e)) return true;
    *err = platform::errnoOrEIO(e);
    return false;
}

bool QVImportExportController::readChunk(const QVFile::Ptr& file, uint64_t offset, uint8_t* data,
                                         size_t size, size_t* got, int* err) {
    platform::Error e;
    if (fs_->readFile(file, offset, data, size, got, &e)) return true;
    *err = platform::errnoOrEIO(e);
    return false;
}
