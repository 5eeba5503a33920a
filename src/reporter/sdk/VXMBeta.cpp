/*
 * The client turns an endpoint into an update-check request and reports a dictionary answer or an
 * error. The controller decides when to ask. maybeGetUpdate moves a check onto its serial queue,
 * marks it in progress under mutex_ and calls the injected fetch. The fetch's callback goes back
 * onto the queue to run finished. A dictionary answer clears the flags, may replace the stored
 * update and starts the suspension timer. Any other outcome sets retrying_ and schedules a new
 * maybeGetUpdate after kRetryDelay. mutex_ guards every flag and the stored update, so the getters
 * can be called from any thread.
 */
#include "reporter/sdk/VXMBeta.h"

#include "reporter/VXMSafe.h"

namespace {
// The wait between a failed check and its retry. It is scheduled through clock_, so it runs on the
// controller's clock and not on wall time.
constexpr auto kRetryDelay = std::chrono::seconds(900);
}

std::string VXMBetaClient::appendUpdateQueryParamsToURL(const std::string& url) const {
    std::string out = url;
    out += url.find('?') == std::string::npos ? "?" : "&";
    // With no delegate, build_version is still sent, with an empty value. display_version, by
    // contrast, is added only when the delegate returns one.
    out += "build_version=" +
           VXMWebClient::escapeURLString(delegate_ ? delegate_->bundleVersion() : std::string());
    if (auto shortVersion = delegate_ ? delegate_->shortBundleVersion() : std::nullopt)
        out += "&display_version=" + VXMWebClient::escapeURLString(*shortVersion);
    out += "&instance=" + VXMWebClient::escapeURLString(instanceIdentifier());
    out += "&source=" + sourceString();
    return out;
}

void VXMBetaClient::getUpdateWithURL(const std::string& url, Completion completion) {
    const std::string full = appendUpdateQueryParamsToURL(url);
    auto request = VXMWebRequest::requestWithMethod("GET", "");
    request->setURL(full);
    VXMDebugLog("[Vexmor] Beta Update-Check url string: '%s'", full.c_str());
    // The identification header is attached only when the data exists and is non-empty.
    if (auto identification = identificationData(); identification && !identification->empty())
        request->addValueForHTTPHeaderField(VXMNSDataToNSString(*identification), "X-VEXMOR-D");
    // The API-key header is always added; without a delegate its value is empty.
    request->addValueForHTTPHeaderField(delegate_ ? delegate_->APIKey() : std::string(),
                                        VXM_API_KEY_HEADER);
    webClient_->startRequest(request, [completion = std::move(completion)](
                                          const std::shared_ptr<VXMWebResponse>& response) {
        VXMDebugLog("[Vexmor] Beta update-check response: {status: %ld}",
                    static_cast<long>(response->statusCode()));
        // A transport error is checked first and wins even if a body came back. Every branch calls
        // the completion exactly once, with a value or an error but never both.
        if (response->error()) {
            completion(std::nullopt, response->error());
        } else if (response->wasSuccessful() && response->body().isDictionary()) {
            completion(response->body(), std::nullopt);
        } else {
            completion(std::nullopt, platform::Error{VXMBetaErrorDomain, -1, "No beta update"});
        }
    });
}

VXMBetaUpdate::VXMBetaUpdate(const platform::Value& answer, const std::string& applicationName,
                             const Localizer& localized)
    : url(answer["url"].stringValue()) {
    // version stays unset unless "version_string" holds a string.
    if (const std::string* v = answer["version_string"].ifString()) version = *v;
    // Each text is the localizer's result, or the fallback when there is no localizer or it
    // returns an empty string.
    auto text = [&](const char* key, const char* fallback) {
        std::string found = localized ? localized(key, fallback) : std::string();
        return found.empty() ? std::string(fallback) : found;
    };
    promptTitle = text(kPromptTitleKey, "New Build Available");
    promptMessage = text(kPromptMessageKey, "A new version of %@ is available for testing.");
    // Only the first "%@" is replaced. With "Notes" as the name, the default message becomes "A
    // new version of Notes is available for testing." A localized message with no "%@" is kept
    // unchanged.
    if (auto at = promptMessage.find("%@"); at != std::string::npos)
        promptMessage.replace(at, 2, applicationName);
    cancelLabel = text(kCancelKey, "Cancel");
    installLabel = text(kInstallKey, "Install");
}

// The constructor is private and the controller relies on shared_from_this, so it can only be made
// here as a shared_ptr.
std::shared_ptr<VXMBetaController> VXMBetaController::create(Fetch fetch, platform::Clock& clock) {
    return std::shared_ptr<VXMBetaController>(new VXMBetaController(std::move(fetch), clock));
}

VXMBetaController::VXMBetaController(Fetch fetch, platform::Clock& clock)
    : fetch_(std::move(fetch)),
      clock_(clock),
      queue_(platform::DispatchQueue::serial("com.vexmor.beta")) {}

