/*
 * Tests RatePrompt, which counts launches and events in user defaults, decides by a fixed sequence
 * of rules whether to ask for a rating, looks the app up in a store, shows an alert through a
 * presenter and reports each outcome to a delegate. The fixture injects a ManualClock, a
 * file-backed UserDefaults, a presenter that holds the alert's callback until answer() is called,
 * a recording delegate, a log collector and a fetcher returning a canned result. Lookups finish
 * asynchronously, so settle() waits for one and then pumps the main queue where its result lands.
 * The last HTTPS test uses the real transport.
 */
#include "utilities/RatePrompt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Dispatch.h"
#include "platform/core/Process.h"
#include "platform/core/UserDefaults.h"
#include "reporter/web/VXMWebClientTransaction.h"
#include "support/FreshProcess.h"
#include "support/HttpServer.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using Response = RatePromptPresenter::Response;

namespace {

constexpr auto kDay = std::chrono::hours(24);

// Records every alert and opened URL instead of showing anything; openURL always reports success,
// and mainWindow lets a test withhold the window.
struct FakePresenter : RatePromptPresenter {
    bool mainWindow = true;
    std::vector<AlertTexts> shown;
    std::function<void(Response)> pending;
    std::vector<std::string> opened;

    bool hasMainWindow() override { return mainWindow; }
    void showAlert(const AlertTexts& texts, std::function<void(Response)> done) override {
        shown.push_back(texts);
        // Only the latest callback is kept, which is enough since the prompt shows one alert at a
        // time.
        pending = std::move(done);
    }
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    // pending is cleared before the callback runs, so a callback that shows a new alert keeps its
    // own, and tests can see that no alert is waiting.
    void answer(Response r) {
        auto done = std::move(pending);
        pending = nullptr;
        done(r);
    }
};

// Keeps the delegate calls by name in order, plus the last error passed on.
struct RecordingDelegate : RatePromptDelegate {
    std::vector<std::string> calls;
    std::optional<platform::Error> lastError;
    void ratePromptCouldNotConnectToAppStore(const platform::Error& e) override {
        calls.push_back("couldNotConnect");
        lastError = e;
    }
    void ratePromptDidDetectAppUpdate() override { calls.push_back("update"); }
    void ratePromptUserDidAttemptToRateApp() override { calls.push_back("rate"); }
    void ratePromptUserDidDeclineToRateApp() override { calls.push_back("decline"); }
    void ratePromptUserDidRequestReminderToRateApp() override { calls.push_back("remind"); }
};

class RatePromptTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir{"rate-prompt"};
    // Declared after dir, since it is built from dir's path.
    platform::UserDefaults defaults{(dir / "defaults.json").string()};
    testsupport::ManualClock clock;
    FakePresenter presenter;
    RecordingDelegate delegate;
    std::vector<std::string> logged;
    std::vector<std::string> fetchedURLs;
    // Returned by every fetch; tests fill in a body or an error before the lookup runs.
    RatePrompt::FetchResult answer;

    std::unique_ptr<RatePrompt> make(const std::string& version = "1.0") {
        auto p = std::make_unique<RatePrompt>(
            RatePrompt::ApplicationInfo{"Tessaro", version, "com.norVane.Tessaro"}, defaults,
            clock);
        p->setPresenter(&presenter);
        p->setDelegate(&delegate);
        p->setLogger([this](const std::string& l) { logged.push_back(l); });
        p->setFetcher([this](const std::string& url, double) {
            fetchedURLs.push_back(url);
            return answer;
        });
        p->appStoreCountry = "GB";
        p->lookupBaseURL = "https://store.example.org";
        return p;
    }

    // Finishes a lookup: its result comes back through the main queue.
    void settle(RatePrompt& p) {
        p.waitForLookup();
        platform::pumpMainQueue();
    }

