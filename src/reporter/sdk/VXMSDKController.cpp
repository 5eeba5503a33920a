/*
 * Runs the reporter's pipeline on one serial queue. At start-up it applies cached settings, loads
 * fresh ones when needed, may onboard the app, and then after a delay processes crash records.
 * Records move from the crash directory into processing. Each is converted into a packed report in
 * prepared, or moved to invalid when it cannot be converted. Prepared reports wait for the user's
 * answer, or go straight on, to sendable. Two upload chains, one for sendable and one for invalid,
 * send one file at a time, delete it on success and wait before retrying on failure. settings_,
 * the prompt and the default answer sit behind mutex_. The flags and retry interval are changed
 * from queue work, and retryInterval() reads its value through queue_->sync.
 */
#include "reporter/sdk/VXMSDKController.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "platform/core/PathPieces.h"
#include "platform/core/XdgPaths.h"
#include "reporter/VXMHost.h"
#include "reporter/VXMPrivateFiles.h"
#include "reporter/VXMSafe.h"
#include "reporter/sdk/VXMDefaults.h"
#include "reporter/sdk/VXMFileHelpers.h"

#ifndef TESSARO_REPORTER_ENDPOINT
#define TESSARO_REPORTER_ENDPOINT "https://settings.vexmor.invalid"
#endif

