/*
 * Turns analytics events into per-priority log files inside the current session fragment, and at
 * intervals packages, uploads and prunes the fragments that are no longer open. Each priority 0 to
 * 2 has its own serial queue, which owns that priority's open file (files_) and target path
 * (fileURLs_). Priority 2 events are batched through a pending list, while priorities 0 and 1 are
 * written with the caller waiting. Maintenance runs on a separate serial queue and does four
 * things in turn: it opens a new fragment, gzips the closed ACTIVE fragments into PACKAGED,
 * uploads those one at a time, then prunes and cleans up. Settings, fragment, last-session and
 * transmit state are shared across queues under mutex_, and the object must be owned by a
 * shared_ptr because most paths call shared_from_this.
 */
#include "reporter/analytics/VXMAnalyticsController.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/core/Files.h"
#include "platform/core/UniqueFd.h"
#include "reporter/VXMContext.h"
#include "reporter/VXMPrivateFiles.h"
#include "reporter/VXMSafe.h"
#include "reporter/analytics/VXMCompression.h"

namespace fs = std::filesystem;

namespace {

// Repository state names: events are written into ACTIVE fragment directories, and compressed
// copies waiting for upload live under PACKAGED.
constexpr const char* kActive = VXMEventLogSessionRepositoryActiveStateName;
constexpr const char* kPackaged = VXMEventLogSessionRepositoryPackagedStateName;

// Wraps a controller-specific code and message in this controller's error domain; used for the
// no-URL, upload-in-progress and cannot-prune failures.
platform::Error analyticsError(long code, const char* text) {
    return platform::Error{VXMAnalyticsControllerErrorDomain, code, text};
}

// Compares paths purely lexically, so spellings of one directory match without touching the file
// system. For example, "a/./b/" normalises to "a/b/" and the loop then trims it to "a/b". The size
// check keeps "/" as "/".
std::string standardised(const std::string& path) {
    std::string p = fs::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Fractional seconds since the epoch; this is the form stored as the last-maintenance date and
// read back by maintenanceTimerFirstDelay.
double secondsSince1970(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Compresses every ".log" of `fragment` into `prep` as "NAME.zip".
bool compressFragment(VXMEventLogSessionRepository& repository, const std::string& fragment,
                      const std::string& prep, platform::Error* error) {
    // A listing failure aborts the whole fragment; the caller then discards its prep directory and
    // leaves the fragment in ACTIVE.
    auto files = repository.contentsOfDirectory(fragment, error);
    if (!files) return false;
    for (const std::string& file : *files) {
        if (!VXMEventLogSessionRepository::hasExtension(
                file, VXMEventLogSessionRepositoryLogFileNameExtension))
            continue;
        // A FIFO would block packaging for good: a non-directory that is not
        // a regular file is no event log, and goes.
        platform::UniqueFd source(platform::openRegularFile(file));
        // When the open fails with EINVAL and the entry can be unlinked, it is skipped. Any other
        // failure, or a failed unlink, is reported with the current errno.
        if (!source.ok() && errno == EINVAL && ::unlink(file.c_str()) == 0) continue;
        if (!source.ok()) {
            platform::setError(error, platform::Error::fromErrno());
            return false;
        }
        // Keeps the whole file name and appends the compressed extension, so "p.log" becomes
        // "p.log.zip" inside the prep directory. O_TRUNC lets a retried pass overwrite a partial
        // leftover.
        const std::string target = (fs::path(prep) / fs::path(file).filename()).string() + "." +
                                   VXMEventLogSessionRepositoryCompressedFileNameExtension;
        platform::UniqueFd destination(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, VXMPrivateFileMode));
        if (!destination.ok()) {
            platform::setError(error, platform::Error::fromErrno());
            return false;
        }
        // A nonzero result is treated as failure. The caller then deletes the prep directory, so a
        // half-written archive never reaches PACKAGED.
        if (VXMCompressionGZipSrcToDest(source.get(), destination.get()) != 0) {
            platform::setError(error, platform::Error::posix(EIO, "Unable to compress " + file));
            return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<VXMAnalyticsController> VXMAnalyticsController::create(Config config) {
    std::shared_ptr<VXMAnalyticsController> controller(
        new VXMAnalyticsController(std::move(config)));
    platform::Error error;
    // Runs only after the shared_ptr owns the controller, because prepareSessionFragment calls
    // shared_from_this.
    const bool prepared = controller->prepareSessionFragment(
        controller->config_.identifierGenerator->generateSessionFragmentIdentifier(),
        controller->sessionTimestamp_, &error);
    // The previous session must be read before saveCurrentSession overwrites the same keys. Both
    // run even when preparation failed, so this session is recorded before null is returned.
    controller->readLastSession();
    controller->saveCurrentSession();
    if (!prepared) {
        VXMDebugLog("[Vexmor] Unable to prepare new session fragment {error: %s}",
                    error.description.c_str());
        return nullptr;
    }
    return controller;
}

// These initialisers read config_, not the moved-from parameter, so a clock or defaults supplied
// in the config is honoured; otherwise the system ones are used.
VXMAnalyticsController::VXMAnalyticsController(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : platform::systemClock()),
      defaults_(config_.defaults ? *config_.defaults : platform::UserDefaults::standard()),
      repository_(config_.analyticsRootDirectory),
      maintenanceQueue_(platform::DispatchQueue::serial("com.vexmor.analytics.maintenance")),
      priorityQueues_{platform::DispatchQueue::serial("com.vexmor.analytics.high-priority"),
                      platform::DispatchQueue::serial("com.vexmor.analytics.medium-priority"),
                      platform::DispatchQueue::serial("com.vexmor.analytics.low-priority")} {
    // Missing collaborators get defaults. The timestamp generator is built on clock_, so an
    // injected clock drives event timestamps too.
    if (!config_.identifierGenerator)
        config_.identifierGenerator = std::make_shared<VXMAnalyticsIdentifierGenerator>();
    if (!config_.timestampGenerator)
        config_.timestampGenerator = std::make_shared<VXMAnalyticsTimestampGenerator>(clock_);
    if (!config_.contextAvailable)
        config_.contextAvailable = [] { return VXMContextIsInitialized(); };
    // Taken once: every fragment of this session, and the saved last-session record, share this
    // timestamp.
    sessionTimestamp_ = config_.timestampGenerator->generateAnalyticsTimestamp();
}

// Cancels the timer under the lock. Its handler holds only a weak pointer, so it cannot revive a
// controller that is being destroyed.
VXMAnalyticsController::~VXMAnalyticsController() {
    std::lock_guard lock(mutex_);
    if (maintenanceTimer_) maintenanceTimer_->cancel();
}

// Empty sync tasks flush every queue. The loop repeats while maintenance passes are running,
// because a pass leaves the maintenance queue during upload and re-enters it later, so one flush
// can pass before the pass has finished.
void VXMAnalyticsController::drain() {
    do {
        for (auto& queue : priorityQueues_) queue->sync([] {});
        maintenanceQueue_->sync([] {});
    } while (passesRunning_.load() > 0);
}

// Returned by copy under the lock, because prepareSessionFragment may replace the value from the
// maintenance queue at the same time.
std::string VXMAnalyticsController::currentSessionFragmentDirectory() const {
    std::lock_guard lock(mutex_);
    return currentFragmentDirectory_;
}

// ---- Sessions and fragments ---------------------------------------------------

void VXMAnalyticsController::readLastSession() {
    const platform::Value identifier = defaults_.objectForKey(VXMAnalyticsLastSessionIdentifierKey);
    const platform::Value timestamp = defaults_.objectForKey(VXMAnalyticsLastSessionTimestampKey);
    const platform::Value metadata = defaults_.objectForKey(VXMAnalyticsLastSessionMetadataKey);
    // All three values must be present with the right types. Otherwise the last-session fields
    // stay empty and logPreviousSessionCrashedOnDate writes nothing.
    if (!identifier.isString() || !timestamp.isInteger() || !metadata.isString()) return;
    std::lock_guard lock(mutex_);
    lastSessionIdentifier_ = identifier.stringValue();
    lastSessionTimestamp_ = timestamp.uint64Value();
    lastSessionMetadata_ = metadata.stringValue();
}

// Records this session as the last one, so the next launch can attribute a crash to it.
void VXMAnalyticsController::saveCurrentSession() {
    defaults_.setObject(VXMAnalyticsLastSessionIdentifierKey,
                        platform::Value(config_.sessionIdentifier));
    defaults_.setObject(VXMAnalyticsLastSessionTimestampKey, platform::Value(sessionTimestamp_));
    defaults_.setObject(VXMAnalyticsLastSessionMetadataKey, platform::Value(config_.metadataJSON));
}

bool VXMAnalyticsController::prepareSessionFragment(const std::string& identifier,
                                                    uint64_t timestamp, platform::Error* error) {
    // The fragment directory lives under ACTIVE, inside this session's directory, keyed by the
    // fragment identifier and timestamp.
    auto directory = repository_.sessionFragmentDirectoryForStateName(
        kActive, config_.sessionIdentifier, sessionTimestamp_, identifier, timestamp, error);
    {
        // Updated even when the directory could not be made; the directory is then "", so
        // packaging and pruning exclude no fragment as open.
        std::lock_guard lock(mutex_);
        currentFragmentIdentifier_ = identifier;
        currentFragmentTimestamp_ = timestamp;
        currentFragmentDirectory_ = directory.value_or("");
    }
    if (!directory) return false;
    platform::DispatchGroup group;
    auto self = shared_from_this();
    // Each priority queue closes its current file and takes the new path. The file itself is
    // opened lazily by the next event of that priority, so the previous fragment is no longer
    // written.
    for (unsigned priority = 0; priority < 3; ++priority) {
        const std::string url =
            (fs::path(*directory) /
             *VXMEventLogSessionRepository::activeEventLogFileNameForPriority(priority))
                .string();
        group.async(priorityQueues_[priority], [self, priority, url] {
            self->files_[priority].reset();
            self->fileURLs_[priority] = url;
        });
    }
    // Waits at most 5 seconds. On timeout ETIMEDOUT is reported, but the queued tasks still run
    // later.
    if (!group.waitFor(std::chrono::seconds(5))) {
        platform::setError(error, platform::Error::posix(ETIMEDOUT));
        return false;
    }
    return true;
}

bool VXMAnalyticsController::openNewSessionFragment(platform::Error* error) {
    return prepareSessionFragment(config_.identifierGenerator->generateSessionFragmentIdentifier(),
                                  config_.timestampGenerator->generateAnalyticsTimestamp(), error);
}

// ---- Events -------------------------------------------------------------------

bool VXMAnalyticsController::analyticsFeatureSwitchEnabled() const {
    // Nothing is logged until the context is initialised. Before any settings arrive, collection
    // counts as enabled.
    if (!config_.contextAvailable()) return false;
    std::lock_guard lock(mutex_);
    return !settings_ || settings_->shouldCollectAnalytics;
}

void VXMAnalyticsController::logEvent(const VXMEventLogEvent& event) {
    // Priorities above 2 are dropped. Priority 2 is queued without waiting. Priorities 0 and 1
    // block the caller until written.
    if (!analyticsFeatureSwitchEnabled() || event.priority() > 2) return;
    if (event.priority() == 2) {
        // The caller's side is a short hand-over: no file or JSON work, and
        // a task only when none is on its way.
        bool schedule;
        {
            std::lock_guard lock(pendingMutex_);
            pending_.push_back(event);
            // pendingScheduled_ is cleared only by logPendingOnQueue when it finds the list empty
            // under this same lock, so an event added after that check always schedules a fresh
            // task.
            schedule = !pendingScheduled_;
            pendingScheduled_ = true;
        }
        if (schedule) {
            auto self = shared_from_this();
            priorityQueues_[2]->async([self] { self->logPendingOnQueue(); });
        }
        return;
    }
    // The copy is shared with the task, so the event outlives the caller's reference while its
    // queue writes it.
    auto copy = std::make_shared<VXMEventLogEvent>(event);
    auto self = shared_from_this();
    priorityQueues_[event.priority()]->sync([self, copy] { self->logOnQueue(copy); });
}

void VXMAnalyticsController::logPendingOnQueue() {
    // Takes what callers add while it writes, so a burst wakes the queue
    // once; after a few rounds it goes again behind the queue's other work,
    // so a flood of events never starves it.
    constexpr int kRounds = 16;
    // Reused across rounds. It is empty at each swap, so pending_ is left empty for callers to
    // append to.
    std::vector<VXMEventLogEvent> events;
    for (int round = 0; round < kRounds; ++round) {
        {
            std::lock_guard lock(pendingMutex_);
            if (pending_.empty()) {
                pendingScheduled_ = false;
                return;
            }
            events.swap(pending_);
        }
        for (VXMEventLogEvent& event : events)
            logOnQueue(std::make_shared<VXMEventLogEvent>(std::move(event)));
        events.clear();
    }
    auto self = shared_from_this();
    // After 16 rounds that each found new events, the task re-posts itself and leaves
    // pendingScheduled_ set, so callers keep appending without posting duplicates.
    priorityQueues_[2]->async([self] { self->logPendingOnQueue(); });
}

// Runs on the queue of the event's priority, the only place that priority's file is used. A file
// opened here is started with a metadata event carrying the fragment timestamp.
void VXMAnalyticsController::logOnQueue(std::shared_ptr<VXMEventLogEvent> event) {
    const unsigned priority = event->priority();
    auto& file = files_[priority];
    platform::Error error;
    if (!file) {
        uint64_t fragmentTimestamp;
        {
            std::lock_guard lock(mutex_);
            // Read under the lock, because the maintenance queue changes it when it opens a new
            // fragment.
            fragmentTimestamp = currentFragmentTimestamp_;
        }
        // An empty path, after a purge or before any fragment exists, leaves no file; the event is
        // then dropped after logging.
        if (!fileURLs_[priority].empty()) file = VXMEventLogEventFile::open(fileURLs_[priority]);
        if (!file || !file->appendEvent(VXMAnalyticsMetadataEvent(priority, fragmentTimestamp,
                                                                  config_.metadataJSON),
                                        &error)) {
            VXMDebugLog("[Vexmor] Unable to create a new log file for priority %u {error: %s}",
                        priority, error.description.c_str());
            file.reset();
            return;
        }
    }
    // A failed append keeps the file open, so the next event of this priority tries the same file
    // again.
    if (!file->appendEvent(*event, &error)) {
        VXMDebugLog("[Vexmor] Unable to log event {error: %s}", error.description.c_str());
        return;
    }
    // maxByteSizePerFile 0 means no size limit. Going over a set limit starts maintenance, which
    // moves writing to a new fragment.
    uint64_t maxSize = 0;
    bool haveSettings;
    {
        std::lock_guard lock(mutex_);
        haveSettings = settings_.has_value();
        if (settings_) maxSize = settings_->maxByteSizePerFile;
    }
    if (maxSize != 0 && file->fileSize() > maxSize) {
        maintainSessionFragmentsIgnoringError();
    } else if (priority == 0) {
        // A priority 0 event starts maintenance at once when settings are known. Otherwise the
        // request is remembered and honoured when setSettings runs.
        if (haveSettings) {
            maintainSessionFragmentsIgnoringError();
        } else {
            std::lock_guard lock(mutex_);
            performMaintenanceAfterSettingsArrive_ = true;
        }
    }
}

void VXMAnalyticsController::logAppInstalled() {
    // Without an installationIsNew check, every call logs an install event.
    if (config_.installationIsNew && !config_.installationIsNew()) return;
    logEvent(VXMAnalyticsEvent::applicationInstalled(
        config_.timestampGenerator->generateAnalyticsTimestamp(),
        config_.identifierGenerator->generateEventIdentifier()));
}

void VXMAnalyticsController::logAppLaunched() {
    logEvent(VXMAnalyticsEvent::applicationLaunched(
        config_.timestampGenerator->generateAnalyticsTimestamp(),
        config_.identifierGenerator->generateEventIdentifier()));
}

void VXMAnalyticsController::logPreviousSessionCrashedOnDate(
    std::chrono::system_clock::time_point date) {
    auto self = shared_from_this();
    // The crash event goes into a new fragment of the previous session, using its saved identifier
    // and timestamp, so packaging picks it up like any closed fragment.
    maintenanceQueue_->async([self, date] {
        std::optional<std::string> identifier, metadata;
        uint64_t lastTimestamp;
        {
            std::lock_guard lock(self->mutex_);
            identifier = self->lastSessionIdentifier_;
            metadata = self->lastSessionMetadata_;
            lastTimestamp = self->lastSessionTimestamp_;
        }
        // A zero timestamp counts as no previous session, as does a missing identifier or missing
        // metadata.
        if (!identifier || !metadata || lastTimestamp == 0) return;
        const auto seconds =
            std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
        // Whole seconds scaled by 1000. For example, 12.7 s after the epoch floors to 12 and gives
        // 12000, and a date before the epoch gives 0.
        const uint64_t timestamp = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0;
        VXMAnalyticsEvent crash = VXMAnalyticsEvent::applicationCrashed(
            timestamp, self->config_.identifierGenerator->generateEventIdentifier());
        VXMAnalyticsMetadataEvent head(crash.priority(), timestamp, *metadata);
        platform::Error error;
        auto path = self->repository_.eventLogFileForStateName(
            kActive, *identifier, lastTimestamp,
            self->config_.identifierGenerator->generateSessionFragmentIdentifier(), timestamp,
            crash.priority(), &error);
        std::unique_ptr<VXMEventLogEventFile> file;
        if (path) file = VXMEventLogEventFile::open(*path);
        if (!file) {
            VXMDebugLog(
                "[Vexmor] Unable to create a new session fragment to contain crash event "
                "{error: %s}",
                error.description.c_str());
        } else if (!file->appendEvent(head, &error)) {
            VXMDebugLog("[Vexmor] Unable to log metadata event {error: %s}",
                        error.description.c_str());
        } else if (!file->appendEvent(crash, &error)) {
            VXMDebugLog("[Vexmor] Unable to log crash event {error: %s}",
                        error.description.c_str());
        } else {
            return;
        }
        // Any failure removes the file, so no fragment is left holding only a metadata event.
        if (path) self->repository_.removeLogFile(*path, nullptr);
    });
}

// ---- Settings -------------------------------------------------------------------

void VXMAnalyticsController::setSettings(std::optional<VXMAnalyticsSettings> settings) {
    auto self = shared_from_this();
    // The settings are stored on the maintenance queue, followed there by timer rescheduling and
    // the purge check, in that order.
    maintenanceQueue_->async([self, settings] {
        {
            std::lock_guard lock(self->mutex_);
            self->settings_ = settings;
        }
        self->scheduleSessionMaintenance();
        self->handleDisabledFeatureSwitch();
    });
    bool notice = false, maintain;
    {
        std::lock_guard lock(mutex_);
        // The directory notice is logged once per controller, the first time settings enable
        // collection.
        if (settings && settings->shouldCollectAnalytics && !loggedAnalyticsEnabled_)
            notice = loggedAnalyticsEnabled_ = true;
        maintain = performMaintenanceAfterSettingsArrive_;
    }
    if (notice) {
        auto directory = repository_.sessionDirectoryForStateName(
            kActive, config_.sessionIdentifier, sessionTimestamp_, nullptr);
        VXMDebugLog("[Vexmor] Logging events to session directory %s",
                    directory.value_or("").c_str());
    }
    // The pass is queued on the same serial maintenance queue as the settings task above, so it
    // runs only after settings_ has been stored.
    if (maintain) maintainSessionFragmentsIgnoringError();
}

void VXMAnalyticsController::handleDisabledFeatureSwitch() {
    std::error_code ec;
    // Acts only when collection is off and the analytics root exists.
    if (analyticsFeatureSwitchEnabled() || !fs::exists(config_.analyticsRootDirectory, ec)) return;
    auto self = shared_from_this();
    // Every priority's file is closed and its path cleared before the deletion, so no write
    // recreates files in the tree being removed. Events are then dropped until a new fragment is
    // prepared.
    for (unsigned priority = 0; priority < 3; ++priority)
        priorityQueues_[priority]->sync([self, priority] {
            self->files_[priority].reset();
            self->fileURLs_[priority].clear();
        });
    // Removes the whole root, including past sessions and packaged fragments not yet sent.
    fs::remove_all(config_.analyticsRootDirectory, ec);
    if (ec)
        VXMDebugLog("[Vexmor] Unable to purge analytics directory {error = %s}",
                    ec.message().c_str());
    std::lock_guard lock(mutex_);
    // Clears any maintenance deferred until settings arrived, since collection is now off.
    performMaintenanceAfterSettingsArrive_ = false;
}

// Yields no delay, and so no timer, without settings or with a zero interval. Otherwise the delay
// is the interval minus the time since the last maintenance, clamped at 0. For example, with
// interval 300, a run 120 s ago gives 180, and one 400 s ago gives 0, so the first pass runs at
// once.
std::optional<double> VXMAnalyticsController::maintenanceTimerFirstDelay() const {
    uint32_t interval;
    {
        std::lock_guard lock(mutex_);
        if (!settings_ || settings_->flushIntervalSecs == 0) return std::nullopt;
        interval = settings_->flushIntervalSecs;
    }
    const double now = secondsSince1970(clock_.now());
    double last = now;
    const platform::Value stored = defaults_.objectForKey(VXMAnalyticsLastMaintenanceDateKey);
    // With no stored date, now is stored and the full interval is waited.
    if (auto value = stored.toDouble())
        last = *value;
    else
        defaults_.setObject(VXMAnalyticsLastMaintenanceDateKey, platform::Value(now));
    return std::max(0.0, interval - (now - last));
}

void VXMAnalyticsController::scheduleSessionMaintenance() {
    {
        std::lock_guard lock(mutex_);
        // The previous timer is always cancelled, so at most one timer is live, even when no new
        // one is scheduled.
        if (maintenanceTimer_) maintenanceTimer_->cancel();
        maintenanceTimer_.reset();
    }
    if (!analyticsFeatureSwitchEnabled()) return;
    auto first = maintenanceTimerFirstDelay();
    if (!first) return;
    uint32_t interval;
    {
        std::lock_guard lock(mutex_);
        // settings_ is present here, because maintenanceTimerFirstDelay returned a delay only when
        // settings existed.
        interval = settings_->flushIntervalSecs;
    }
    auto timer = platform::DispatchTimer::create(maintenanceQueue_, clock_);
    // A weak pointer, so the repeating timer neither keeps the controller alive nor acts on one
    // being destroyed.
    std::weak_ptr<VXMAnalyticsController> weak = shared_from_this();
    timer->setHandler([weak] {
        if (auto self = weak.lock()) self->maintainSessionFragmentsIgnoringError();
    });
    // Fires once after the computed delay, then every interval seconds.
    timer->scheduleAfter(std::chrono::duration_cast<platform::Clock::duration>(
                             std::chrono::duration<double>(*first)),
                         std::chrono::seconds(interval));
    std::lock_guard lock(mutex_);
    maintenanceTimer_ = timer;
}

// ---- Maintenance ------------------------------------------------------------------

void VXMAnalyticsController::maintainSessionFragmentsIgnoringError() {
    maintainSessionFragments([](std::optional<platform::Error> error) {
        if (error)
            VXMDebugLog("[Vexmor] Unable to maintain session fragments {%s}",
                        error->description.c_str());
    });
}

// Stored as fractional epoch seconds, the form maintenanceTimerFirstDelay reads to work out how
// much of the interval is left.
void VXMAnalyticsController::setMaintenanceDate() {
    defaults_.setObject(VXMAnalyticsLastMaintenanceDateKey,
                        platform::Value(secondsSince1970(clock_.now())));
}

void VXMAnalyticsController::maintainSessionFragments(Completion completion) {
    auto self = shared_from_this();
    // Counted before queuing and uncounted only after the completion runs, so drain keeps waiting
    // across the upload hop.
    ++passesRunning_;
    maintenanceQueue_->async([self, completion] {
        platform::Error error;
        // A new fragment is opened first, so the one written until now counts as closed and can be
        // packaged in this same pass. Failures are only logged, and the pass goes on.
        if (!self->openNewSessionFragment(&error))
            VXMDebugLog("[Vexmor] Unable to open new session fragment {%s}",
                        error.description.c_str());
        if (!self->packageClosedSessionFragments(&error))
            VXMDebugLog("[Vexmor] Unable to package closed session fragments {%s}",
                        error.description.c_str());
        self->transmitPackagedSessionFragments(
            [self, completion](std::optional<platform::Error> sent) {
                if (sent)
                    VXMDebugLog("[Vexmor] Unable to transmit packaged session fragments {%s}",
                                sent->description.c_str());
                // The uploader's callback may arrive on any thread, so cleanup returns to the
                // maintenance queue.
                self->maintenanceQueue_->async([self, completion] {
                    platform::Error cleanupError;
                    if (!self->prunePendingFiles(&cleanupError))
                        VXMDebugLog("[Vexmor] Unable to prune session fragment log files {%s}",
                                    cleanupError.description.c_str());
                    if (!self->repository_.cleanUpIgnoringSessionFragmentDirectory(
                            self->currentSessionFragmentDirectory(), &cleanupError))
                        VXMDebugLog("[Vexmor] Unable to clean up session repository {%s}",
                                    cleanupError.description.c_str());
                    // Written here rather than on the main queue: a main thread
                    // that waits for this queue must not deadlock.
                    self->setMaintenanceDate();
                    // The completion always gets no error. Step failures are reported only through
                    // the debug log.
                    if (completion) completion(std::nullopt);
                    --self->passesRunning_;
                });
            });
    });
}

// Prep directories in PACKAGED left by an interrupted pass are discarded first. Then every ACTIVE
// fragment except the open one is moved to PACKAGED.
bool VXMAnalyticsController::packageClosedSessionFragments(platform::Error* error) {
    platform::Error purgeError;
    if (!repository_.purgePrepSessionFragmentDirectoriesForStateName(kPackaged, &purgeError))
        VXMDebugLog("[Vexmor] Unable to purge packaged prep session fragments {error = %s}",
                    purgeError.description.c_str());
    auto sessions = repository_.sessionDirectoriesForStateName(kActive, error);
    if (!sessions) return false;
    // Compared after standardising, so a difference such as a trailing slash cannot make the open
    // fragment look closed and get packaged while it is being written.
    const std::string open = standardised(currentSessionFragmentDirectory());
    bool ok = true;
    for (const std::string& session : *sessions) {
        auto fragments = repository_.sessionFragmentDirectoriesForSessionDirectory(session, error);
        if (!fragments) return false;
        for (const std::string& fragment : *fragments) {
            if (standardised(fragment) == open) continue;
            platform::Error fragmentError;
            auto prep = repository_.prepSessionFragmentDirectoryForStateName(kPackaged, fragment,
                                                                             &fragmentError);
            // The original is removed only after its compressed copy is complete and no longer
            // marked as prep, so a failure at any step leaves the ACTIVE copy intact.
            bool done =
                prep && compressFragment(repository_, fragment, *prep, &fragmentError) &&
                repository_.removePrepStatusFromSessionFragmentDirectory(*prep, &fragmentError) &&
                repository_.removeSessionFragmentDirectory(fragment, &fragmentError);
            if (!done) {
                // One bad fragment must not hold up the ones after it: it stays
                // in ACTIVE for the next pass (or the pruning).
                if (prep) repository_.deleteItem(*prep, nullptr);
                // The first failing fragment's error is the one reported. Later failures only keep
                // the result false.
                if (ok) platform::setError(error, fragmentError);
                ok = false;
            }
        }
    }
    return ok;
}

void VXMAnalyticsController::transmitPackagedSessionFragments(Completion completion) {
    std::optional<std::string> url;
    {
        std::lock_guard lock(mutex_);
        if (settings_) url = settings_->analyticsURL;
    }
    // Without a URL the pass skips upload and reports a no-URL error.
    if (!url) {
        completion(analyticsError(VXMAnalyticsNoURL, "No analytics URL"));
        return;
    }
    VXMDebugLog("[Vexmor] Transmitting packaged session fragments to URL: %s", url->c_str());
    std::vector<std::string> list;
    platform::Error error;
    // Listing errors do not fail the upload; whatever was listed is sent, possibly nothing.
    if (auto sessions = repository_.sessionDirectoriesForStateName(kPackaged, &error)) {
        for (const std::string& session : *sessions)
            if (auto fragments =
                    repository_.sessionFragmentDirectoriesForSessionDirectory(session, &error))
                list.insert(list.end(), fragments->begin(), fragments->end());
    }
    // A value in fragmentsToTransmit_ marks an upload run in progress. A second call is refused at
    // once, and the list it gathered is discarded.
    bool busy;
    {
        std::lock_guard lock(mutex_);
        busy = fragmentsToTransmit_.has_value();
        if (!busy) {
            fragmentsToTransmit_ = std::move(list);
            transmitCompletion_ = completion;
        }
    }
    if (busy) {
        completion(analyticsError(VXMAnalyticsUploadInProgress, "Upload in progress"));
        return;
    }
    transmitNext();
}

void VXMAnalyticsController::transmitNext() {
    std::string fragment, url;
    Completion done;
    {
        std::lock_guard lock(mutex_);
        // When the list is exhausted, the marker is cleared under the lock and the stored
        // completion is called outside it, so a completion may start another run.
        if (fragmentsToTransmit_->empty()) {
            fragmentsToTransmit_.reset();
            done = std::move(transmitCompletion_);
        } else {
            fragment = fragmentsToTransmit_->front();
            // The URL is read again at each step, so a settings change applies to the fragments
            // still waiting.
            url = settings_ && settings_->analyticsURL ? *settings_->analyticsURL : "";
        }
    }
    if (done) {
        done(std::nullopt);
        return;
    }
    // Drops the front fragment from this run's list only. The directory on disk is kept unless the
    // upload succeeded.
    auto finish = [this, fragment] {
        std::lock_guard lock(mutex_);
        fragmentsToTransmit_->erase(fragmentsToTransmit_->begin());
    };
    // A fragment with no log files is deleted without sending a request.
    auto files = repository_.logFilesForSessionFragmentDirectory(fragment, nullptr);
    if (files && files->empty()) {
        // Nothing to send: an empty fragment goes without a request.
        repository_.removeSessionFragmentDirectory(fragment, nullptr);
        files.reset();
    }
    if (!files || url.empty() || !config_.uploader) {
        finish();
        // Posted as a new task rather than called directly, so skipping many fragments does not
        // deepen the stack.
        maintenanceQueue_->async([self = shared_from_this()] { self->transmitNext(); });
        return;
    }
    auto self = shared_from_this();
    // The captured self keeps the controller alive for finish, which uses this directly.
    config_.uploader(*files, url, [self, fragment, finish](std::optional<platform::Error> error) {
        self->maintenanceQueue_->async([self, fragment, finish, error] {
            platform::Error removal;
            // Only a successful upload deletes the fragment. A failed one stays in PACKAGED for a
            // later pass.
            if (!error && !self->repository_.removeSessionFragmentDirectory(fragment, &removal))
                VXMDebugLog("[Vexmor] Unable to delete session fragment directory \"%s\" {%s}",
                            fragment.c_str(), removal.description.c_str());
            finish();
            self->transmitNext();
        });
    });
}

bool VXMAnalyticsController::prunePendingFiles(platform::Error* error) {
    uint32_t limit;
    {
        std::lock_guard lock(mutex_);
        // Without settings there is no limit, and nothing is pruned.
        if (!settings_) return true;
        limit = settings_->maxPendingSendFileCount;
    }
    auto files = repository_.logFilesForAllStates(error);
    if (!files) return false;
    // The open fragment's files are neither counted nor removed.
    const std::string open = standardised(currentSessionFragmentDirectory());
    std::erase_if(*files, [&](const std::string& file) {
        return standardised(VXMEventLogSessionRepository::parentDirectory(file)) == open;
    });
    size_t n = files->size();
    // Files are removed until the count reaches the limit. A limit of 0 removes every closed log
    // file.
    if (n <= limit) return true;
    // Files are grouped by priority, each group sorted by name. Removal starts from the
    // highest-numbered non-empty priority and takes names in sorted order. For example, with limit
    // 5 and 2, 3 and 3 files at priorities 0, 1 and 2, the three priority 2 files go.
    std::vector<std::vector<std::string>> groups(3);
    for (const std::string& file : *files) {
        const unsigned priority =
            VXMEventLogSessionRepository::priorityForEventLogFileWithName(file);
        // Files of an unrecognised priority still count toward n but are never removed, so if they
        // alone exceed the limit, pruning fails with the cannot-prune error.
        if (priority < 3) groups[priority].push_back(file);
    }
    // Trailing empty groups are trimmed here and after each removal, so groups.back() is never
    // empty when used.
    for (auto& group : groups) std::sort(group.begin(), group.end());
    while (!groups.empty() && groups.back().empty()) groups.pop_back();
    while (n > limit) {
        if (groups.empty()) {
            platform::setError(
                error, analyticsError(VXMAnalyticsCannotPrune, "Unable to prune pending files"));
            return false;
        }
        auto& group = groups.back();
        // The first removal failure stops pruning and returns that error.
        if (!repository_.removeLogFile(group.front(), error)) return false;
        group.erase(group.begin());
        while (!groups.empty() && groups.back().empty()) groups.pop_back();
        --n;
    }
    return true;
}