    bool loggedContaining(const std::string& text) const {
        for (const auto& l : logged) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Each rule's first match, in the order the prompt checks them.
TEST_F(RatePromptTest, RulesFirstMatchWins) {
    // Each case asserts the verdict and, for a NO, that the verbose log names the rule that
    // refused.
    struct Case {
        const char* name;
        std::function<void(RatePrompt&)> setUp;
        bool expected;
        const char* reason;  // verbose line of a NO
    };
    // Just enough to pass: first use 11 days back against a 10-day minimum, and 10 uses, where 9
    // fails.
    auto ripe = [this](RatePrompt& p) {
        defaults.setObject(kRatePromptFirstUsedKey, platform::Value(clock.now() - 11 * kDay));
        p.setUsesCount(10);
    };
    const std::vector<Case> cases = {
        {"preview",
         [](RatePrompt& p) {
             // Preview mode prompts even though this version was already rated.
             p.previewMode = true;
             p.setRatedThisVersion(true);
         },
         true, nullptr},
        {"rated this version",
         [&](RatePrompt& p) {
             ripe(p);
             p.setRatedThisVersion(true);
         },
         false, "already rated this version"},
        {"rated another version, no prompt again",
         [&](RatePrompt& p) {
             ripe(p);
             // The stored rated version differs from the installed 1.0, so only
             // promptAgainForEachNewVersion decides.
             defaults.setObject(kRatePromptRatedVersionCheckedKey, platform::Value("0.9"));
             p.promptAgainForEachNewVersion = false;
         },
         false, "promptAgainForEachNewVersion is disabled"},
        {"rated another version, prompt again",
         [&](RatePrompt& p) {
             ripe(p);
             defaults.setObject(kRatePromptRatedVersionCheckedKey, platform::Value("0.9"));
         },
         true, nullptr},
        {"declined",
         [&](RatePrompt& p) {
             ripe(p);
             p.setDeclinedThisVersion(true);
         },
         false, "declined to rate this version"},
        {"no first use", [](RatePrompt& p) { p.setUsesCount(50); }, false, "first time"},
        {"too recent",
         [&](RatePrompt& p) {
             ripe(p);
             defaults.setObject(kRatePromptFirstUsedKey, platform::Value(clock.now() - 9 * kDay));
         },
         false, "less than 10 days ago"},
        {"too few uses and events",
         [&](RatePrompt& p) {
             ripe(p);
             p.setUsesCount(9);
             p.setEventCount(9);
         },
         false, "used 9 times and only 9 events"},
        {"events alone are enough",
         [&](RatePrompt& p) {
             ripe(p);
             p.setUsesCount(0);
             // Uses or events each suffice: 0 uses with 10 events passes.
             p.setEventCount(10);
         },
         true, nullptr},
        {"too few uses per week",
         [&](RatePrompt& p) {
             ripe(p);
             // 10 uses over 11 days is about 6.4 a week, well below 100.
             p.usesPerWeekForPrompt = 100;
         },
         false, "per week"},
        {"reminded recently",
         [&](RatePrompt& p) {
             ripe(p);
             p.setLastReminded(clock.now() - 23h);
         },
         false, "reminded less than 1 days ago"},
        {"reminded long ago",
         [&](RatePrompt& p) {
             ripe(p);
             p.setLastReminded(clock.now() - 25h);
         },
         true, nullptr},
    };
    // Each case clears every counter key and the log and builds a fresh prompt, so cases cannot
    // leak into one another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto key : {kRatePromptFirstUsedKey, kRatePromptUseCountKey, kRatePromptEventCountKey,
                         kRatePromptLastRemindedKey, kRatePromptDeclinedVersionKey,
                         kRatePromptRatedVersionCheckedKey}) {
            defaults.removeObjectForKey(key);
        }
        logged.clear();
        auto p = make();
        p->verboseLogging = true;
        c.setUp(*p);
        EXPECT_EQ(p->shouldPromptForRating(), c.expected);
        if (c.reason) {
            EXPECT_TRUE(loggedContaining(c.reason)) << (logged.empty() ? "" : logged[0]);
        }
    }
}

// Old and new prompts share the delegate; both launches report an update, the first with no
// version stored, the second with 1.0 stored.
TEST_F(RatePromptTest, NewVersionRestartsCountsAndNeverPromptsOnItsFirstLaunch) {
    auto old = make("1.0");
    old->applicationLaunched();
    old->setUsesCount(40);
    old->setEventCount(40);
    old->setLastReminded(clock.now());
    clock.advance(30 * kDay);

    auto p = make("1.1");
    p->applicationLaunched();
    settle(*p);
    EXPECT_EQ(defaults.stringForKey(kRatePromptLastVersionUsedKey), "1.1");
    // The new version's launch is its first use: counts restart, and first use is now, so no
    // lookup follows.
    EXPECT_EQ(p->usesCount(), 1u);
    EXPECT_EQ(p->eventCount(), 0u);
    EXPECT_FALSE(p->lastReminded());
    ASSERT_TRUE(p->firstUsed());
    EXPECT_EQ(*p->firstUsed(), clock.now());
    EXPECT_TRUE(fetchedURLs.empty());
    EXPECT_EQ(std::count(delegate.calls.begin(), delegate.calls.end(), "update"), 2);

    // The values survive a reload of the defaults file (each write is saved).
    platform::UserDefaults again(defaults.path());
    // A separate instance reads the file, so this checks what was written to disk, not memory.
    EXPECT_EQ(again.integerForKey(kRatePromptUseCountKey), 1);
}