namespace {

constexpr const char* kBuildInstanceKey = "vexmor_build_instance_identifier";
constexpr const char* kCachePathComponentKey = "VexmorCachePathComponent";
constexpr const char* kEndpointKey = "VexmorAPIEndpoint";

// The regular files among `entries`; anything else where a record or report
// belongs (a FIFO, a device, a directory) is removed, so that it can never
// block or hold up the queue.
std::vector<std::string> regularFilesOnly(const std::vector<std::string>& entries) {
    std::vector<std::string> files;
    for (const std::string& entry : entries) {
        struct stat info {};
        // Entries that stat cannot read, such as a vanished file or a broken link, are kept and
        // left for later steps to fail on.
        if (stat(entry.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            VXMDebugLog("[Vexmor] Removing %s: not a regular file", entry.c_str());
            VXMRemoveItem(entry);
            continue;
        }
        files.push_back(entry);
    }
    return files;
}

// The regular files of `directory`, in listing order; false when it cannot
// be listed.
bool listRegularFiles(const std::string& directory, std::vector<std::string>& files) {
    // VXMListDirectory clears the list even when listing fails, so a failed listing yields no
    // files.
    const bool listed = VXMListDirectory(directory, files);
    files = regularFilesOnly(files);
    return listed;
}

}  // namespace

std::shared_ptr<VXMSDKController> VXMSDKController::create(platform::Clock& clock,
                                                           std::optional<std::string> rootPath) {
    return std::shared_ptr<VXMSDKController>(new VXMSDKController(clock, std::move(rootPath)));
}

VXMSDKController::VXMSDKController(platform::Clock& clock, std::optional<std::string> rootPath)
    : clock_(clock), queue_(platform::DispatchQueue::serial("com.vexmor.submission")) {
    // With a cache home of "/home/u/.cache", the root is "/home/u/.cache/com.vexmor.data".
    rootPath_ = rootPath ? *rootPath : platform::xdgCacheHome() + "/com.vexmor.data";
    std::string component = VXMDefaults().stringForKey(kCachePathComponentKey).value_or("");
    if (component.empty()) component = bundleIdentifier();
    cachePath_ = rootPath_ + "/" + component;
    auto endpoint = VXMHostCustomEndpoint(VXMExecutableBundleInfo().info);
    // The endpoint is taken from the host's custom endpoint, then from the defaults key, then from
    // the built-in default. Each step skips an empty string.
    if (!endpoint || endpoint->empty()) endpoint = VXMDefaults().stringForKey(kEndpointKey);
    settingsEndpoint_ = endpoint && !endpoint->empty() ? *endpoint : defaultSettingsEndpoint();
}

std::string VXMSDKController::defaultSettingsEndpoint() {
    return TESSARO_REPORTER_ENDPOINT;
}

std::string VXMSDKController::bundleIdentifier() const {
    return VXMExecutableGetBundleIdentifier();
}

std::string VXMSDKController::settingsCachePath() const {
    // The cache is kept per endpoint by a hash of its URL, so changing endpoint never reuses
    // another service's settings.
    return cachePath_ + "/" + VXMHashNSString(settingsEndpoint_) + "/settings.plist";
}

bool VXMSDKController::isARejectedError(const std::optional<platform::Error>& error) {
    return error && error->domain == VXMClientErrorDomain && error->code == VXMClientRejected;
}

void VXMSDKController::setPermissionPrompt(std::shared_ptr<VXMPermissionPrompt> prompt) {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(prompt);
}

void VXMSDKController::setDefaultPermissionAnswer(VXMPermissionAnswer answer) {
    std::lock_guard lock(mutex_);
    defaultAnswer_ = answer;
}

std::shared_ptr<const VXMSettings> VXMSDKController::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

int64_t VXMSDKController::retryInterval() const {
    int64_t value = 0;
    queue_->sync([&] { value = retryInterval_; });
    return value;
}

void VXMSDKController::after(int64_t seconds, platform::Task task) {
    platform::dispatchAfter(std::chrono::seconds(seconds), queue_, std::move(task), clock_);
}

bool VXMSDKController::setup() {
    // Files an older version left open to others are made the user's alone
    // before anything new joins them.
    VXMMakeTreePrivate(rootPath_);
    for (const std::string& directory :
         {processingDirectory(), preparedDirectory(), invalidDirectory(), sendableDirectory()}) {
        // Stops at the first directory that cannot be created; the ones already created stay.
        if (!VXMCreateDirectory(directory)) return false;
    }
    return true;
}

void VXMSDKController::didLoadSettings(std::shared_ptr<const VXMSettings> settings) {
    {
        std::lock_guard lock(mutex_);
        settings_ = settings;
    }
    // The delegate is called outside mutex_. A null settings pointer is stored but not announced.
    if (delegate_ && settings) delegate_->controllerDidLoadSettings(*this, settings);
}

// ---- Start-up and settings -------------------------------------------------

void VXMSDKController::beginStartupFlowAfterDelay(double seconds) {
    // Everything from the cached settings on runs on the queue: no file is
    // read on the caller's (the main) thread.
    auto self = shared_from_this();
    queue_->async([self, seconds] {
        // Kept for startReportCollection, which passes it on to startReportingAfterDelay.
        self->delay_ = seconds;
        // The user's no holds from this start on, whatever the service does:
        // settings that never come or an onboarding first must not keep
        // what was collected.
        if (VXMSettings::userOptedOut()) self->removeEveryRecord();
        auto cached = VXMSettings::initWithCachePath(self->settingsCachePath());
        if (cached) self->didLoadSettings(cached);
        // A build counts as new when the stored instance identifier differs from the client's.
        // With nothing stored and no client, both sides are "" and no load is forced.
        const bool newBuild =
            VXMDefaults().stringForKey(kBuildInstanceKey).value_or("") !=
            (self->settingsClient_ ? self->settingsClient_->instanceIdentifier() : "");
        // Any one of these forces a network load. Cached settings, if present, have already been
        // applied and serve in the meantime.
        const bool load = !cached || VXMDebugMode() || cached->isOutdated(self->clock_.now()) ||
                          !hostCanCacheSettings() || newBuild;
        if (load) {
            self->loadSettings([self] { self->onboardOrStartReportCollection(); });
        } else {
            // Fresh cached settings still answer to the user's opt-out.
            self->startReportCollection();
        }
    });
}

void VXMSDKController::loadSettings(std::function<void()> completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        // While a retry waits, further loads are dropped along with their completion; the pending
        // retry carries only its own completion.
        if (self->retrying_) return;
        VXMDebugLog("[Vexmor] Loading settings");
        if (!self->settingsClient_) return;
        self->settingsClient_->loadSettingsWithCompletion(
            [self, completion](std::optional<platform::Value> document,
                               std::optional<platform::Error> error) {
                if (error || !document) {
                    VXMDebugLog("[Vexmor] Failed to load settings");
                    VXMDebugLog("[Vexmor] Settings load scheduled (%lld)",
                                static_cast<long long>(kSettingsRetrySeconds));
                    // retrying_ is set on the queue because this callback may run on another
                    // thread.
                    self->queue_->async([self, completion] {
                        self->retrying_ = true;
                        self->after(kSettingsRetrySeconds, [self, completion] {
                            self->retrying_ = false;
                            self->loadSettings(completion);
                        });
                    });
                    return;
                }
                const std::string instance = self->settingsClient_->instanceIdentifier();
                // The identifier is stored on the main queue; the next start compares against it
                // to decide whether the build is new.
                platform::mainQueue()->async(
                    [instance] { VXMDefaults().setObject(kBuildInstanceKey, instance); });
                self->queue_->async([self, document = std::move(*document), completion] {
                    self->retrying_ = false;
                    self->settingsArrived(document, completion);
                });
            });
    });
}

