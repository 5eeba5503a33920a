/*
 * Decides when to ask the user to rate the application, and runs the ask. Counters and dates kept
 * in user defaults by applicationLaunched and logEvent feed shouldPromptForRating, which gates a
 * store lookup. The lookup runs on a serial queue, reads a few keys from the store's JSON by a
 * text scan, and posts its result back through token_. There connectionSucceeded or
 * connectionError clear currentlyChecking_ and may show the alert through the presenter. A Rate
 * answer opens the ratings page and starts a StoreWatch, which polls for the store's program and
 * opens the page again once that program runs.
 */
#include "utilities/RatePrompt.h"

#include <langinfo.h>

#include <cctype>
#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Logging/LGLogMacros.h"
#include "platform/core/Process.h"
#include "platform/core/UrlHost.h"
#include "platform/core/UserDefaults.h"
#include "platform/core/Value.h"
#include "platform/desktop/URLHandlers.h"
#include "platform/gui/StringTable.h"
#include "reporter/web/VXMWebClient.h"

#ifndef TESSARO_STORE_ENDPOINT
// The endpoint used when neither the environment nor the defaults name one; a build can define its
// own, and lookupIsConfigured tests the result with platform::urlIsPlaceholder.
#define TESSARO_STORE_ENDPOINT "https://store.tessaro.invalid"
#endif

using Clock = std::chrono::system_clock;

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kSecondsPerWeek = 604800.0;
// Compared with appStoreGenreID in messageText to choose the game wording over the application
// wording.
constexpr uint64_t kGamesGenreID = 6014;
// How long promptForRating waits before trying again while onlyPromptIfMainWindowIsAvailable holds
// and no main window exists.
constexpr auto kMainWindowRetry = std::chrono::milliseconds(500);

// Guards gInfo, which setApplicationInfo writes and sharedInstance copies once when it first
// builds the instance; a later setApplicationInfo does not change that instance.
std::mutex gInfoMutex;
RatePrompt::ApplicationInfo gInfo;

// Dates come back from the defaults file as ISO 8601 UTC text.
std::optional<Clock::time_point> dateFromValue(const platform::Value& v) {
    // A stored date value is taken as it is; only text needs parsing.
    if (const auto* d = v.ifDate()) return *d;
    const auto* s = v.ifString();
    if (!s) return std::nullopt;
    std::tm tm{};
    int year, mon, day, h, m, sec, consumed = 0;
    // %n records how many characters the six fields used, so the fraction and the "Z" can be
    // checked after them. The check counts only the six conversions.
    if (std::sscanf(s->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &mon, &day, &h, &m, &sec,
                    &consumed) != 6) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    long long micros = 0;
    const char* rest = s->c_str() + consumed;
    // A fraction ".25" is read by strtod as 0.25 and becomes 250000 microseconds.
    if (*rest == '.') {
        char* end = nullptr;
        double frac = std::strtod(rest, &end);
        micros = std::llround(frac * 1e6);
        rest = end;
    }
    // Anything but a bare "Z" after the seconds (an offset such as "+01:00", or trailing text)
    // rejects the value.
    if (std::string_view(rest) != "Z") return std::nullopt;
    // timegm reads the fields as UTC, matching the "Z" the text was required to end with.
    std::time_t t = timegm(&tm);
    return Clock::from_time_t(t) + std::chrono::microseconds(micros);
}

// The country of the user's locale ("en_GB.UTF-8" gives "GB"); "US" when the
// locale names none.
std::string localeCountry() {
    // The first of these variables that is set and non-empty decides alone. If it has no '_' (for
    // example "C"), or its letters after '_' are not exactly two, the loop breaks and the answer
    // is "US".
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        auto us = s.find('_');
        if (us == std::string::npos) break;
        std::string country;
        for (size_t i = us + 1; i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]));
             ++i) {
            country += s[i];
        }
        if (country.size() == 2) return country;
        break;
    }
    return "US";
}

// Encodes one code point as UTF-8 in one to four bytes. For example U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads exactly four hex digits starting at `at`, in either case ("00e9" gives 0xE9). The answer
// is none when fewer than four characters remain or any of them is not hex.
std::optional<uint32_t> hex4(const std::string& s, size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v |= static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return v;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again within
    // the same call.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
}