TEST_F(RatePromptTest, AfterTenDaysAndTenLaunchesTheLookupDecides) {
    struct Case {
        const char* name;
        std::string body;
        uint64_t storeID;
        bool alert;
        const char* log;
    };
    // Each body ends with "x":1 because the text scan does not find a number with no comma after
    // it, as the last TextScan case shows.
    const std::vector<Case> cases = {
        {"unknown to the store", R"({"resultCount":0, "results": []})", 0, false,
         "could not find the App Store ID"},
        {"found",
         R"({"trackId":4242, "bundleId":"com.norVane.Tessaro", "primaryGenreId":6002, "version":"1.0", "x":1})",
         0, true, nullptr},
        {"newer in the store",
         R"({"trackId":4242, "bundleId":"com.norVane.Tessaro", "primaryGenreId":6002, "version":"1.2", "x":1})",
         0, false, "Installed app is not the latest version available"},
        {"another bundle", R"({"trackId":1, "bundleId":"org.other", "x":1})", 0, false,
         "does not match expected value of org.other"},
        {"known id, not found", R"({"resultCount":0, "results": []})", 99, false,
         "could not be found on the App Store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a stored version each case's first launch restarts the counts. Launch 1 sets
        // first use, 11 days pass, and launch 10 reaches 10 uses, the only one to fetch.
        defaults.removeObjectForKey(kRatePromptLastVersionUsedKey);
        logged.clear();
        presenter.shown.clear();
        fetchedURLs.clear();
        answer = {c.body, std::nullopt};
        auto p = make();
        p->appStoreID = c.storeID;
        for (int i = 0; i < 10; ++i) {
            p->applicationLaunched();
            settle(*p);
            if (i == 0) clock.advance(11 * kDay);
        }
        ASSERT_EQ(fetchedURLs.size(), 1u);
        // A known store ID is looked up by id, otherwise by bundle id.
        EXPECT_EQ(fetchedURLs[0],
                  c.storeID ? "https://store.example.org/GB/lookup?id=99"
                            : "https://store.example.org/GB/lookup?bundleId=com.norVane.Tessaro");
        EXPECT_EQ(presenter.shown.size(), c.alert ? 1u : 0u)
            << (logged.empty() ? "" : logged.back());
        // The missing store ID is told by the lookup itself.
        if (c.log) {
            EXPECT_TRUE(loggedContaining(c.log));
        }
        if (c.alert) {
            // Filled from the lookup's trackId and primaryGenreId.
            EXPECT_EQ(p->appStoreID, 4242u);
            EXPECT_EQ(p->appStoreGenreID, 6002u);
            EXPECT_EQ(presenter.shown[0].title, "Rate Tessaro");
            EXPECT_EQ(presenter.shown[0].rateButton, "Rate It Now");
            // The message uses the typographic apostrophe U+2019.
            EXPECT_NE(presenter.shown[0].message.find("won\u2019t"), std::string::npos);
            // Closes the alert so the next case starts with none pending.
            presenter.answer(Response::Remind);
        }
        EXPECT_FALSE(p->currentlyChecking());
    }
}

// Nobody is asked until a store endpoint is configured: the built-in one
// resolves nowhere and is the one the build was configured with. The
// environment wins over the user defaults.
TEST_F(RatePromptTest, NoLookupUntilAStoreEndpointIsConfigured) {
    struct Case {
        const char* environment;
        const char* userDefault;
        std::string expected;
        bool lookup;
    };
    const Case cases[] = {
        {nullptr, nullptr, RatePrompt::defaultLookupBaseURL(), false},
        {nullptr, "https://store.example.org/", "https://store.example.org", true},
        {"https://env.example.org", "https://store.example.org", "https://env.example.org", true},
        {"https://store.example.invalid:8443/x", nullptr, "https://store.example.invalid:8443/x",
         false},
    };
    // The built-in endpoint is the build's configured value and ends in .invalid, so it never
    // resolves.
    EXPECT_EQ(RatePrompt::defaultLookupBaseURL(), TESSARO_CONFIGURED_STORE_ENDPOINT);
    EXPECT_TRUE(RatePrompt::defaultLookupBaseURL().ends_with(".invalid"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.environment)
            setenv(kRatePromptStoreEndpointKey, c.environment, 1);
        else
            unsetenv(kRatePromptStoreEndpointKey);
        if (c.userDefault)
            defaults.setObject(kRatePromptStoreEndpointKey, c.userDefault);
        else
            defaults.removeObjectForKey(kRatePromptStoreEndpointKey);
        defaults.removeObjectForKey(kRatePromptLastVersionUsedKey);
        fetchedURLs.clear();
        auto p = make();
        // make() fixes a base URL, so this takes the one a fresh RatePrompt resolves from
        // environment and defaults. A trailing slash is trimmed, and both hosts under .invalid
        // lead to no lookup.
        p->lookupBaseURL =
            RatePrompt(RatePrompt::ApplicationInfo{"Tessaro", "1.0", "x"}, defaults, clock)
                .lookupBaseURL;
        EXPECT_EQ(p->lookupBaseURL, c.expected);
        for (int i = 0; i < 10; ++i) {
            p->applicationLaunched();
            settle(*p);
            if (i == 0) clock.advance(11 * kDay);
        }
        EXPECT_EQ(fetchedURLs.size(), c.lookup ? 1u : 0u);
        if (!c.lookup) {
            EXPECT_TRUE(loggedContaining("no store endpoint is configured"));
        }
    }
    // Leaves no endpoint override behind for later tests.
    unsetenv(kRatePromptStoreEndpointKey);
    defaults.removeObjectForKey(kRatePromptStoreEndpointKey);
}

TEST_F(RatePromptTest, AFailedLookupChangesNothingStored) {
    auto p = make();
    p->applicationLaunched();
    clock.advance(11 * kDay);
    p->setUsesCount(20);
    const std::string before = testsupport::readFile(defaults.path());
    answer.error = platform::Error{"NSURLErrorDomain", -1001, "The request timed out."};
    // Starts the lookup at once, without the launch rules; the rules would pass anyway after 11
    // days and 20 uses.
    p->promptIfNetworkAvailable();
    settle(*p);
    EXPECT_EQ(testsupport::readFile(defaults.path()), before);
    EXPECT_TRUE(presenter.shown.empty());
    EXPECT_TRUE(loggedContaining("rating process failed because: The request timed out."));
    ASSERT_TRUE(delegate.lastError);
    // The fetch error reaches the delegate with its code unchanged.
    EXPECT_EQ(delegate.lastError->code, -1001);
}

// The buttons set exactly their keys; each choice then holds for its period.
TEST_F(RatePromptTest, EachButtonSetsItsKeys) {
    struct Case {
        Response response;
        const char* key;
        const char* call;
        bool promptsNextDay;
        bool promptsNextVersion;
    };
    const std::vector<Case> cases = {
        {Response::Remind, kRatePromptLastRemindedKey, "remind", true, true},
        {Response::Decline, kRatePromptDeclinedVersionKey, "decline", false, true},
        {Response::Rate, kRatePromptRatedVersionCheckedKey, "rate", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Deleting the file and reloading gives every case empty defaults.
        std::filesystem::remove(defaults.path());
        defaults.reload();
        delegate.calls.clear();
        presenter.opened.clear();
        auto p = make();
        p->applicationLaunched();
        clock.advance(11 * kDay);
        p->setUsesCount(10);
        p->appStoreID = 4242;
        // With a store ID already known the alert appears without a lookup or a pump.
        p->promptForRating();
        ASSERT_TRUE(presenter.pending);
        EXPECT_TRUE(p->alertVisible());
        p->promptForRating();  // one alert at a time
        EXPECT_EQ(presenter.shown.size(), 1u);
        presenter.answer(c.response);
        presenter.shown.clear();
        EXPECT_FALSE(p->alertVisible());
        EXPECT_EQ(delegate.calls.back(), c.call);
        for (auto key : {kRatePromptLastRemindedKey, kRatePromptDeclinedVersionKey,
                         kRatePromptRatedVersionCheckedKey}) {
            // Exactly the answered button's key is set; the other two stay null.
            EXPECT_EQ(!defaults.objectForKey(key).isNull(), std::string(key) == c.key) << key;
        }
        EXPECT_EQ(presenter.opened.size(), c.response == Response::Rate ? 1u : 0u);
        if (!presenter.opened.empty()) {
            EXPECT_EQ(presenter.opened[0], "appstream://com.norVane.Tessaro");
        }
        EXPECT_FALSE(p->shouldPromptForRating());
        // 25 hours passes the one-day reminder wait, which 23 hours does not.
        clock.advance(25h);
        EXPECT_EQ(p->shouldPromptForRating(), c.promptsNextDay);

        // Shares the defaults; the new version's launch restarts counts, hence another 11 days and
        // 10 uses. Declining only holds for 1.0, while a rating of 1.0 blocks 2.0 once prompting
        // again is off.
        auto next = make("2.0");
        next->applicationLaunched();
        clock.advance(11 * kDay);
        next->setUsesCount(10);
        EXPECT_EQ(next->shouldPromptForRating(), c.promptsNextVersion);
        next->promptAgainForEachNewVersion = false;
        EXPECT_EQ(next->shouldPromptForRating(), c.response != Response::Rate);
    }
}

// Without a main window the alert is retried on the clock: nothing after 400 ms, shown by 600 ms.
TEST_F(RatePromptTest, WaitsForAMainWindow) {
    auto p = make();
    presenter.mainWindow = false;
    p->promptForRating();
    EXPECT_TRUE(presenter.shown.empty());
    presenter.mainWindow = true;
    clock.advance(400ms);
    platform::pumpMainQueue();
    EXPECT_TRUE(presenter.shown.empty());
    clock.advance(200ms);
    platform::pumpMainQueue();
    EXPECT_EQ(presenter.shown.size(), 1u);
}

// The store is the program that handles the ratings page's scheme: here a
// desktop entry of the test's own, whose program is a copy of sleep, started
// and stopped as the store would be.
TEST_F(RatePromptTest, OpensThePageAgainOnceTheStoreRunsWithinTheBound) {
    // GLib reads the XDG folders once per process.
    if (!testsupport::inFreshProcess()) return;
    namespace fs = std::filesystem;
    // Private XDG folders make the fake store the only handler GIO finds for the appstream scheme.
    for (const char* sub : {"home", "system/applications", "config", "config-system", "bin"})
        fs::create_directories(dir / sub);
    const fs::path store = dir / "bin/fake-store";
    fs::copy_file("/bin/sleep", store);
    // Owner read, write and execute, so the copy can run.
    fs::permissions(store, fs::perms::owner_all);
    testsupport::writeFile(dir / "system/applications/fake-store.desktop",
                           "[Desktop Entry]\nType=Application\nName=Fake Store\nExec=" +
                               store.string() + " %u\nMimeType=x-scheme-handler/appstream;\n");
    ASSERT_EQ(
        std::system(
            ("update-desktop-database '" + (dir / "system/applications").string() + "'").c_str()),
        0);
    setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "config-system").c_str(), 1);

    pid_t running = -1;
    auto startStore = [&] {
        // The 600-second argument keeps it running until stopStore kills it.
        running = platform::spawnProcess({store.string(), "600"});
        ASSERT_GT(running, 0);
    };
    auto stopStore = [&] {
        kill(running, SIGKILL);
        // Reaped, so the watch no longer sees the process.
        platform::waitForProcess(running);
        running = -1;
    };
    auto p = make();
    p->appStoreID = 4242;
    // Advances the clock, waits for the watch's check to finish, then pumps the main queue where
    // any reopening lands.
    auto step = [&](std::chrono::milliseconds d) {
        clock.advance(d);
        p->waitForStoreWatch();
        platform::pumpMainQueue();
    };
    auto opened = [](size_t times) {
        return std::vector<std::string>(times, "appstream://com.norVane.Tessaro");
    };
    const auto interval = RatePrompt::kStoreWatchInterval;
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(RatePrompt::kStoreReopenDelay);
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(RatePrompt::kStoreWatchLimit);

    // The store starts a moment after the page was opened: the page is opened
    // again once, the delay after the store was seen.
    p->openRatingsPageInAppStore();
    p->waitForStoreWatch();
    EXPECT_EQ(presenter.opened, opened(1));
    for (int i = 0; i < 3; ++i) step(interval);
    startStore();
    step(interval);
    step(delay - 100ms);
    EXPECT_EQ(presenter.opened, opened(1));
    step(100ms);
    EXPECT_EQ(presenter.opened, opened(2));
    // Well past the bound: the page is not opened a third time, and no timer is left.
    for (auto t = 0ms; t < 2 * limit; t += interval) step(interval);
    EXPECT_EQ(presenter.opened, opened(2));
    EXPECT_EQ(clock.pendingCount(), 0u);

    // A store that starts only after the bound: nothing more.
    stopStore();
    p->openRatingsPageInAppStore();
    p->waitForStoreWatch();
    // Runs beyond the bound so the watch has given up before the store starts.
    for (auto t = 0ms; t <= limit; t += interval) step(interval);
    EXPECT_EQ(clock.pendingCount(), 0u);
    startStore();
    for (int i = 0; i < 3; ++i) step(delay);
    EXPECT_EQ(presenter.opened, opened(3));

    // Quitting ends the watch, even with the second opening already on its
    // way to the main thread.
    p->openRatingsPageInAppStore();
    p->waitForStoreWatch();
    // The store still runs from the previous block, so the watch has seen it and one timer is
    // pending.
    EXPECT_EQ(clock.pendingCount(), 1u);
    clock.advance(delay);
    // Stopped before the pump, so the reopening already posted is dropped and the count stays at
    // 4.
    p->stopWatchingForStore();
    platform::pumpMainQueue();
    step(2 * delay);
    EXPECT_EQ(presenter.opened, opened(4));
    EXPECT_EQ(clock.pendingCount(), 0u);
    // Kills the sleep copy so it does not outlive the test.
    stopStore();
}