void VXMSDKController::settingsArrived(const platform::Value& document,
                                       const std::function<void()>& completion) {
    const std::string path = settingsCachePath();
    const auto now = clock_.now();
    std::shared_ptr<const VXMSettings> fresh;
    const std::string parent(platform::parentPath(path));
    // A path with no parent directory falls back to ".". Reading the file back gives the in-memory
    // settings the same expiry that was written.
    if (VXMCreateDirectory(parent.empty() ? "." : parent) &&
        VXMSettings::writeSettings(document, path, now)) {
        fresh = VXMSettings::initWithCachePath(path);
    } else {
        VXMDebugLog("[Vexmor] Could not cache settings to disk");
    }
    // A cache that cannot be written (or read back) costs the cache only:
    // this run goes on with the answer in memory.
    if (!fresh)
        fresh = std::make_shared<const VXMSettings>(path,
                                                    VXMSettings::documentWithExpiry(document, now));
    VXMDebugLog("[Vexmor] Settings loaded");
    didLoadSettings(fresh);
    if (completion) completion();
}

void VXMSDKController::onboardOrStartReportCollection() {
    auto settings = this->settings();
    // Onboarding replaces collection for this run: after configure succeeds it reloads settings
    // with no completion, so collection is not started on that path.
    if (settings && settings->appNeedsOnboarding()) {
        VXMDebugLog("[Vexmor] Application not yet configured");
        configure(true);
        return;
    }
    // The update is configured in the background while collection goes ahead.
    if (settings && settings->requiresUpdate()) configure(false);
    startReportCollection();
}

void VXMSDKController::configure(bool asNewApp) {
    VXMDebugLog("[Vexmor] Configuring application");
    auto settings = this->settings();
    if (!settingsClient_) return;
    auto self = shared_from_this();
    settingsClient_->configureApplicationUsingURL(
        settings ? settings->appURL() : std::nullopt, asNewApp,
        [self, asNewApp](std::optional<platform::Error> error) {
            if (error) {
                VXMDebugLog("[Vexmor] failed to configure %s", error->description.c_str());
                // A failed configure retries every kConfigureRetrySeconds with no limit.
                self->after(kConfigureRetrySeconds,
                            [self, asNewApp] { self->configure(asNewApp); });
                return;
            }
            VXMDebugLog("[Vexmor] Configured application");
            self->loadSettings(nullptr);
        });
}

void VXMSDKController::startReportCollection() {
    // The opt-out is checked every time, even with fresh cached settings, and removes every
    // waiting record and report.
    if (VXMSettings::userOptedOut()) {
        VXMDebugLog("[Vexmor] Crash report collection disabled by the user");
        removeEveryRecord();
        return;
    }
    auto settings = this->settings();
    if (settings && settings->shouldCollectCrashReports()) {
        startReportingAfterDelay(delay_);
    } else {
        VXMDebugLog("[Vexmor] Crash report collection disabled");
    }
}