void VXMBetaController::setSettings(Settings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

void VXMBetaController::setPromptTexts(std::string applicationName,
                                       VXMBetaUpdate::Localizer localized) {
    std::lock_guard lock(mutex_);
    applicationName_ = std::move(applicationName);
    localized_ = std::move(localized);
}

bool VXMBetaController::hasSettings() const {
    std::lock_guard lock(mutex_);
    return settings_.has_value();
}

// Checks need settings and no active suspension. retrying_ and checking_ are tested later, on the
// queue.
bool VXMBetaController::shouldGetUpdates() const {
    std::lock_guard lock(mutex_);
    return settings_ && !suspended_;
}

bool VXMBetaController::checksSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

bool VXMBetaController::retrying() const {
    std::lock_guard lock(mutex_);
    return retrying_;
}

std::optional<VXMBetaUpdate> VXMBetaController::update() const {
    std::lock_guard lock(mutex_);
    return update_;
}

void VXMBetaController::checkForUpdate() {
    // An update found is only kept: there is no prompt on this platform.
    maybeGetUpdate(nullptr);
}

void VXMBetaController::maybeGetUpdate(std::function<void()> completion) {
    if (!shouldGetUpdates()) return;
    auto self = shared_from_this();
    // completion may be null; finished tests it before calling.
    queue_->async([self, completion] {
        std::optional<std::string> endpoint;
        {
            std::lock_guard lock(self->mutex_);
            // One check at a time; none while a retry waits.
            if (self->retrying_ || self->checking_) return;
            self->checking_ = true;
            // settings_ was present when shouldGetUpdates passed, and setSettings only ever
            // assigns a value, so it is still set here.
            endpoint = self->settings_->updateEndpoint;
        }
        VXMDebugLog("[Vexmor] Loading beta update");
        if (!endpoint) {
            // Nothing to ask: treated as a failed check.
            self->finished(std::nullopt,
                           platform::Error{VXMBetaErrorDomain, -1, "No update endpoint"},
                           completion);
            return;
        }
        // The fetch may answer on any thread. Posting back to queue_ keeps finished serialized
        // with the check body and the retry timer.
        self->fetch_(*endpoint, [self, completion](std::optional<platform::Value> answer,
                                                   std::optional<platform::Error> error) {
            self->queue_->async(
                [self, answer, error, completion] { self->finished(answer, error, completion); });
        });
    });
}

void VXMBetaController::finished(std::optional<platform::Value> answer,
                                 std::optional<platform::Error> error,
                                 std::function<void()> completion) {
    // Success needs no error plus a dictionary answer; an error that arrives together with an
    // answer counts as a failure.
    if (!error && answer && answer->isDictionary()) {
        {
            std::lock_guard lock(mutex_);
            checking_ = false;
            retrying_ = false;
            // An answer without a URL keeps the update we had.
            if (answer->contains("url")) update_.emplace(*answer, applicationName_, localized_);
        }
        // This is called only after the lock is released, because temporarilySuspendChecks takes
        // mutex_ itself and std::mutex is not recursive.
        temporarilySuspendChecks();
        VXMDebugLog("[Vexmor] Beta update loaded");
        if (completion) completion();
        return;
    }
    VXMDebugLog("[Vexmor] Failed to load beta update");
    VXMDebugLog("[Vexmor] Beta update load scheduled (%lld)",
                static_cast<long long>(kRetryDelay.count()));
    {
        std::lock_guard lock(mutex_);
        checking_ = false;
        // retrying_ is set before the retry is scheduled, so any check posted in the meantime is
        // dropped on the queue.
        retrying_ = true;
    }
    auto self = shared_from_this();
    platform::dispatchAfter(
        kRetryDelay, queue_,
        [self, completion] {
            {
                std::lock_guard lock(self->mutex_);
                // The flag must be cleared before maybeGetUpdate, or its own retrying_ test would
                // drop this retry. The retry still passes through shouldGetUpdates, so while
                // checks are suspended it is dropped and completion never runs.
                self->retrying_ = false;
            }
            self->maybeGetUpdate(completion);
        },
        clock_);
}

void VXMBetaController::temporarilySuspendChecks() {
    std::lock_guard lock(mutex_);
    if (!settings_) return;
    suspended_ = true;
    // Only the latest suspension's timer may lift it; the earlier one is cancelled.
    if (suspensionTimer_) suspensionTimer_->cancel();
    suspensionTimer_ = platform::DispatchTimer::create(queue_, clock_);
    // The handler holds only a weak pointer; a strong one would make the controller own a timer
    // that owns the controller. If the controller is gone, the handler does nothing.
    std::weak_ptr<VXMBetaController> weak = shared_from_this();
    suspensionTimer_->setHandler([weak] {
        if (auto self = weak.lock()) self->allowChecks();
    });
    // With the default of 3600, allowChecks runs an hour after the answer.
    suspensionTimer_->scheduleAfter(std::chrono::seconds(settings_->suspendDurationSecs));
}

// This lifts the suspension at once, whether called by the timer or directly, and discards any
// pending timer.
void VXMBetaController::allowChecks() {
    std::lock_guard lock(mutex_);
    suspended_ = false;
    if (suspensionTimer_) suspensionTimer_->cancel();
    suspensionTimer_.reset();
}
