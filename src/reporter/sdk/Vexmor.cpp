/*
 * Runs the crash reporter's process-wide entry object. A shared instance is started once with an
 * API key. startUp then installs the defaults store, creates a serial queue and the SDK
 * controller, and builds a session identifier from the installation hash, the clock and the pid.
 * Unless reporting is disabled or the user opted out, it also sets up crash capture; it then adds
 * the settings client, optional beta distribution and, unless opted out, analytics. Afterwards the
 * instance serves as the controller's delegate: loaded settings bound the log ring and custom-key
 * count that loggingSettings reports, and processed crash files are symbolicated and passed to the
 * application's delegate on the main queue.
 */
#include "reporter/sdk/Vexmor.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <syslog.h>  // the priorities
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/core/Console.h"
#include "platform/core/SystemLog.h"
#include "reporter/VXMHost.h"
#include "reporter/VXMMachException.h"
#include "reporter/VXMSafe.h"
#include "reporter/VXMSignal.h"
#include "reporter/analytics/VXMAnalyticsMetadata.h"
#include "reporter/sdk/VXMDefaults.h"
#include "reporter/sdk/VXMUUID.h"

namespace {

constexpr const char* kInstallEventKey = VXMAnalyticsInstallEventKey;

// The reporter's queues may still be hashing when the application exits;
// OpenSSL's exit-time clean-up would free its tables under them. This has to
// be the process's first use of OpenSSL, hence at load time.
[[maybe_unused]] const bool openSSLStaysUp = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// The instance whose settings bound the log ring and the custom keys.
std::atomic<Vexmor*> loggingOwner{nullptr};

// The two start-up messages that are printed whatever the debug flag says.
void printAlways(const std::string& text) {
    platform::consoleLogText(text);
    platform::systemLogText(LOG_NOTICE, text);
}

// Integers print exactly, as signed or unsigned by their stored type; other numbers use %g with
// six significant digits, so 3.14159265 becomes "3.14159" and 1e20 becomes "1e+20".
std::string numberText(const platform::Value& value) {
    if (value.isInteger())
        return value.isUnsignedInteger() ? std::to_string(value.uint64Value())
                                         : std::to_string(value.int64Value());
    char text[64];
    snprintf(text, sizeof text, "%g", value.doubleValue());
    return text;
}

}  // namespace

// Created on first call through a function-local static, so concurrent first calls build one
// instance; it is heap-allocated and never deleted, so its destructor does not run at exit.
Vexmor& Vexmor::sharedInstance() {
    static Vexmor* instance = new Vexmor(Options{});
    return *instance;
}

// clock_ reads options_ after the move, so it depends on options_ being initialised first; without
// a supplied clock the system clock is used.
Vexmor::Vexmor(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::systemClock()) {}

// The queue is synced first so work already queued on it finishes before the delegate is cleared
// and the timers are cancelled.
Vexmor::~Vexmor() {
    if (queue_) queue_->sync([] {});
    setDelegate(nullptr);
    if (thirtySecondTimer_) thirtySecondTimer_->cancel();
    if (conversionTimer_) conversionTimer_->cancel();
    // Its uploads go through our settings client: let running passes end.
    if (analyticsController_) analyticsController_->drain();
    Vexmor* self = this;
    // Clears the logging owner only if it is still this instance; if another instance took
    // ownership since, that owner is left in place.
    loggingOwner.compare_exchange_strong(self, nullptr);
}

// ---- Start ------------------------------------------------------------------

VXMEnvironment Vexmor::defaultEnvironment() {
    VXMEnvironment environment;
    environment.configuration = "unknown";
    environment.compiler = "unknown";
    return environment;
}

// Each overload forwards with a one-second delay and an environment whose configuration and
// compiler read "unknown", unless it supplies its own delay or delegate.
Vexmor* Vexmor::startWithAPIKey(const std::string& apiKey) {
    return startWithAPIKey(apiKey, nullptr, 1.0, defaultEnvironment());
}

Vexmor* Vexmor::startWithAPIKeyAfterDelay(const std::string& apiKey, double delay) {
    return startWithAPIKey(apiKey, nullptr, delay, defaultEnvironment());
}