void VXMSDKController::startReportingAfterDelay(double seconds) {
    VXMDebugLog("[Vexmor] Starting report processing in %.01f second(s)...", seconds);
    auto self = shared_from_this();
    // A negative delay becomes 0 and fractions are dropped, so 2.9 s waits 2 seconds.
    after(static_cast<int64_t>(std::trunc(std::max(seconds, 0.0))),
          [self] { self->processExistingRecords(false); });
}

void VXMSDKController::removeEveryRecord() {
    std::vector<std::string> entries;
    VXMListDirectory(crashFileDirectory(), entries);
    for (const std::string& entry : entries) {
        const std::string extension = VXMPathExtension(entry);
        if (extension != "vxmrecord" && extension != "vxmlog") continue;
        // Names ending in "session.vxmlog" are never removed here.
        if (platform::lastComponent(entry).ends_with("session.vxmlog")) continue;
        VXMRemoveItem(entry);
    }
    for (const std::string& directory :
         {processingDirectory(), preparedDirectory(), sendableDirectory(), invalidDirectory(),
          analyticsDirectory()}) {
        // The listing clears entries first, so the shared vector carries nothing from one
        // directory to the next. The analytics directory is emptied too.
        VXMListDirectory(directory, entries);
        for (const std::string& entry : entries) VXMRemoveItem(entry);
    }
}

// ---- Processing -------------------------------------------------------------

void VXMSDKController::processExistingRecords(bool skipPermission) {
    std::vector<std::string> entries;
    // A conversion left unfinished by an earlier run counts as invalid.
    listRegularFiles(processingDirectory(), entries);
    for (const std::string& entry : entries) {
        // A single leftover that cannot be moved stops the whole run, including submission, until
        // the next one.
        if (VXMMoveItemToDirectory(entry, invalidDirectory()).empty()) {
            VXMDebugLog(
                "[Vexmor] Unable to move preexisting crashes, reporting cannot continue safely.");
            return;
        }
    }

    // Each file moves on its own: one that cannot move stays for the next
    // run and holds up none of the others.
    VXMListDirectory(crashFileDirectory(), entries);
    std::vector<std::string> records;
    for (const std::string& entry : entries) {
        const std::string extension = VXMPathExtension(entry);
        if (extension != "vxmrecord" && extension != "vxmlog") continue;
        if (platform::lastComponent(entry).ends_with("session.vxmlog")) continue;
        records.push_back(entry);
    }
    // Non-regular files named like records are removed by regularFilesOnly. A failed move is
    // ignored, and that file waits for the next run.
    for (const std::string& entry : regularFilesOnly(records))
        VXMMoveItemToDirectory(entry, processingDirectory());

    listRegularFiles(processingDirectory(), entries);
    for (const std::string& entry : entries) {
        // Logs in processing are not converted on their own. Success deletes a record's log, and
        // failure moves it with the record; for example, "processing/123.vxmrecord" pairs with
        // "processing/123.vxmlog".
        if (VXMPathExtension(entry) != "vxmrecord") continue;
        const std::string report = processRecordFile(entry);
        if (!report.empty()) {
            VXMDebugLog("[Vexmor] Processed file successfully");
            // The report is written beside the record in processing and only then moved to
            // prepared.
            VXMMoveItemToDirectory(report, preparedDirectory());
            continue;
        }
        VXMMoveItemToDirectory(entry, invalidDirectory());
        const std::string log = VXMDeletingPathExtension(entry) + ".vxmlog";
        struct stat info {};
        if (stat(log.c_str(), &info) == 0) VXMMoveItemToDirectory(log, invalidDirectory());
    }

    // Unconvertible records hold the user's identity and log lines as much
    // as reports do: they wait for the same answer.
    auto settings = this->settings();
    // The user is asked only when the settings require it, the caller did not skip permission, and
    // the host is not an app extension.
    const bool ask = settings && settings->shouldRequestPermissionToSubmit() && !skipPermission &&
                     !VXMHostIsAppExtension();
    std::vector<std::string> invalid;
    listRegularFiles(preparedDirectory(), entries);
    listRegularFiles(invalidDirectory(), invalid);
    // One prompt covers both prepared and invalid files: an answer of DontSend empties both.
    if (ask && (!entries.empty() || !invalid.empty())) {
        displayPermissionAlert();
        return;
    }
    submitInvalidFiles();
    // With nothing prepared, reports already in sendable are still uploaded.
    if (entries.empty()) {
        VXMDebugLog("[Vexmor] No prepared files found, submission process complete");
        // Reports cleared for upload earlier (a failed upload, a quit during
        // the upload) still go out.
        submitFiles();
        return;
    }
    submitReportsSettingAlwaysFlag(false);
}