// Strips isspace characters from both ends; a string of only whitespace gives an empty string.
std::string trimWhite(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Numeric comparison of dotted versions: true when `a` is newer than `b`.
bool versionIsNewer(const std::string& a, const std::string& b) {
    // Splits at each dot and reads each piece with atoll, so a piece that is not a number counts
    // as 0, and an empty string gives one 0.
    auto parts = [](const std::string& v) {
        std::vector<long long> out;
        size_t at = 0;
        while (at <= v.size()) {
            size_t dot = v.find('.', at);
            std::string piece =
                v.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
            out.push_back(std::atoll(piece.c_str()));
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        return out;
    };
    auto pa = parts(a), pb = parts(b);
    size_t n = std::max(pa.size(), pb.size());
    // Padding the shorter list with zeros makes "1.0" and "1" equal, so neither is newer.
    pa.resize(n, 0);
    pb.resize(n, 0);
    // The vectors compare element by element as numbers: "1.10" gives {1,10}, which beats {1,9}
    // from "1.9", although the texts would compare the other way.
    return pa > pb;
}

// GET over the web client: certificates checked, no redirects for anything
// but GET, and no hang (the transport ends a stalled transfer).
RatePrompt::FetchResult webFetch(const std::string& url, double timeoutSeconds) {
    RatePrompt::FetchResult result;
    VXMWebClient client(url);
    auto request = VXMWebRequest::requestWithMethod("GET", "");
    request->setURL(url);
    request->setTimeoutInterval(timeoutSeconds);
    // syncStartRequest returns only after the handler has run, so `result` is filled when it is
    // returned. A missing response becomes a code-0 error in kRatePromptErrorDomain, a response
    // error is copied as it is, and otherwise the data becomes the body.
    client.syncStartRequest(request, [&](const std::shared_ptr<VXMWebResponse>& response) {
        if (!response) {
            result.error = platform::Error{kRatePromptErrorDomain, 0, ""};
            return;
        }
        if (response->error()) {
            result.error = *response->error();
            return;
        }
        const auto& data = response->responseData();
        result.body = std::string(data.begin(), data.end());
    });
    return result;
}

// The application delegate answers none of the prompt's messages.
RatePromptDelegate& defaultDelegate() {
    // Built once on first use and shared by every instance with no delegate_ set.
    static RatePromptDelegate d;
    return d;
}

}  // namespace

std::string RatePrompt::defaultLookupBaseURL() {
    return TESSARO_STORE_ENDPOINT;
}

bool RatePrompt::lookupIsConfigured() const {
    return !platform::urlIsPlaceholder(lookupBaseURL);
}

void RatePrompt::setApplicationInfo(ApplicationInfo info) {
    std::lock_guard lk(gInfoMutex);
    gInfo = std::move(info);
}

RatePrompt& RatePrompt::sharedInstance() {
    // The instance is made once, under gInfoMutex, from whatever gInfo holds at that moment. It is
    // never deleted, so the destructor never runs for the shared instance.
    static RatePrompt* instance = [] {
        std::lock_guard lk(gInfoMutex);
        return new RatePrompt(gInfo, platform::UserDefaults::standard());
    }();
    return *instance;
}

RatePrompt::RatePrompt(ApplicationInfo info, platform::UserDefaults& defaults,
                       platform::Clock& clock)
    : appStoreCountry(localeCountry()),
      applicationVersion(std::move(info.version)),
      applicationName(std::move(info.name)),
      applicationBundleID(std::move(info.bundleID)),
      defaults_(defaults),
      clock_(clock),
      fetcher_(webFetch),
      lookupQueue_(platform::DispatchQueue::serial("RatePrompt.lookup")),
      storeWatchQueue_(platform::DispatchQueue::serial("RatePrompt.store")) {
    // The endpoint is chosen in this order: the environment variable, then a non-empty string in
    // the defaults under the same key, then the built-in endpoint.
    const char* fromEnvironment = std::getenv(kRatePromptStoreEndpointKey);
    const platform::Value fromDefaults = defaults_.objectForKey(kRatePromptStoreEndpointKey);
    if (fromEnvironment && *fromEnvironment) {
        lookupBaseURL = fromEnvironment;
    } else if (const std::string* text = fromDefaults.ifString(); text && !text->empty()) {
        lookupBaseURL = *text;
    } else {
        lookupBaseURL = defaultLookupBaseURL();
    }
    while (lookupBaseURL.ends_with('/')) lookupBaseURL.pop_back();
}

RatePrompt::~RatePrompt() {
    // The token that posted results and bound callbacks go through is retired first. The watch is
    // then stopped, and both serial queues are drained, so no task still queued on them is left to
    // run after the object is gone.
    token_.retire();
    stopWatchingForStore();
    waitForLookup();
    waitForStoreWatch();
}

void RatePrompt::log(const std::string& line) const {
    // A logger set on the instance takes every line; without one, lines go to the warning log.
    if (logger_) {
        logger_(line);
    } else {
        LGLogWarn("%s", line.c_str());
    }
}

RatePromptDelegate& RatePrompt::delegate() {
    return delegate_ ? *delegate_ : defaultDelegate();
}

// ---- stored state -----------------------------------------------------------

std::optional<Clock::time_point> RatePrompt::firstUsed() const {
    return dateFromValue(defaults_.objectForKey(kRatePromptFirstUsedKey));
}

std::optional<Clock::time_point> RatePrompt::lastReminded() const {
    return dateFromValue(defaults_.objectForKey(kRatePromptLastRemindedKey));
}

void RatePrompt::setLastReminded(std::optional<Clock::time_point> date) {
    if (date) {
        defaults_.setObject(kRatePromptLastRemindedKey, platform::Value(*date));
    } else {
        defaults_.removeObjectForKey(kRatePromptLastRemindedKey);
    }
}

unsigned RatePrompt::usesCount() const {
    // A missing key reads as 0 here, which is the count a fresh install starts from.
    return static_cast<unsigned>(defaults_.integerForKey(kRatePromptUseCountKey));
}

void RatePrompt::setUsesCount(unsigned count) {
    defaults_.setObject(kRatePromptUseCountKey, platform::Value(static_cast<int64_t>(count)));
}

unsigned RatePrompt::eventCount() const {
    return static_cast<unsigned>(defaults_.integerForKey(kRatePromptEventCountKey));
}

void RatePrompt::setEventCount(unsigned count) {
    defaults_.setObject(kRatePromptEventCountKey, platform::Value(static_cast<int64_t>(count)));
}

float RatePrompt::usesPerWeek() const {
    auto first = firstUsed();
    double since = first ? std::chrono::duration<double>(clock_.now() - *first).count() : 0.0;
    // The uses are divided by the weeks since first use: 14 uses over 1,209,600 seconds (2 weeks)
    // give 7. With no first-use date `since` is 0, so the result is infinite, or NaN for 0 uses.
    // shouldPromptForRating returns before this point in that case unless usesPerWeekForPrompt is
    // 0.
    return static_cast<float>(usesCount() / (since / kSecondsPerWeek));
}

bool RatePrompt::declinedThisVersion() const {
    // An absent key compares unequal, so "declined this version" holds only when the stored
    // version text equals applicationVersion.
    return defaults_.stringForKey(kRatePromptDeclinedVersionKey) == applicationVersion;
}

void RatePrompt::setDeclinedThisVersion(bool declined) {
    if (declined) {
        defaults_.setObject(kRatePromptDeclinedVersionKey, platform::Value(applicationVersion));
    } else {
        defaults_.removeObjectForKey(kRatePromptDeclinedVersionKey);
    }
}

bool RatePrompt::declinedAnyVersion() const {
    auto v = defaults_.stringForKey(kRatePromptDeclinedVersionKey);
    // A declined version is recorded as its version text, so a present, non-empty value means some
    // version was declined.
    return v && !v->empty();
}

bool RatePrompt::ratedThisVersion() const {
    return defaults_.stringForKey(kRatePromptRatedVersionCheckedKey) == applicationVersion;
}

void RatePrompt::setRatedThisVersion(bool rated) {
    if (rated) {
        defaults_.setObject(kRatePromptRatedVersionCheckedKey, platform::Value(applicationVersion));
    } else {
        defaults_.removeObjectForKey(kRatePromptRatedVersionCheckedKey);
    }
}

bool RatePrompt::ratedAnyVersion() const {
    auto v = defaults_.stringForKey(kRatePromptRatedVersionCheckedKey);
    return v && !v->empty();
}

// ---- texts ------------------------------------------------------------------

std::string RatePrompt::withName(const std::string& text) const {
    std::string out = text;
    // Every "%@" is replaced, so a custom text may name the application more than once, or not at
    // all.
    replaceAll(out, "%@", applicationName);
    return out;
}

namespace {
// The application's own table overrides the prompt's built-in text.
std::string promptText(const char* key, const char* fallback) {
    // The key is looked up in the main string table, and the built-in English text is the fallback
    // when the table lacks it.
    return platform::localizedString(key, platform::kMainStringTable, fallback);
}
}  // namespace

std::string RatePrompt::messageTitleText() const {
    return withName(messageTitle ? *messageTitle : promptText("RatePromptMessageTitle", "Rate %@"));
}

std::string RatePrompt::messageText() const {
    // A custom message wins over both built-in texts, and the name is still substituted into it.
    if (message) return withName(*message);
    if (appStoreGenreID == kGamesGenreID) {
        return withName(promptText("RatePromptGameMessage",
                                   "If you enjoy playing %@, would you mind taking a moment to "
                                   "rate it? It won\u2019t take more than a minute. Thanks for "
                                   "your support!"));
    }
    return withName(promptText("RatePromptAppMessage",
                               "If you enjoy using %@, would you mind taking a moment to rate "
                               "it? It won\u2019t take more than a minute. Thanks for your "
                               "support!"));
}

std::string RatePrompt::cancelButtonText() const {
    return withName(cancelButtonLabel ? *cancelButtonLabel
                                      : promptText("RatePromptCancelButton", "No, Thanks"));
}

std::string RatePrompt::rateButtonText() const {
    return withName(rateButtonLabel ? *rateButtonLabel
                                    : promptText("RatePromptRateButton", "Rate It Now"));
}

std::string RatePrompt::remindButtonText() const {
    return withName(remindButtonLabel ? *remindButtonLabel
                                      : promptText("RatePromptRemindButton", "Remind Me Later"));
}

void RatePrompt::warnIfStoreIDIsMissing() const {
    // The warning is given only when neither a custom ratings URL nor a store id is known.
    if (ratingsURL || appStoreID != 0) return;
    log("RatePrompt could not find the App Store ID for this application. If the application "
        "is not intended for App Store release then you must specify a custom ratingsURL.");
}

std::string RatePrompt::ratingsURLText() {
    if (ratingsURL) return *ratingsURL;
    warnIfStoreIDIsMissing();
    // The desktop's software centre shows the application's page for its
    // component id.
    return "appstream://" + applicationBundleID;
}

std::string RatePrompt::lookupURL() const {
    // With base "B", country "GB" and store id 42 the URL is "B/GB/lookup?id=42". With no id, the
    // escaped bundle id is sent as bundleId instead.
    std::string url =
        lookupBaseURL + "/" + VXMWebClient::escapeURLString(appStoreCountry) + "/lookup";
    if (appStoreID) {
        url += "?id=" + std::to_string(appStoreID);
    } else {
        url += "?bundleId=" + VXMWebClient::escapeURLString(applicationBundleID);
    }
    return url;
}

// ---- decisions ----------------------------------------------------------------

void RatePrompt::applicationLaunched() {
    // A missing stored version also differs, so the first launch and every version change reset
    // first use to now, zero both counters and clear the reminder date before this launch is
    // counted. The first launch of a version therefore leaves usesCount at 1.
    if (defaults_.stringForKey(kRatePromptLastVersionUsedKey) != applicationVersion) {
        defaults_.setObject(kRatePromptLastVersionUsedKey, platform::Value(applicationVersion));
        defaults_.setObject(kRatePromptFirstUsedKey, platform::Value(clock_.now()));
        setUsesCount(0);
        setEventCount(0);
        setLastReminded(std::nullopt);
        delegate().ratePromptDidDetectAppUpdate();
    }
    setUsesCount(usesCount() + 1);
    // Launches are always counted, but they prompt only when promptAtLaunch is set.
    if (promptAtLaunch && shouldPromptForRating()) promptIfNetworkAvailable();
}

void RatePrompt::logEvent(bool deferPrompt) {
    setEventCount(eventCount() + 1);
    // With deferPrompt the event is counted only; a later call or launch gets the chance to
    // prompt.
    if (!deferPrompt && shouldPromptForRating()) promptIfNetworkAvailable();
}

bool RatePrompt::shouldPromptForRating() {
    // Reasons are logged only in verbose mode, but every refusal returns false either way.
    auto no = [&](const std::string& reason) {
        if (verboseLogging) log(reason);
        return false;
    };
    char buf[256];
    // Preview mode skips every check below and always logs its reminder.
    if (previewMode) {
        log("RatePrompt preview mode is enabled - make sure you disable this for release");
        return true;
    }
    if (ratedThisVersion()) {
        return no(
            "RatePrompt did not prompt for rating because the user has already rated this "
            "version");
    }
    if (ratedAnyVersion() && !promptAgainForEachNewVersion) {
        return no(
            "RatePrompt did not prompt for rating because the user has already rated this "
            "app, and promptAgainForEachNewVersion is disabled");
    }
    if (declinedThisVersion()) {
        return no(
            "RatePrompt did not prompt for rating because the user has declined to rate this "
            "version");
    }
    auto first = firstUsed();
    // A missing first-use date blocks only when a day threshold or a weekly-use threshold is set;
    // with both at zero the checks go on.
    if (!first && (daysUntilPrompt > 0.0f || usesPerWeekForPrompt != 0.0f)) {
        return no(
            "RatePrompt did not prompt for rating because this is the first time the app has "
            "been launched");
    }
    const auto now = clock_.now();
    if (first &&
        std::chrono::duration<double>(now - *first).count() < daysUntilPrompt * kSecondsPerDay) {
        std::snprintf(buf, sizeof buf,
                      "RatePrompt did not prompt for rating because the app was first used less "
                      "than %g days ago",
                      static_cast<double>(daysUntilPrompt));
        return no(buf);
    }
    // Reaching either threshold is enough. With usesUntilPrompt 10 and eventsUntilPrompt 5, 3 uses
    // and 5 events pass this check.
    if (usesCount() < usesUntilPrompt && eventCount() < eventsUntilPrompt) {
        std::snprintf(buf, sizeof buf,
                      "RatePrompt did not prompt for rating because the app has only been used %i "
                      "times and only %i events have been logged",
                      static_cast<int>(usesCount()), static_cast<int>(eventCount()));
        return no(buf);
    }
    if (usesPerWeek() < usesPerWeekForPrompt) {
        std::snprintf(buf, sizeof buf,
                      "RatePrompt did not prompt for rating because the app has only been used %g "
                      "times per week on average since it was installed",
                      static_cast<double>(usesPerWeek()));
        return no(buf);
    }
    auto reminded = lastReminded();
    // With no reminder date stored, the remind period never blocks.
    if (reminded &&
        std::chrono::duration<double>(now - *reminded).count() < remindPeriod * kSecondsPerDay) {
        std::snprintf(buf, sizeof buf,
                      "RatePrompt did not prompt for rating because the user last asked to be "
                      "reminded less than %g days ago",
                      static_cast<double>(remindPeriod));
        return no(buf);
    }
    return true;
}

// ---- the lookup -------------------------------------------------------------

void RatePrompt::promptIfNetworkAvailable() {
    // An unconfigured endpoint refuses before the flag is taken, so currentlyChecking_ stays false
    // and a later call can try again.
    if (!lookupIsConfigured()) {
        log("RatePrompt did not look the application up: no store endpoint is configured (" +
            std::string(kRatePromptStoreEndpointKey) + ")");
        return;
    }
    bool expected = false;
    // Only the caller that flips currentlyChecking_ from false to true starts a lookup; calls made
    // while one runs return here. The flag is cleared on the main thread when the result arrives.
    if (!currentlyChecking_.compare_exchange_strong(expected, true)) return;
    lookupQueue_->async([this] { checkForConnectivityInBackground(); });
}

void RatePrompt::waitForLookup() {
    // An empty task on the serial queue returns only after every task queued before it has
    // finished.
    lookupQueue_->sync([] {});
}

void RatePrompt::checkForConnectivityInBackground() {
    std::lock_guard lk(lookupMutex_);
    // Configuration is read here and only written on the main thread while no
    // lookup runs (currentlyChecking); results go back by posting.
    const std::string url = lookupURL();
    const std::string bundleID = applicationBundleID;
    const std::string version = applicationVersion;
    // A local copy, because a trackId found below is used for the decision here while the member
    // is updated only by the posted result.
    uint64_t storeID = appStoreID;
    const uint64_t genreID = appStoreGenreID;
    // Preview mode never requires the latest version, so a newer store version cannot block a
    // preview prompt.
    const bool latestOnly = onlyPromptIfLatestVersion && !previewMode;
    const bool preview = previewMode;

    std::optional<platform::Error> error;
    std::optional<uint64_t> newGenre, newStoreID;
    FetchResult fetched;
    try {
        // The fetch waits at most 60 seconds; an exception thrown by the fetcher becomes an error
        // instead of leaving the queue task.
        fetched = fetcher_(url, 60.0);
    } catch (const std::exception& e) {
        fetched.error = platform::Error{"RatePromptErrorDomain", 0, e.what()};
    }
    error = fetched.error;
    if (fetched.body && !error) {
        const std::string& json = *fetched.body;
        auto foundID = valueForKeyInJSON("bundleId", json);
        // Genre and store id are taken only from a record whose bundleId equals ours, and only
        // where none is set yet.
        if (foundID && *foundID == bundleID) {
            if (genreID == 0) {
                if (auto g = valueForKeyInJSON("primaryGenreId", json)) {
                    newGenre = std::strtoull(g->c_str(), nullptr, 10);
                }
            }
            if (storeID == 0) {
                if (auto t = valueForKeyInJSON("trackId", json)) {
                    storeID = std::strtoull(t->c_str(), nullptr, 10);
                    newStoreID = storeID;
                }
            }
            if (latestOnly) {
                auto storeVersion = valueForKeyInJSON("version", json);
                if (storeVersion && versionIsNewer(*storeVersion, version)) {
                    error = platform::Error{kRatePromptErrorDomain,
                                            kRatePromptErrorApplicationIsNotLatestVersion,
                                            "Installed app is not the latest version available"};
                }
            }
        } else if (foundID) {
            error = platform::Error{
                kRatePromptErrorDomain, kRatePromptErrorBundleIdDoesNotMatchAppStore,
                "Application bundle ID does not match expected value of " + *foundID};
        } else if (storeID) {
            error = platform::Error{kRatePromptErrorDomain,
                                    kRatePromptErrorApplicationNotFoundOnAppStore,
                                    "The application could not be found on the App Store."};
        }
    }
    // A POSIX-domain error with code 1 is dropped when a store id is known, so such a lookup goes
    // on as a success.
    if (error && error->domain == platform::kPOSIXErrorDomain && error->code == 1 && storeID) {
        error.reset();
    }

    // The closure captures copies only, so the main-thread step reads nothing the background task
    // owns. The store id and genre found are applied before the outcome is handled.
    token_.post([error, newGenre, newStoreID, storeID, preview](RatePrompt& self) {
        if (newGenre) self.appStoreGenreID = *newGenre;
        if (newStoreID) self.appStoreID = *newStoreID;
        if (error) {
            self.connectionError(error);
        } else if (storeID || preview) {
            self.connectionSucceeded();
        } else {
            // The store does not know the application: no alert, only the
            // warning its ratings page would give.
            self.currentlyChecking_ = false;
            self.warnIfStoreIDIsMissing();
        }
    });
}

void RatePrompt::connectionSucceeded() {
    currentlyChecking_ = false;
    // The flag is cleared before the delegate is asked, so a refused prompt still lets a later
    // lookup run.
    if (!delegate().ratePromptShouldPromptForRating()) return;
    promptForRating();
}

void RatePrompt::connectionError(const std::optional<platform::Error>& error) {
    currentlyChecking_ = false;
    if (error && !error->description.empty()) {
        log("RatePrompt rating process failed because: " + error->description);
    } else {
        log("RatePrompt rating process failed because an unknown error occured");
    }
    // The delegate is called even when no error was passed, with a default-constructed error.
    delegate().ratePromptCouldNotConnectToAppStore(error ? *error : platform::Error{});
}

// ---- the alert ----------------------------------------------------------------

void RatePrompt::promptForRating() {
    // A visible alert or a missing presenter ends the attempt silently, with no retry.
    if (alertVisible_ || !presenter_) return;
    if (onlyPromptIfMainWindowIsAvailable && !presenter_->hasMainWindow()) {
        // Without a main window the attempt is repeated every kMainWindowRetry on the main queue,
        // for as long as the window stays absent. The bound callback goes through token_.
        platform::dispatchAfter(kMainWindowRetry, platform::mainQueue(),
                                token_.bind([](RatePrompt& self) { self.promptForRating(); }),
                                clock_);
        return;
    }
    RatePromptPresenter::AlertTexts texts{messageTitleText(), messageText(), rateButtonText(),
                                          cancelButtonText(), remindButtonText()};
    // Set before showAlert and cleared only after the answer is handled, so no second alert opens
    // while one is up.
    alertVisible_ = true;
    auto answered = token_.bind([](RatePrompt& self, RatePromptPresenter::Response response) {
        switch (response) {
            case RatePromptPresenter::Response::Rate:
                // Rating is recorded for this version before the delegate is told, and the store
                // opens only when the delegate agrees.
                self.setRatedThisVersion(true);
                self.delegate().ratePromptUserDidAttemptToRateApp();
                if (self.delegate().ratePromptShouldOpenAppStore())
                    self.openRatingsPageInAppStore();
                break;
            case RatePromptPresenter::Response::Decline:
                self.setDeclinedThisVersion(true);
                self.delegate().ratePromptUserDidDeclineToRateApp();
                break;
            case RatePromptPresenter::Response::Remind:
                // The reminder date is now, so shouldPromptForRating waits remindPeriod days from
                // this answer.
                self.setLastReminded(self.clock_.now());
                self.delegate().ratePromptUserDidRequestReminderToRateApp();
                break;
        }
        self.alertVisible_ = false;
    });
    presenter_->showAlert(texts, std::move(answered));
}

void RatePrompt::openRatingsPageInAppStore() {
    std::string url = ratingsURLText();
    // The page is opened at once, and again by the watch if the store's program is found running.
    if (presenter_) presenter_->openURL(url);
    openAppPageWhenAppStoreLaunched(url);
}

// ---- the watch for the store ----------------------------------------------------

// One watch: each look runs on the watch queue (the handler lookup reads the
// desktop's databases, the process list /proc); the clock's wake-ups only
// hand the next step on. `ended` is set once, by the watch itself or by
// stop(); after that nothing is scheduled and nothing opened.
struct RatePrompt::StoreWatch : std::enable_shared_from_this<StoreWatch> {
    // `reopen` runs on the main thread at most once, and only while the watch has not ended.
    StoreWatch(platform::Clock& c, platform::DispatchQueuePtr q, std::function<void()> r)
        : clock(c), queue(std::move(q)), reopen(std::move(r)) {}

    platform::Clock& clock;
    const platform::DispatchQueuePtr queue;
    const std::function<void()> reopen;  // on the main thread
    platform::Clock::time_point deadline;
    std::string program;  // the store's executable

    std::mutex mutex;
    bool ended = false;
    std::optional<platform::Clock::Token> pending;

    void start() {
        // The deadline is fixed at start; look stops the watch when a check finds the program
        // absent after it.
        deadline = clock.now() + kStoreWatchLimit;
        queue->async([self = shared_from_this()] { self->firstLook(); });
    }

    void firstLook() {
        auto store = platform::handlerForURLScheme(kRatePromptStoreScheme);
        // With no handler for the store scheme, or one without an executable, the watch ends at
        // once.
        if (!store || store->executable.empty()) return stop();
        program = store->executable;
        look();
    }

    void look() {
        if (isEnded()) return;
        auto self = shared_from_this();
        if (platform::isProgramRunning(program)) {
            // Once the program runs, the page is reopened after kStoreReopenDelay. The main-thread
            // step checks `ended` again, because stop can come in between, and it stops the watch
            // before reopening so the reopen happens only once.
            after(kStoreReopenDelay, [self] {
                platform::mainQueue()->async([self] {
                    if (self->isEnded()) return;
                    self->stop();
                    self->reopen();
                });
            });
        } else if (clock.now() >= deadline) {
            stop();
        } else {
            // Each wake-up moves the next look back onto the watch queue; the clock's thread
            // itself does no work.
            after(kStoreWatchInterval, [self] { self->queue->async([self] { self->look(); }); });
        }
    }

    // Scheduling checks `ended` under the lock, so nothing is scheduled after stop. Each step
    // holds a shared_ptr to the watch, which keeps it alive after storeWatch_ is reset.
    void after(platform::Clock::duration delay, platform::Task step) {
        std::lock_guard lk(mutex);
        if (ended) return;
        pending = clock.schedule(clock.now() + delay, [self = shared_from_this(), step] {
            {
                // `pending` is cleared before the step runs, so a later stop does not cancel a
                // wake-up that has already fired.
                std::lock_guard fired(self->mutex);
                self->pending.reset();
            }
            step();
        });
    }

    bool isEnded() {
        std::lock_guard lk(mutex);
        return ended;
    }

    void stop() {
        std::optional<platform::Clock::Token> token;
        {
            std::lock_guard lk(mutex);
            ended = true;
            // The token is swapped out under the lock so that only one caller gets it to cancel.
            token.swap(pending);
        }
        // Outside the lock: a wake-up that is firing takes it.
        if (token) clock.cancel(*token);
    }
};

void RatePrompt::openAppPageWhenAppStoreLaunched(const std::string& url) {
    // Only one watch runs at a time; starting another ends the old one first.
    stopWatchingForStore();
    storeWatch_ =
        std::make_shared<StoreWatch>(clock_, storeWatchQueue_, token_.bind([url](RatePrompt& self) {
            // The reopen goes through token_ and does nothing without a presenter.
            if (self.presenter_) self.presenter_->openURL(url);
        }));
    storeWatch_->start();
}

void RatePrompt::stopWatchingForStore() {
    // Dropping the pointer does not free the watch while a scheduled step still holds it; stop
    // makes that step do nothing.
    if (!storeWatch_) return;
    storeWatch_->stop();
    storeWatch_.reset();
}

void RatePrompt::waitForStoreWatch() {
    storeWatchQueue_->sync([] {});
}

// ---- the JSON text scan -------------------------------------------------------

std::optional<std::string> RatePrompt::valueForKeyInJSON(const std::string& key,
                                                         const std::string& json) {
    // The first place the quoted key appears anywhere in the text is used, at any depth of
    // nesting.
    size_t keyAt = json.find("\"" + key + "\"");
    if (keyAt == std::string::npos) return std::nullopt;
    size_t colon = json.find(':', keyAt + key.size() + 2);
    if (colon == std::string::npos) return std::nullopt;
    size_t comma = json.find(',', colon + 1);
    // The value runs to the next comma, so a key with no comma anywhere after its colon answers
    // none.
    if (comma == std::string::npos) return std::nullopt;
    // For `"trackId": 42,` the slice " 42" trims to "42".
    std::string value = trimWhite(json.substr(colon + 1, comma - colon - 1));
    // A string value may hold commas: extend it until it closes.
    auto closed = [](const std::string& v) { return v.size() >= 2 && v.back() == '"'; };
    // For `"name":"a, b",` the first slice `"a` has not closed, so it is extended to the next
    // comma and becomes `"a, b"`.
    while (!value.empty() && value.front() == '"' && !closed(value)) {
        size_t next = json.find(',', comma + 1);
        if (next == std::string::npos) break;
        value = trimWhite(json.substr(colon + 1, next - colon - 1));
        comma = next;
    }
    while (!value.empty() && value.front() == '"') value.erase(0, 1);
    while (!value.empty() && value.back() == '"') value.pop_back();

    replaceAll(value, "\\\\", "\\");
    replaceAll(value, "\\/", "/");
    replaceAll(value, "\\\"", "\"");
    replaceAll(value, "\\n", "\n");
    replaceAll(value, "\\r", "\r");
    replaceAll(value, "\\t", "\t");
    replaceAll(value, "\\f", "\f");
    replaceAll(value, "\\b", "\b");
    // \uXXXX: a surrogate pair becomes one character, a lone surrogate U+FFFD,
    // so the result is always valid UTF-8.
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'u') {
            if (auto unit = hex4(value, i + 2)) {
                uint32_t cp = *unit;
                size_t used = 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    auto low = (i + 7 < value.size() && value[i + 6] == '\\' && value[i + 7] == 'u')
                                   ? hex4(value, i + 8)
                                   : std::nullopt;
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        used = 12;
                    } else {
                        // A high surrogate with no valid low one after it becomes U+FFFD, and only
                        // its own six characters are consumed.
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                appendUTF8(out, cp);
                i += used;
                continue;
            }
        }
        out += value[i++];
    }
    return out;
}