Vexmor* Vexmor::startWithAPIKey(const std::string& apiKey, VexmorDelegate* delegate) {
    return startWithAPIKey(apiKey, delegate, 1.0, defaultEnvironment());
}

Vexmor* Vexmor::startWithAPIKey(const std::string& apiKey, VexmorDelegate* delegate, double delay) {
    return startWithAPIKey(apiKey, delegate, delay, defaultEnvironment());
}

Vexmor* Vexmor::startWithAPIKey(const std::string& apiKey, VexmorDelegate* delegate, double delay,
                                const VXMEnvironment& environment, platform::Error* error) {
    // The delegate is set before initialising so that machExceptionMask and
    // conversionTrackingIdentifier, asked during start-up, can see it; a null delegate leaves any
    // earlier one in place.
    Vexmor& instance = sharedInstance();
    if (delegate) instance.setDelegate(delegate);
    return instance.initializeWithAPIKey(apiKey, delay, environment, error);
}

Vexmor* Vexmor::initializeWithAPIKey(const std::string& apiKey, double delay,
                                     const VXMEnvironment& environment, platform::Error* error) {
    // An empty key fails with code 1: the message is printed, the error set, nothing is started
    // and nullptr is returned.
    if (apiKey.empty()) {
        const std::string reason = "Vexmor cannot start with the API key '" + apiKey + "'";
        printAlways("[Vexmor] " + std::string(VexmorExceptionDomain) + ": " + reason);
        platform::setError(error, platform::Error{VexmorExceptionDomain, 1, reason});
        return nullptr;
    }
    // The crash context exists only if crash capture was set up, so after a start with reporting
    // disabled or opted out, repeat calls fall through to call_once, which still runs startUp at
    // most once per instance.
    if (VXMContextIsInitialized()) {
        printAlways(
            "[Vexmor] startWithAPIKey: called more than once. startWithAPIKey: should only be "
            "called once, at app launch time. This call is being ignored.");
        return this;
    }
    std::call_once(once_, [&] { startUp(apiKey, delay, environment); });
    return this;
}

Vexmor* Vexmor::start(platform::Error* error) {
    // Fails with code 2 unless kitInfo_ is a dictionary with a string under "APIKey"; otherwise
    // starts exactly as the plain key overload does.
    const std::string* key = kitInfo_["APIKey"].ifString();
    if (!kitInfo_.isDictionary() || !key) {
        const std::string reason = "Kit info missing for Vexmor kit";
        printAlways("[Vexmor] " + reason);
        platform::setError(error, platform::Error{VexmorExceptionDomain, 2, reason});
        return nullptr;
    }
    return startWithAPIKey(*key, nullptr, 1.0, defaultEnvironment(), error);
}