std::string VXMSDKController::processRecordFile(const std::string& path) {
    // An oversized record is replaced by a one-line size marker. That marker then fails isValid,
    // as any incomplete record does, and the record goes to invalid.
    if (!ensureReasonableFileAtPath(path)) {
        VXMDebugLog("[Vexmor] Unable to safely read file at %s", path.c_str());
        return {};
    }
    const std::string base = VXMDeletingPathExtension(path);
    VXMCrashFile file(path);
    if (!file.isValid()) {
        VXMDebugLog("[Vexmor] Unable to process vxmrecord file");
        return {};
    }
    // The delegate sees the parsed record before the report is written from it.
    if (delegate_) delegate_->controllerWillProcessFile(*this, file);
    const std::string report = base + ".vxm";
    if (!file.writeVXMFileToPath(report)) {
        VXMDebugLog("[Vexmor] Unable to write vxm file");
        // Any report left by a failed write is deleted, so it never reaches prepared.
        unlink(report.c_str());
        return {};
    }
    // The record and its log are deleted only after the report was written completely.
    unlink((base + ".vxmlog").c_str());
    unlink(path.c_str());
    return report;
}

bool VXMSDKController::ensureReasonableFileAtPath(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        VXMDebugLog("[Vexmor] Could not get file attributes for %s %s", path.c_str(),
                    strerror(errno));
        return false;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    // Returns false only when stat or the marker write fails. For an oversized file the marker,
    // for example "Original file size: 5242880\n", replaces the contents, and it is that marker
    // that is converted or sent.
    if (size <= kMaximumFileSize) return true;
    VXMDebugLog("[Vexmor] File too large to submit %s", path.c_str());
    const std::string marker = "Original file size: " + std::to_string(size) + "\n";
    platform::Error error;
    // Written beside and renamed over: the file is never missing.
    if (!VXMWriteFileAtomically(path, marker, &error)) {
        VXMDebugLog("[Vexmor] Unable to write large file marker at %s %s", path.c_str(),
                    error.description.c_str());
        return false;
    }
    return true;
}

// ---- Permission ---------------------------------------------------------------

void VXMSDKController::displayPermissionAlert() {
    // An app extension gets no prompt; its reports go on as if the user answered Send.
    if (VXMHostIsAppExtension()) {
        submitReportsSettingAlwaysFlag(false);
        return;
    }
    // One prompt at a time: a call while waiting for an answer does nothing, and the files stay
    // where they are.
    if (awaitingPermission_) return;
    auto settings = this->settings();
    VXMPermissionRequest request;
    // The only caller here asks only when settings exist, so settings is non-null.
    request.title = settings->interactivePromptTitle();
    request.message = settings->interactivePromptMessage();
    request.cancelTitle = settings->interactivePromptCancelTitle();
    request.sendTitle = settings->interactivePromptSendTitle();
    if (settings->shouldIncludeInteractiveAlwaysSendOption())
        request.alwaysSendTitle = settings->interactivePromptAlwaysSendTitle();
    VXMDebugLog("[Vexmor] Displaying permission alert");

    std::shared_ptr<VXMPermissionPrompt> prompt;
    VXMPermissionAnswer fallback;
    {
        std::lock_guard lock(mutex_);
        prompt = prompt_;
        fallback = defaultAnswer_;
    }
    if (!prompt) {
        // With no prompt installed, the default answer is applied at once on the calling thread.
        answerPermission(fallback);
        return;
    }
    awaitingPermission_ = true;
    auto self = shared_from_this();
    // The prompt runs on the main queue. Its answer comes back onto queue_ before the flag is
    // cleared and files move.
    platform::mainQueue()->async([self, prompt, request] {
        prompt->askPermission(request, [self](VXMPermissionAnswer answer) {
            self->queue_->async([self, answer] {
                self->awaitingPermission_ = false;
                self->answerPermission(answer);
            });
        });
    });
}