// valueForKeyInJSON finds "key" then a colon and reads up to the next comma outside a string,
// decoding escapes; a surrogate pair becomes one character and a lone surrogate U+FFFD.
TEST(RatePromptJSON, TextScan) {
    struct Case {
        const char* json;
        const char* key;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"trackId": 4242, "x":1})", "trackId", "4242"},
        {R"({"trackName":"Cats, Dogs, and more", "x":1})", "trackName", "Cats, Dogs, and more"},
        {R"({"a":"tab\there\nline \"q\" back\\slash \/ x", "x":1})", "a",
         "tab\there\nline \"q\" back\\slash / x"},
        {R"({"a":"\u00e9\u4e2d", "x":1})", "a", "\u00e9\u4e2d"},
        {R"({"a":"\ud83d\ude00!", "x":1})", "a", "\U0001F600!"},
        {R"({"a":"lone \ud83d here", "x":1})", "a", "lone \uFFFD here"},
        {R"({"a":"unterminated, still, going})", "a", "unterminated, still"},
        {R"({"b":1, "x":1})", "a", std::nullopt},
        {R"({"a" 1, "x" 2})", "a", std::nullopt},
        {R"({"a": 1})", "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(RatePrompt::valueForKeyInJSON(c.key, c.json), c.expected);
    }
}