void Vexmor::startUp(const std::string& apiKey, double delay, const VXMEnvironment& environment) {
    // The installation UUID and every other reporter key live in the
    // application's defaults.
    VXMHostSetDefaultsStore(
        VXMDefaultsStore{[](const std::string& key) { return VXMDefaults().stringForKey(key); },
                         [](const std::string& key, const std::string& value) {
                             VXMDefaults().setObject(key, value);
                         }});
    // Must follow the store installation, because the installation UUID is read and, if new, saved
    // through that store.
    const std::string installationHash = VXMHashNSString(VXMHostInstallationUUID());
    // The HTTP library's global set-up is not thread-safe: done here, before
    // crash capture and the pipeline start threads.
    VXMWebClient::prepareTransport();

    queue_ = platform::DispatchQueue::serial("com.vexmor.queue");
    {
        // apiKey_ is guarded by mutex_ because apiKey() may read it from another thread.
        std::lock_guard lock(mutex_);
        apiKey_ = apiKey;
    }
    collectProcesses_ = false;
    VXMDebugLog("[Vexmor] Welcome to Vexmor %s", version());

    auto controller = VXMSDKController::create(clock_, options_.rootPath);
    controller->setDelegate(this);
    // If controller set-up fails, start-up stops here with controller_ still empty, so the
    // controller-dependent paths below and in checkForCrashMarker do nothing.
    if (!controller->setup()) return;
    {
        std::lock_guard lock(mutex_);
        // A prompt given to setPermissionPrompt before the controller existed is handed on here.
        if (prompt_) controller->setPermissionPrompt(prompt_);
    }

    const std::vector<uint8_t> segment(installationHash.begin(), installationHash.end());
    // The session UUID is derived from the installation hash bytes, the current time and this
    // process's pid.
    auto session = VXMUUID::create(segment, clock_.now(), static_cast<uint32_t>(getpid()));
    // Without a session identifier there is nothing to file a crash under:
    // the reporter stays inert and the application runs on.
    if (!session) return;
    // controller_ and sessionIdentifier_ are set only once a session exists; every later step
    // relies on both.
    sessionIdentifier_ = session->stringValue();
    controller_ = controller;

    // The user's opt-out: no crash is captured and no event is recorded.
    const bool optedOut = VXMSettings::userOptedOut();
    if (optedOut) VXMDebugLog("[Vexmor] Collection turned off by the user");
    if (!options_.disableCrashReporting && !optedOut) {
        setupCrashHandling(apiKey, sessionIdentifier_, environment);
        if (VXMContextIsInitialized())
            VXMDupAndSwapString(&vxmContext.writable->device.batteryLevel, std::string("0.0"),
                                false);
    }
    lastSessionWasCrash_ = false;

    // settingsClient_ owns the client; the controller receives only a raw pointer, as do the beta
    // and analytics callbacks below.
    settingsClient_ = std::make_unique<VXMSettingsClient>(controller_->settingsEndpoint());
    settingsClient_->setSDKKitVersions(kitVersions_);
    settingsClient_->setDelegate(this);
    controller_->setSettingsClient(settingsClient_.get());

    if (VXMHostEnableBetaDistribution()) {
        betaClient_ = std::make_unique<VXMBetaClient>();
        betaClient_->setDelegate(this);
        VXMBetaClient* client = betaClient_.get();
        betaController_ = VXMBetaController::create(
            [client](const std::string& url, VXMBetaClient::Completion done) {
                client->getUpdateWithURL(url, std::move(done));
            },
            clock_);
        // No "Vexmor" table ships: the prompt keeps its default texts.
        betaController_->setPromptTexts(applicationName());
    }
    // Analytics must start after the settings client exists, since its uploader posts through that
    // client.
    if (!optedOut) startAnalytics();

    // Reads and removes the previous run's marker before the startup flow begins, setting
    // lastSessionWasCrash_, which controllerWillProcessFile consults.
    checkForCrashMarker();
    controller_->beginStartupFlowAfterDelay(delay);

    // In debug mode the installed handlers are checked once, two seconds after start, on the
    // context queue.
    if (VXMDebugMode() && VXMContextIsInitialized())
        platform::dispatchAfter(
            std::chrono::seconds(2), queue_, [] { VXMContextQueueSync(VXMContextCheckHandlers); },
            clock_);
}

void Vexmor::startAnalytics() {
    if (VXMHostIsAppExtension()) return;
    // Without the crash context there is no metadata, and no controller.
    std::optional<std::string> metadata = VXMAnalyticsMetadataJSON();
    // A missing metadata JSON leaves analyticsController_ empty, and every later analytics call is
    // skipped.
    if (!metadata) return;
    VXMAnalyticsController::Config config;
    VXMSettingsClient* client = settingsClient_.get();
    config.uploader = [client](const std::vector<std::string>& paths, const std::string& url,
                               VXMAnalyticsController::Completion completion) {
        client->submitEventLogFilesAtPaths(paths, url, std::move(completion));
    };
    config.sessionIdentifier = sessionIdentifier_;
    config.analyticsRootDirectory = controller_->analyticsDirectory();
    config.metadataJSON = std::move(*metadata);
    config.identifierGenerator = std::make_shared<VXMAnalyticsIdentifierGenerator>();
    config.timestampGenerator = std::make_shared<VXMAnalyticsTimestampGenerator>(clock_);
    config.defaults = &VXMDefaults();
    config.clock = &clock_;
    // Evaluated each time the controller asks, not once at start-up.
    config.installationIsNew = [] { return VXMHostShouldGenerateInstallEvent(); };
    analyticsController_ = VXMAnalyticsController::create(std::move(config));
    if (analyticsController_) {
        // The install event is logged before the launch event.
        analyticsController_->logAppInstalled();
        analyticsController_->logAppLaunched();
    }

    // The settings requests carry the conversion events: ask again hourly.
    if (vxmContext.readOnly->conversionTrackingEnabled) {
        conversionTimer_ = platform::DispatchTimer::create(queue_, clock_);
        conversionTimer_->setHandler([] {
            if (VXMContextIsInitialized() && vxmContext.writable->conversionCallback)
                vxmContext.writable->conversionCallback();
        });
        // The first conversion refresh fires an hour after start, then hourly on queue_; the
        // callback reloads controller settings.
        conversionTimer_->scheduleAfter(std::chrono::seconds(3600), std::chrono::seconds(3600));
    }
}