void VXMSDKController::answerPermission(VXMPermissionAnswer answer) {
    switch (answer) {
        case VXMPermissionAnswer::DontSend:
            // DontSend deletes every prepared, sendable and invalid file.
            ignoreReports();
            break;
        case VXMPermissionAnswer::AlwaysSend:
            submitReportsSettingAlwaysFlag(true);
            break;
        case VXMPermissionAnswer::Send:
            submitReportsSettingAlwaysFlag(false);
            break;
    }
}

void VXMSDKController::submitReportsSettingAlwaysFlag(bool always) {
    // This only ever records "always send"; it never clears it.
    if (always) VXMSettings::setUserDesiresReportsAlwaysBeSent(true);
    std::vector<std::string> entries;
    VXMListDirectory(preparedDirectory(), entries);
    bool moved = true;
    // Each file is tried even after one fails, and the uploads start either way.
    for (const std::string& entry : entries)
        moved &= !VXMMoveItemToDirectory(entry, sendableDirectory()).empty();
    if (!moved) VXMDebugLog("[Vexmor] Unable to move processed crashes to outbox");
    submitInvalidFiles();
    submitFiles();
}

void VXMSDKController::ignoreReports() {
    VXMDebugLog("[Vexmor] Ignoring Reports");
    std::vector<std::string> entries;
    for (const std::string& directory :
         {preparedDirectory(), sendableDirectory(), invalidDirectory()}) {
        VXMListDirectory(directory, entries);
        for (const std::string& entry : entries) VXMRemoveItem(entry);
    }
}

// ---- Submission ------------------------------------------------------------------

void VXMSDKController::submitFiles() {
    // One chain at a time, so no report is ever sent twice at once.
    if (submitting_) return;
    // submitting_ is cleared at every end of the chain. Those ends are a failed or empty listing,
    // no client, a failed delete, and a rejected file that cannot move. After a failed upload it
    // is cleared by the delayed block.
    submitting_ = true;
    submitNextFile();
}

void VXMSDKController::submitNextFile() {
    std::vector<std::string> entries;
    if (!listRegularFiles(sendableDirectory(), entries)) {
        VXMDebugLog("[Vexmor] Unable to get sendable files");
        submitting_ = false;
        return;
    }
    if (entries.empty()) {
        VXMDebugLog("[Vexmor] No sendable files, submission process complete");
        submitting_ = false;
        auto self = shared_from_this();
        platform::mainQueue()->async([self] {
            if (self->delegate_) self->delegate_->controllerCompletedSubmissions(*self);
        });
        return;
    }
    VXMDebugLog("[Vexmor] Submitting files");
    // This takes the first file in listing order, not sorted. A file that fails is offered first
    // again.
    const std::string file = entries.front();
    auto self = shared_from_this();
    // This fails only when stat fails. The chain then waits retryInterval_ and doubles it on
    // firing, I, 2I, 4I and so on up to kMaximumRetryInterval. submitting_ stays set meanwhile, so
    // submitFiles calls are dropped.
    if (!ensureReasonableFileAtPath(file)) {
        VXMDebugLog("[Vexmor] Submission retry scheduled (%lld)",
                    static_cast<long long>(retryInterval_));
        after(retryInterval_, [self] {
            self->retryInterval_ = std::min(self->retryInterval_ * 2, kMaximumRetryInterval);
            self->submitNextFile();
        });
        return;
    }
    auto settings = this->settings();
    // Without a client the chain ends and the files stay in sendable.
    if (!settingsClient_) {
        submitting_ = false;
        return;
    }
    settingsClient_->submitVXMFileAtPath(
        file, settings ? settings->reportsURL() : std::nullopt,
        [self, file](std::optional<platform::Error> error) {
            self->queue_->async([self, file, error] { self->submissionFinished(file, error); });
        });
}