// The real transport against a loopback HTTPS store: certificates are
// checked, and a plain-http or untrusted server gives no answer.
TEST(RatePromptLookup, OverHTTPSWithCertificateChecks) {
    testsupport::TempDir dir{"rate-lookup"};
    platform::UserDefaults defaults{(dir / "defaults.json").string()};
    testsupport::HttpServer server({.tls = true});
    server.setFallback(
        {.status = 200,
         .headers = {{"Content-Type", "text/javascript"}},
         .body = R"({"trackId":77, "bundleId":"com.norVane.Tessaro", "version":"1.0", "x":1})"});
    RatePrompt p({"Tessaro", "1.0", "com.norVane.Tessaro"}, defaults);
    p.appStoreCountry = "DE";
    p.lookupBaseURL = server.url("");
    while (!p.lookupBaseURL.empty() && p.lookupBaseURL.back() == '/') p.lookupBaseURL.pop_back();
    p.previewMode = true;
    FakePresenter presenter;
    p.setPresenter(&presenter);
    p.setLogger([](const std::string&) {});

    // Untrusted certificate: a connection error, no alert.
    p.promptIfNetworkAvailable();
    p.waitForLookup();
    platform::pumpMainQueue();
    EXPECT_TRUE(presenter.shown.empty());
    // The untrusted attempt stored nothing.
    EXPECT_EQ(p.appStoreID, 0u);

    testsupport::writeFile(dir / "ca.pem", server.certificatePEM());
    VXMWebClientTransaction::setTrustedCertificatesFile((dir / "ca.pem").string());
    p.promptIfNetworkAvailable();
    p.waitForLookup();
    platform::pumpMainQueue();
    // Reset at once so the trusted file does not leak into later tests.
    VXMWebClientTransaction::setTrustedCertificatesFile(std::nullopt);
    EXPECT_EQ(p.appStoreID, 77u);
    EXPECT_EQ(presenter.shown.size(), 1u);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/DE/lookup?bundleId=com.norVane.Tessaro");
}

}  // namespace