void Vexmor::setupCrashHandling(const std::string& apiKey, const std::string& sessionIdentifier,
                                const VXMEnvironment& environment) {
    const std::string directory = controller_->crashFileDirectory();
    const std::string normalised = VXMNormalizeUUID(sessionIdentifier);
    VXMContextSetup setup;
    setup.apiKey = apiKey;
    setup.sessionIdentifier = sessionIdentifier;
    // For directory "/d" and normalised id "abc" this gives "/d/abc.vxmrecord" and
    // "/d/abc.vxmlog", while the session log is always "/d/session.vxmlog".
    setup.recordPath = directory + "/" + normalised + ".vxmrecord";
    setup.markerPath = controller_->crashMarkerFilePath();
    setup.identifierFlags = 15;
    setup.sessionLogPath = directory + "/session.vxmlog";
    setup.crashLogPath = directory + "/" + normalised + ".vxmlog";
    setup.conversionTrackingIdentifier = conversionTrackingIdentifier();
    setup.environment = environment;
    setup.machExceptionMask = machExceptionMask();
    // A weak pointer keeps the callback from holding the controller alive; once the controller is
    // gone the callback does nothing.
    std::weak_ptr<VXMSDKController> controller = controller_;
    setup.conversionCallback = [controller] {
        if (auto c = controller.lock()) c->loadSettings(nullptr);
    };
    // Ownership and the settings source are registered before the context is created, so logging
    // set up during creation already reads this instance's limits.
    loggingOwner.store(this);
    VXMLoggingSetSettingsSource(&Vexmor::loggingSettings);
    VXMContextCreate(setup);
}

// With no owner the default settings are returned; a negative log buffer size becomes 0 and a key
// count above 4294967295 is capped there, so -5 gives 0.
VXMLoggingSettings Vexmor::loggingSettings() {
    VXMLoggingSettings settings;
    if (Vexmor* owner = loggingOwner.load()) {
        settings.loaded = owner->settingsLoaded_.load();
        settings.logBufferSize = static_cast<uint64_t>(std::max<int64_t>(owner->logBufferSize_, 0));
        settings.attributesCount =
            static_cast<uint32_t>(std::min<uint64_t>(owner->attributesCount_.load(), UINT32_MAX));
    }
    return settings;
}

uint32_t Vexmor::machExceptionMask() {
    VexmorDelegate* d = delegate();
    if (!d) return 0;
    uint32_t mask = 0;
    // One unanswered signal discards the whole mask, including bits already set, and returns 0; an
    // answer of false just leaves that signal's bits out.
    for (int signal : VXMFatalSignals) {
        std::optional<bool> deliver = d->vexmorEnsureDeliveryOfUnixSignal(*this, signal);
        if (!deliver) return 0;
        if (*deliver) mask |= VXMMachExceptionMaskForSignal(signal);
    }
    return mask;
}

std::string Vexmor::conversionTrackingIdentifier() {
    VexmorDelegate* d = delegate();
    if (!d) return {};
    // Empty when there is no delegate or it gives no identifier.
    return d->vexmorIdentifierForConversionTracking(*this).value_or("");
}