void VXMSDKController::submissionFinished(const std::string& path,
                                          const std::optional<platform::Error>& error) {
    auto self = shared_from_this();
    if (!error) {
        // A success resets the backoff to its first interval.
        retryInterval_ = kInitialRetryInterval;
        VXMDebugLog("[Vexmor] Submitted file successfully");
        // If the sent file cannot be deleted, the chain stops so that the same file is not
        // uploaded again.
        if (VXMRemoveItem(path)) {
            submitNextFile();
        } else {
            submitting_ = false;
        }
        return;
    }
    if (isARejectedError(error)) {
        VXMDebugLog("[Vexmor] Submission rejected");
        // A report that cannot leave sendable/ would be offered again at once.
        if (VXMMoveItemToDirectory(path, invalidDirectory()).empty()) {
            submitting_ = false;
            return;
        }
        submitNextFile();
        return;
    }
    VXMDebugLog("[Vexmor] Submission retry scheduled (%lld)",
                static_cast<long long>(retryInterval_));
    // For other errors the interval doubles once the wait is over, the chain is released, and
    // settings reload. Collection then starts again, and the next processing pass resubmits the
    // sendable files.
    after(retryInterval_, [self] {
        self->retryInterval_ = std::min(self->retryInterval_ * 2, kMaximumRetryInterval);
        self->submitting_ = false;
        self->loadSettings([self] { self->startReportCollection(); });
    });
}

void VXMSDKController::submitInvalidFiles() {
    // This uses its own flag, so the invalid chain runs alongside the sendable one.
    if (submittingInvalid_) return;
    submittingInvalid_ = true;
    submitNextInvalidFile();
}

void VXMSDKController::submitNextInvalidFile() {
    std::vector<std::string> entries;
    listRegularFiles(invalidDirectory(), entries);
    if (entries.empty()) {
        VXMDebugLog("[Vexmor] Alternate file submission complete");
        submittingInvalid_ = false;
        return;
    }
    VXMDebugLog("[Vexmor] Submitting alternate files");
    const std::string file = entries.front();
    auto self = shared_from_this();
    // The alternate chain waits a fixed kInvalidRetrySeconds, with no backoff, and keeps
    // submittingInvalid_ set while waiting.
    auto retryLater = [self] {
        VXMDebugLog("[Vexmor] Alternate submission retry scheduled (%lld)",
                    static_cast<long long>(kInvalidRetrySeconds));
        self->after(kInvalidRetrySeconds, [self] { self->submitNextInvalidFile(); });
    };
    if (!ensureReasonableFileAtPath(file)) {
        retryLater();
        return;
    }
    auto settings = this->settings();
    if (!settingsClient_) {
        submittingInvalid_ = false;
        return;
    }
    settingsClient_->submitInvalidRecordAtPath(
        file, settings ? settings->reportsURL() : std::nullopt,
        [self, file, retryLater](std::optional<platform::Error> error) {
            self->queue_->async([self, file, error, retryLater] {
                // A rejection is final: the file is deleted just as after a success. Any other
                // error retries the same file later.
                if (error && !isARejectedError(error)) {
                    retryLater();
                    return;
                }
                if (error) {
                    VXMDebugLog("[Vexmor] Alternate file rejected by server, giving up");
                } else {
                    VXMDebugLog("[Vexmor] Submitted alternate file successfully");
                }
                // If the file cannot be deleted, the chain stops instead of sending it again.
                if (VXMRemoveItem(file)) {
                    self->submitNextInvalidFile();
                } else {
                    self->submittingInvalid_ = false;
                }
            });
        });
}