void Vexmor::checkForCrashMarker() {
    if (!controller_) return;
    const std::string marker = controller_->crashMarkerFilePath();
    struct stat info {};
    // The marker's existence alone marks the previous run as crashed.
    lastSessionWasCrash_ = stat(marker.c_str(), &info) == 0;
    if (!lastSessionWasCrash_) return;
    // Removed so the next launch does not report the same crash again; a failed removal is only
    // logged.
    if (unlink(marker.c_str()) != 0) VXMDebugLog("[Vexmor] Unable to remove crash marker file");
    if (delegate()) {
        platform::mainQueue()->async([this] {
            // The delegate is looked up again on the main queue, as it may have been replaced or
            // cleared since dispatch.
            if (VexmorDelegate* d = delegate())
                d->vexmorDidDetectCrashDuringPreviousExecution(*this);
        });
    }
}

// ---- Identity and custom keys ---------------------------------------------------

void Vexmor::setUserIdentifier(const std::optional<std::string>& identifier) {
    // Without a crash context the value is dropped, not kept for a later start; the same holds for
    // the name, email and platform setters.
    if (!VXMContextIsInitialized()) return;
    VXMDupAndSwapString(&vxmContext.writable->logging.userIdentifier, identifier, true);
}

void Vexmor::setUserName(const std::optional<std::string>& name) {
    if (!VXMContextIsInitialized()) return;
    VXMDupAndSwapString(&vxmContext.writable->logging.userName, name, true);
}

void Vexmor::setUserEmail(const std::optional<std::string>& email) {
    if (!VXMContextIsInitialized()) return;
    VXMDupAndSwapString(&vxmContext.writable->logging.userEmail, email, true);
}

std::optional<std::string> Vexmor::confirmCustomIdentifierValue(const platform::Value& value) {
    // Strings pass through unchanged, null yields no value, and anything else becomes its
    // description.
    if (const std::string* text = value.ifString()) return *text;
    if (value.isNull()) return std::nullopt;
    return value.description();
}

void Vexmor::setObjectValue(const platform::Value& value, const std::string& key) {
    std::optional<std::string> text;
    // Strings win over numbers, which win over descriptions; a null value records nothing and
    // leaves any earlier value for the key in place.
    if (const std::string* s = value.ifString()) {
        text = *s;
    } else if (value.isNumber()) {
        text = numberText(value);
    } else if (!value.isNull()) {
        text = value.description();
    }
    if (!text) return;
    // The text is percent-escaped before being stored as a session attribute.
    VXMAddSessionCustomAttribute(key.c_str(), VXMPercentEscape(*text).c_str());
}

void Vexmor::setIntValue(int value, const std::string& key) {
    // Passed as a string, so it takes the string branch rather than numberText.
    setObjectValue(platform::Value(std::to_string(value)), key);
}

void Vexmor::setBoolValue(bool value, const std::string& key) {
    // Booleans are recorded as the strings "YES" and "NO".
    setObjectValue(platform::Value(value ? "YES" : "NO"), key);
}

void Vexmor::setFloatValue(float value, const std::string& key) {
    char text[64];
    // %f always gives six decimals, so 1.5f is stored as "1.500000".
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    setObjectValue(platform::Value(text), key);
}

void Vexmor::setDevelopmentPlatformName(const std::string& name) {
    if (!VXMContextIsInitialized()) return;
    VXMDupAndSwapString(&vxmContext.writable->devPlatformName, name, true);
}

void Vexmor::setDevelopmentPlatformVersion(const std::string& version) {
    if (!VXMContextIsInitialized()) return;
    VXMDupAndSwapString(&vxmContext.writable->devPlatformVersion, version, true);
}

void Vexmor::recordExceptionName(const std::string& name, const std::string& reason,
                                 const std::vector<VXMStackFrameInput>& frames) {
    VXMRecordCustomException(name, reason, frames);
}

void Vexmor::crash() {
    VXMContextCheckHandlers();
    __builtin_trap();
}

void Vexmor::raiseObjCException() noexcept {
    VXMContextCheckHandlers();
    std::vector<int> empty;
    // Escapes this noexcept function, so the terminate handler records it.
    static_cast<void>(empty.at(0));
    std::terminate();
}

bool Vexmor::debugMode() const {
    return VXMDebugMode();
}

void Vexmor::setDebugMode(bool on) {
    VXMSetDebugMode(on);
}

std::string Vexmor::apiKey() const {
    std::lock_guard lock(mutex_);
    return apiKey_;
}

void Vexmor::setPermissionPrompt(std::shared_ptr<VXMPermissionPrompt> prompt) {
    std::lock_guard lock(mutex_);
    // Stored even before start-up so startUp can pass it on to the controller it creates.
    prompt_ = prompt;
    if (controller_) controller_->setPermissionPrompt(std::move(prompt));
}

// ---- Data source --------------------------------------------------------------------

std::string Vexmor::bundleId() const {
    return VXMExecutableGetBundleIdentifier();
}
std::string Vexmor::applicationName() const {
    return VXMExecutableGetApplicationName();
}
std::string Vexmor::bundleVersion() const {
    return VXMExecutableGetBundleVersion();
}
std::optional<std::string> Vexmor::shortBundleVersion() const {
    return VXMExecutableGetShortBundleVersion();
}
std::optional<std::map<std::string, std::string>> Vexmor::executableSlices() const {
    return VXMExecutableGetExecutableSlices();
}
std::string Vexmor::minimumSDKVersion() const {
    return VXMExecutableGetMinimumSDKVersion();
}
std::string Vexmor::builtSDKVersion() const {
    return VXMExecutableGetBuiltSDKVersion();
}
unsigned Vexmor::deliveryMechanism() const {
    return VXMExecutableGetDeliveryMechansim();
}
unsigned Vexmor::deviceState() const {
    return VXMHostState();
}
bool Vexmor::contextIsInitialized() const {
    return VXMContextIsInitialized();
}

platform::Value Vexmor::identificationDictionary() const {
    platform::Value dictionary = platform::Value::dictionary();
    // Before the context exists an empty dictionary is returned.
    if (!VXMContextIsInitialized() || !vxmContext.readOnly) return dictionary;
    const VXMHostData& host = vxmContext.readOnly->host;
    const std::pair<const char*, const char*> identifiers[] = {
        {VXMClientDeviceIdKey, host.deviceId},
        {VXMClientVendorIdKey, host.vendorId},
        {VXMClientAdvertisingIdKey, host.advertisingId},
        {VXMClientInstallationIdKey, host.installId},
        {VXMClientFontTokenKey, host.fontToken},
    };
    // Only identifiers the host actually filled in are added; model and OS version are likewise
    // added only when available.
    for (const auto& [key, value] : identifiers)
        if (value) dictionary.set(key, value);
    if (auto model = VXMHostGetModel()) dictionary.set(VXMClientModelKey, *model);
    if (auto os = VXMHostGetOSVersionNameWithOSVersion())
        dictionary.set(VXMClientOSVersionKey, *os);
    return dictionary;
}

std::optional<VXMAppIcon> Vexmor::icon() const {
    std::optional<VXMIcon> icon = appIconController_.applicationIcon();
    // Nothing is returned when the icon controller has no icon.
    if (!icon) return std::nullopt;
    return VXMAppIcon{icon->dataHash(), icon->prerendered(), icon->width(), icon->height(),
                      icon->data()};
}

std::optional<platform::Value> Vexmor::eventArray() const {
    // Built from the defaults, the current install-event decision and the clock's current time.
    return VXMAnalyticsEventArray(VXMDefaults(), VXMHostShouldGenerateInstallEvent(), clock_.now());
}

void Vexmor::removeInstallEventKey() {
    // The install event key is removed only when conversion tracking is on and a value is actually
    // stored.
    if (!VXMHostConversionTrackingIsEnabled()) return;
    if (!VXMDefaults().objectForKey(kInstallEventKey).isNull())
        VXMDefaults().removeObjectForKey(kInstallEventKey);
}

// ---- Controller delegate ----------------------------------------------------------------

void Vexmor::controllerDidLoadSettings(VXMSDKController&,
                                       const std::shared_ptr<const VXMSettings>& settings) {
    // Both limits are written before settingsLoaded_, so a logging reader that sees loaded as true
    // also sees them.
    logBufferSize_ = settings->logBufferSize();
    attributesCount_ = settings->maxCustomKeyValuePairs();
    settingsLoaded_ = true;
    // Beta settings are applied only on the first load; that same load triggers the update check.
    if (betaController_ && !betaController_->hasSettings()) {
        betaController_->setSettings(
            {settings->betaUpdateEndpoint(), settings->betaUpdateSuspendDurationSecs()});
        betaController_->checkForUpdate();
    }
    if (analyticsController_) {
        VXMAnalyticsSettings analytics;
        analytics.shouldCollectAnalytics = settings->shouldCollectAnalytics();
        analytics.analyticsURL = settings->analyticsURL();
        analytics.shouldFlushOnBackground = settings->shouldFlushAnalyticsOnBackground();
        // Negative values become 0 and larger ones the cap, so a flush interval of -1 gives 0 and
        // 5000000000 gives 4294967295.
        auto clamp = [](int64_t v, uint64_t max) {
            return static_cast<uint64_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(max)));
        };
        analytics.maxByteSizePerFile = clamp(settings->maxByteSizePerFile(), INT64_MAX);
        analytics.flushIntervalSecs =
            static_cast<uint32_t>(clamp(settings->flushIntervalSecs(), UINT32_MAX));
        analytics.maxPendingSendFileCount =
            static_cast<uint32_t>(clamp(settings->maxPendingSendFileCount(), UINT32_MAX));
        analyticsController_->setSettings(analytics);
    }
}

void Vexmor::controllerWillProcessFile(VXMSDKController&, VXMCrashFile& file) {
    if (!VXMContextIsInitialized()) return;
    // The executable UUID and the binary image map are read under the context queue, so they are
    // not changed mid-read.
    VXMContextQueueSync([&file] {
        const VXMBinaryImage& executable = vxmContext.readOnly->executable.image;
        file.setProcessingExecutableUUID(
            executable.uuid ? std::optional<std::string>(VXMUUIDToNSString(executable.uuid))
                            : std::nullopt);
        file.symbolicateWithUUIDMap(VXMBinaryImageMap(&vxmContext.writable->binaryImages));
    });
    // The previous crash is logged to analytics only when the file has a crash date.
    if (lastSessionWasCrash_ && analyticsController_)
        if (auto date = file.crashedOnDate())
            analyticsController_->logPreviousSessionCrashedOnDate(*date);
    if (lastSessionWasCrash_ && delegate()) {
        // A shared copy is made because the file reference is not guaranteed to live until the
        // main queue runs.
        auto copy = std::make_shared<VXMCrashFile>(file);
        platform::mainQueue()->async([this, copy] {
            if (VexmorDelegate* d = delegate())
                d->vexmorDidDetectCrashDuringPreviousExecution(*this, *copy);
        });
    }
}

void Vexmor::controllerCollectProcesses(VXMSDKController&, bool collect) {
    // Stored first so a running timer stops refreshing once collection is switched off; the timer
    // itself is not cancelled.
    collectProcesses_ = collect;
    if (!collect || !VXMContextIsInitialized()) return;
    VXMContextQueueSync(
        [] { VXMProcessUpdateExteralProcesses(&vxmContext.writable->externalProcesses); });
    std::lock_guard lock(mutex_);
    // At most one timer is created, checked under mutex_; processes are refreshed at once and then
    // every thirty seconds on the main queue.
    if (thirtySecondTimer_) return;
    thirtySecondTimer_ = platform::DispatchTimer::create(platform::mainQueue(), clock_);
    thirtySecondTimer_->setHandler([this] {
        if (!collectProcesses_ || !VXMContextIsInitialized()) return;
        VXMContextQueueSync(
            [] { VXMProcessUpdateExteralProcesses(&vxmContext.writable->externalProcesses); });
    });
    thirtySecondTimer_->scheduleAfter(std::chrono::seconds(30), std::chrono::seconds(30));
}
