// The pipeline against a loopback service, with real directories and a clock
// that moves only when the test says so.

#include "reporter/sdk/VXMSDKController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "SdkTestSupport.h"
#include "reporter/sdk/VXMDefaults.h"
#include "reporter/web/VXMWebClientTransaction.h"
#include "reporter/web/VXMWebRequest.h"
#include "support/HttpServer.h"
#include "support/ProcessStatus.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using platform::Value;
using sdktest::waitUntil;
using testsupport::HttpHeaders;
using testsupport::HttpScript;
using testsupport::HttpServer;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// A valid record, read from the test data directory once for every test.
const std::string kRecord = readFile(fs::path(TESSARO_TEST_DATA) / "crash.vxmrecord");

// The first `lines` lines of the valid record.
std::string truncatedRecord(size_t lines) {
    // Each pass moves just past the next newline, so truncatedRecord(2) ends after the second
    // '\n'. The record must have at least `lines` lines.
    size_t at = 0;
    for (size_t i = 0; i < lines; ++i) at = kRecord.find('\n', at) + 1;
    return kRecord.substr(0, at);
}

// std::filesystem::directory_iterator throws for a missing directory, so callers check that the
// directory exists when it may not.
size_t entryCount(const std::string& directory) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(directory)) ++n;
    return n;
}

// Counts the controller's delegate calls. The counters are atomic because the test thread polls
// them with waitUntil while the calls arrive from the controller's side.
struct Recorder : VXMSDKControllerDelegate {
    std::atomic<int> settingsLoaded{0};
    std::atomic<int> processed{0};
    std::atomic<int> completed{0};
    void controllerDidLoadSettings(VXMSDKController&,
                                   const std::shared_ptr<const VXMSettings>&) override {
        ++settingsLoaded;
    }
    void controllerWillProcessFile(VXMSDKController&, VXMCrashFile&) override { ++processed; }
    void controllerCompletedSubmissions(VXMSDKController&) override { ++completed; }
};

// Answers at once with a fixed answer and keeps the request so that its texts can be checked.
struct Prompt : VXMPermissionPrompt {
    VXMPermissionAnswer answer;
    std::optional<VXMPermissionRequest> asked;
    explicit Prompt(VXMPermissionAnswer a) : answer(a) {}
    void askPermission(const VXMPermissionRequest& request,
                       std::function<void(VXMPermissionAnswer)> reply) override {
        asked = request;
        reply(answer);
    }
};

// Serves a settings document as plist XML with the plist content type.
HttpScript settingsAnswer(const Value& document) {
    return HttpScript{.status = 200,
                      .headers = {{"Content-Type", "application/x-plist"}},
                      .body = *document.toPlistXML()};
}

// One controller per test, each with its own temporary root, defaults file, loopback server,
// recording clock and fake source. The constructor's order matters: the defaults are installed and
// point at the server before create, and the settings client is built from the controller's
// endpoint and attached before setup.
struct Pipeline {
    testsupport::TempDir root{"sdk-pipeline"};
    testsupport::TempDir config{"sdk-defaults"};
    platform::UserDefaults defaults{(config / "defaults.json").string()};
    HttpServer server;
    sdktest::RecordingClock clock;
    sdktest::FakeSource source;
    Recorder recorder;
    std::shared_ptr<VXMSDKController> controller;
    std::unique_ptr<VXMSettingsClient> client;

    explicit Pipeline(HttpServer::Options options = {}) : server(options) {
        VXMSetDefaults(&defaults);
        // This must come before create. The endpoint test below shows that a controller takes its
        // endpoint from the defaults when it is created.
        defaults.setObject("VexmorAPIEndpoint", server.url("/"));
        controller = VXMSDKController::create(clock, root.path().string());
        client = std::make_unique<VXMSettingsClient>(controller->settingsEndpoint());
        client->setDelegate(&source);
        controller->setSettingsClient(client.get());
        controller->setDelegate(&recorder);
        EXPECT_TRUE(controller->setup());
    }
    ~Pipeline() {
        // Runs an empty task on the queue before detaching the global defaults, so that tasks
        // already queued still reach them.
        controller->queue()->sync([] {});
        VXMSetDefaults(nullptr);
    }

    std::string dir() const { return controller->crashFileDirectory(); }
    std::string reportsURL() const { return server.url("/reports"); }
    // A settings document that sends reports to this server's /reports. prompt asks for the user's
    // permission, and status "new" is the new-application case used below.
    Value settings(bool prompt = false, const char* status = "activated") const {
        return sdktest::settingsDocument(reportsURL(), prompt, status);
    }
    // Runs the zero-second start delay once the pipeline has asked for it.
    void startProcessing(size_t pending = 1) {
        // The zero-second timer has to be registered before advance(0s) can fire it, so this waits
        // until the clock holds `pending` timers.
        ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() == pending; }));
        clock.advance(0s);
    }
    // Only report uploads count. The onboarding POST goes to /reports-app and settings are GETs.
    std::vector<testsupport::HttpRecord> uploads() const {
        std::vector<testsupport::HttpRecord> out;
        for (auto& r : server.requests())
            if (r.method == "POST" && r.target == "/reports") out.push_back(r);
        return out;
    }
    bool quiet(size_t requests) {
        return server.requests().size() == requests &&
               entryCount(controller->sendableDirectory()) == 0;
    }
};

}  // namespace

// The crash directory holds a valid record with its log, a session log with no record, a record
// cut to 20 lines and a 2097152-byte record. The processing directory holds a leftover "half", and
// invalid/ already holds a bbbb. Only the valid record is processed; the other four are all sent
// flagged.
TEST(VXMSDKController, RecordsBecomeReportsAndInvalidOnesGoFlagged) {
    Pipeline p;
    p.server.setFallback(settingsAnswer(p.settings()));
    writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
    writeFile(fs::path(p.dir()) / "aaaa.vxmlog", "log");
    writeFile(fs::path(p.dir()) / "session.vxmlog", "running");
    writeFile(fs::path(p.dir()) / "bbbb.vxmrecord", truncatedRecord(20));
    // This is larger than the 1048576 bytes that ReasonableFileSizes shows stay unchanged, so it
    // is replaced by its size line and sent flagged.
    writeFile(fs::path(p.dir()) / "cccc.vxmrecord", std::string(2097152, 'x'));
    // Left by a run that stopped while converting, and a name already taken
    // in invalid/ by an earlier report that was not sent yet.
    writeFile(fs::path(p.controller->processingDirectory()) / "dddd.vxmrecord", "half");
    writeFile(fs::path(p.controller->invalidDirectory()) / "bbbb.vxmrecord", "older");

    // A start delay of 0 still goes through the clock; startProcessing fires it.
    p.controller->beginStartupFlowAfterDelay(0);
    p.startProcessing();
    // Six requests: the settings, the valid report and four flagged uploads. The wait also needs
    // invalid/ to be empty again, which it is only once the flagged ones have gone.
    ASSERT_TRUE(waitUntil([&] {
        return p.recorder.completed == 1 && p.server.requests().size() == 6 &&
               entryCount(p.controller->invalidDirectory()) == 0;
    })) << p.server.requests().size();

    // Only the valid record reaches controllerWillProcessFile; invalid records skip processing.
    EXPECT_EQ(p.recorder.processed, 1);
    EXPECT_EQ(readFile(fs::path(p.dir()) / "session.vxmlog"), "running");
    EXPECT_EQ(entryCount(p.dir()), 6u);  // session.vxmlog, the settings cache, four directories
    for (auto sub : {p.controller->processingDirectory(), p.controller->preparedDirectory(),
                     p.controller->sendableDirectory()})
        EXPECT_EQ(entryCount(sub), 0u) << sub;

    std::map<std::string, std::string> flagged;  // identifier -> body
    int reports = 0;
    for (const auto& r : p.uploads()) {
        // Reads the identifier field of the multipart body: it finds the field's name, skips the
        // blank line "\r\n\r\n" that ends the part's headers, and reads up to the next CRLF. For
        // example "...name=\"report[identifier]\"\r\n\r\naaaa\r\n" yields "aaaa".
        const size_t at = r.body.find("name=\"report[identifier]\"");
        const size_t value = r.body.find("\r\n\r\n", at) + 4;
        const std::string identifier = r.body.substr(value, r.body.find("\r\n", value) - value);
        // Flagged uploads carry the invalid-session header with the value "1". Every other upload
        // is a normal report.
        if (r.header("X-VEXMOR-INVALID-SESSION") == "1") {
            flagged[identifier] = r.body;
        } else {
            ++reports;
            EXPECT_EQ(identifier, "aaaa");
        }
    }
    EXPECT_EQ(reports, 1);
    ASSERT_EQ(flagged.size(), 4u);
    // The earlier invalid file keeps the name bbbb. The newly cut record gets bbbb-1, so neither
    // overwrites the other.
    EXPECT_NE(flagged["bbbb"].find("older"), std::string::npos);
    EXPECT_NE(flagged["bbbb-1"].find(truncatedRecord(20)), std::string::npos);
    // The size line ends with "\n", and the multipart part's CRLF follows straight after it.
    EXPECT_NE(flagged["cccc"].find("Original file size: 2097152\n\r\n"), std::string::npos);
    EXPECT_NE(flagged["dddd"].find("half"), std::string::npos);
}

// Two reports wait in sendable/. The server answers a settings reload after every failed upload,
// so each failure costs two requests. After seven failures one upload succeeds and the next one
// fails.
TEST(VXMSDKController, FailedUploadsBackOffAndASuccessResets) {
    Pipeline p;
    const HttpScript settings = settingsAnswer(p.settings());
    writeFile(fs::path(p.controller->sendableDirectory()) / "r1.vxm", "one");
    writeFile(fs::path(p.controller->sendableDirectory()) / "r2.vxm", "two");
    // Time-outs and rate limits are failures to retry, never rejections.
    const int failures[] = {408, 429, 503, 503, 503, 503, 503};
    // The first settings answer, for the startup request.
    p.server.enqueue(settings);
    for (int status : failures) {
        p.server.enqueue(HttpScript{.status = status});
        p.server.enqueue(settings);
    }
    p.server.enqueue(HttpScript{.status = 200});
    p.server.enqueue(HttpScript{.status = 500});

    p.controller->beginStartupFlowAfterDelay(0);
    size_t requests = 1;
    // Each round: the start delay fires, one report's upload fails and a backoff timer is set. One
    // second before that timer nothing is sent; at the timer the settings reload follows.
    for (size_t i = 0; i < std::size(failures); ++i) {
        p.startProcessing();  // the start delay
        requests += 1;
        ASSERT_TRUE(waitUntil([&] {
            return p.server.requests().size() == requests && p.clock.pendingCount() == 1;
        })) << i;
        // Both reports stay and neither moves to invalid/, because a failure is not a rejection.
        EXPECT_EQ(entryCount(p.controller->sendableDirectory()), 2u);
        EXPECT_EQ(entryCount(p.controller->invalidDirectory()), 0u);
        // The backoff just set is the clock's latest delay.
        const long long wait = p.clock.delays().back();
        p.clock.advance(std::chrono::seconds(wait - 1));
        EXPECT_EQ(p.server.requests().size(), requests);
        p.clock.advance(1s);
        requests += 1;  // the settings reload
        ASSERT_TRUE(waitUntil([&] { return p.server.requests().size() == requests; }));
    }
    // A success, then the other report goes at once and fails.
    p.startProcessing();
    ASSERT_TRUE(waitUntil(
        [&] { return p.server.requests().size() == requests + 2 && p.clock.pendingCount() == 1; }));
    // Zero delays are the start delays; only the backoffs remain.
    std::vector<long long> waits;
    for (long long d : p.clock.delays())
        if (d) waits.push_back(d);
    // Worked: 10, 20, 40, 80 and 160 double each time. The next would be 320 and is capped at 300,
    // and it stays 300. After the success, r2's failure with 500 starts again at 10.
    EXPECT_EQ(waits, (std::vector<long long>{10, 20, 40, 80, 160, 300, 300, 10}));
    // The report that failed last stays for the next attempt.
    EXPECT_EQ(entryCount(p.controller->sendableDirectory()), 1u);
}

// 413 is a rejection: the report moves unchanged to invalid/ instead of waiting for a retry. The
// 500 fallback answers every later request.
TEST(VXMSDKController, RejectedReportMovesToInvalid) {
    Pipeline p;
    p.server.enqueue(settingsAnswer(p.settings()));
    p.server.enqueue(HttpScript{.status = 413});
    p.server.setFallback(HttpScript{.status = 500});
    writeFile(fs::path(p.controller->sendableDirectory()) / "r1.vxm", "one");
    p.controller->beginStartupFlowAfterDelay(0);
    p.startProcessing();
    ASSERT_TRUE(waitUntil([&] { return p.recorder.completed == 1; }));
    EXPECT_EQ(readFile(fs::path(p.controller->invalidDirectory()) / "r1.vxm"), "one");
}

// With a prompt requested by the settings: Send uploads once; Always Send uploads and also stores
// the always-send default; Don't Send and having no prompt installed upload nothing. Every case
// leaves sendable/ empty.
TEST(VXMSDKController, PermissionAnswers) {
    const struct {
        const char* what;
        std::optional<VXMPermissionAnswer> answer;  // none: no prompt installed
        bool sent;
        bool always;
    } cases[] = {{"send", VXMPermissionAnswer::Send, true, false},
                 {"always send", VXMPermissionAnswer::AlwaysSend, true, true},
                 {"don't send", VXMPermissionAnswer::DontSend, false, false},
                 // Nobody asked is no consent.
                 {"no prompt", std::nullopt, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.server.setFallback(settingsAnswer(p.settings(true)));
        writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
        auto prompt = c.answer ? std::make_shared<Prompt>(*c.answer) : nullptr;
        if (prompt) p.controller->setPermissionPrompt(prompt);
        p.controller->beginStartupFlowAfterDelay(0);
        p.startProcessing();
        // In the cases that send nothing, completed never fires, so the wait ends once prepared/
        // is empty. The queue sync below then lets the last step finish.
        ASSERT_TRUE(waitUntil([&] {
            return (!prompt || prompt->asked) && p.recorder.processed == 1 &&
                   entryCount(p.controller->preparedDirectory()) == 0 &&
                   (!c.sent || p.recorder.completed == 1);
        }));
        p.controller->queue()->sync([] {});
        EXPECT_EQ(p.uploads().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(entryCount(p.controller->sendableDirectory()), 0u);
        // Only Always Send sets the default; Send is a one-time answer.
        EXPECT_EQ(p.defaults.boolForKey("VexmorAlwaysSendCrashReports"), c.always);
        if (prompt) {
            ASSERT_TRUE(prompt->asked);
            EXPECT_EQ(prompt->asked->title, "Send it?");
            EXPECT_EQ(prompt->asked->sendTitle, "Send");
            EXPECT_EQ(prompt->asked->alwaysSendTitle, "Always Send");
            EXPECT_EQ(prompt->asked->cancelTitle, "Don't Send");
        }
    }
}

namespace {

// Holds the user's answer until the test gives it.
struct HeldPrompt : VXMPermissionPrompt {
    std::mutex mutex;
    std::function<void(VXMPermissionAnswer)> reply;
    void askPermission(const VXMPermissionRequest&,
                       std::function<void(VXMPermissionAnswer)> r) override {
        std::lock_guard lock(mutex);
        reply = std::move(r);
    }
    bool asked() {
        std::lock_guard lock(mutex);
        return static_cast<bool>(reply);
    }
};

}  // namespace

// Nothing leaves before the user's answer, invalid records included; Don't
// Send removes every kind of report.
TEST(VXMSDKController, NothingLeavesBeforeTheAnswer) {
    // Runs once with Send and once with Don't Send. Each run has a valid record, a cut record with
    // a log, and a report already in sendable/.
    for (auto answer : {VXMPermissionAnswer::Send, VXMPermissionAnswer::DontSend}) {
        const bool send = answer == VXMPermissionAnswer::Send;
        SCOPED_TRACE(send ? "send" : "don't send");
        Pipeline p;
        p.server.setFallback(settingsAnswer(p.settings(true)));
        writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
        writeFile(fs::path(p.dir()) / "bbbb.vxmrecord", truncatedRecord(20));
        writeFile(fs::path(p.dir()) / "bbbb.vxmlog", "user@example.org");
        writeFile(fs::path(p.controller->sendableDirectory()) / "cccc.vxm", "cleared");
        auto prompt = std::make_shared<HeldPrompt>();
        p.controller->setPermissionPrompt(prompt);
        p.controller->beginStartupFlowAfterDelay(0);
        p.startProcessing();
        // Until the prompt is asked, nothing can be answered, so the checks below see the state
        // while the question is open.
        ASSERT_TRUE(waitUntil([&] { return prompt->asked(); }));
        p.controller->queue()->sync([] {});
        // While the question is open, the report already in sendable/ also stays: only the
        // settings request has gone out.
        ASSERT_EQ(p.server.requests().size(), 1u);  // the settings only
        EXPECT_EQ(entryCount(p.controller->preparedDirectory()), 1u);
        EXPECT_EQ(entryCount(p.controller->invalidDirectory()), 2u);
        // The reply holds the controller, which holds the prompt.
        std::exchange(prompt->reply, nullptr)(answer);
        if (send) {
            // Five requests: the settings plus four uploads, the flagged ones included.
            ASSERT_TRUE(waitUntil([&] {
                return p.recorder.completed == 1 &&
                       entryCount(p.controller->invalidDirectory()) == 0 &&
                       p.server.requests().size() == 5;
            })) << p.server.requests().size();
        } else {
            // With Don't Send, invalid/ and prepared/ empty without another request, and the sync
            // below shows that nothing is sent late.
            ASSERT_TRUE(waitUntil([&] {
                return entryCount(p.controller->invalidDirectory()) == 0 &&
                       entryCount(p.controller->preparedDirectory()) == 0;
            }));
            p.controller->queue()->sync([] {});
            EXPECT_EQ(p.server.requests().size(), 1u);
        }
        EXPECT_EQ(entryCount(p.controller->preparedDirectory()), 0u);
        EXPECT_EQ(entryCount(p.controller->sendableDirectory()), 0u);
    }
}

// The sequence is: settings fail, with a retry after 600 s; the settings then report a new
// application; its configure POST fails, with a retry after 60 s; the configure succeeds; the
// settings load again. The record is left untouched and no timer remains.
TEST(VXMSDKController, NewApplicationIsConfiguredAndNothingElse) {
    Pipeline p;
    p.server.enqueue(HttpScript{.status = 500});  // settings fail: retried after 600 s
    p.server.enqueue(settingsAnswer(p.settings(false, "new")));
    p.server.enqueue(HttpScript{.status = 500});  // configure fails: retried after 60 s
    p.server.enqueue(HttpScript{.status = 201});
    p.server.enqueue(settingsAnswer(p.settings()));
    writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);

    p.controller->beginStartupFlowAfterDelay(0);
    ASSERT_TRUE(waitUntil([&] { return p.clock.pendingCount() == 1; }));
    EXPECT_EQ(p.clock.delays().back(), 600);
    p.clock.advance(600s);
    ASSERT_TRUE(waitUntil([&] { return p.clock.pendingCount() == 1; }));
    EXPECT_EQ(p.clock.delays().back(), 60);
    p.clock.advance(60s);
    ASSERT_TRUE(waitUntil(
        [&] { return p.server.requests().size() == 5 && p.recorder.settingsLoaded == 2; }));
    p.controller->queue()->sync([] {});

    const auto r = p.server.requests();
    const std::pair<const char*, std::string> expected[] = {
        {"GET", ""}, {"GET", ""}, {"POST", "/reports-app"}, {"POST", "/reports-app"}, {"GET", ""}};
    // An empty expected target means that only the method is checked.
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].method, expected[i].first) << i;
        if (!expected[i].second.empty()) {
            EXPECT_EQ(r[i].target, expected[i].second) << i;
        }
    }
    EXPECT_EQ(p.clock.pendingCount(), 0u);
    EXPECT_EQ(p.recorder.processed, 0);
    EXPECT_TRUE(fs::exists(fs::path(p.dir()) / "aaaa.vxmrecord"));
}

// Covers each combination of cached or loaded settings with and without the user's opt-out. With
// the opt-out, the record and every report directory are emptied and no timer is set. Without it,
// the record and the two older reports are uploaded, three requests beyond any settings request.
TEST(VXMSDKController, UserOptOutHoldsOnBothPaths) {
    for (bool cached : {false, true}) {
        for (bool optOut : {true, false}) {
            SCOPED_TRACE(std::string(cached ? "cached" : "loaded") + (optOut ? " opt-out" : ""));
            Pipeline p;
            p.server.setFallback(settingsAnswer(p.settings()));
            writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
            writeFile(fs::path(p.controller->invalidDirectory()) / "bbbb.vxmrecord", "old");
            writeFile(fs::path(p.controller->sendableDirectory()) / "cccc.vxm", "old");
            if (optOut) p.defaults.setObject("VexmorShouldCollectCrashReports", false);
            if (cached) {
                const std::string path = p.controller->settingsCachePath();
                fs::create_directories(fs::path(path).parent_path());
                // The cache is written together with the client's instance identifier, as
                // cacheOutdatedSettings also does. With both in place, the cached case makes no
                // settings request.
                ASSERT_TRUE(VXMSettings::writeSettings(p.settings(), path, p.clock.now()));
                p.defaults.setObject("vexmor_build_instance_identifier",
                                     p.client->instanceIdentifier());
            }
            p.controller->beginStartupFlowAfterDelay(0);
            const size_t settingsRequests = cached ? 0 : 1;
            if (optOut) {
                ASSERT_TRUE(waitUntil([&] {
                    return p.server.requests().size() == settingsRequests &&
                           p.recorder.settingsLoaded == 1;
                }));
                p.controller->queue()->sync([] {});
                EXPECT_EQ(p.clock.pendingCount(), 0u);
                // The user's no keeps nothing.
                EXPECT_FALSE(fs::exists(fs::path(p.dir()) / "aaaa.vxmrecord"));
                for (const std::string& d :
                     {p.controller->preparedDirectory(), p.controller->sendableDirectory(),
                      p.controller->invalidDirectory(), p.controller->analyticsDirectory()})
                    EXPECT_FALSE(fs::exists(d) && entryCount(d) != 0) << d;
            } else {
                p.startProcessing();
                ASSERT_TRUE(waitUntil([&] {
                    return p.recorder.completed == 1 &&
                           entryCount(p.controller->invalidDirectory()) == 0;
                }));
                EXPECT_EQ(p.server.requests().size(), settingsRequests + 3);
            }
        }
    }
}

// The user's no deletes what was kept even when the service gives no
// settings to act on, or asks for an onboarding first. The onboarding still
// goes, and no settings request identifies the device.
TEST(VXMSDKController, UserOptOutDeletesWhateverTheServiceAnswers) {
    // The opt-out is set and the source supplies an identification dictionary. Either every
    // request fails, or the service asks for an onboarding and then gives settings. In both cases
    // the record, its log and the older reports are deleted, and no request carries the device
    // header.
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "a new application" : "no settings");
        Pipeline p;
        p.source.identification = Value(Value::Dictionary{{"model", "ThinkPad"}});
        if (answered) {
            p.server.enqueue(settingsAnswer(p.settings(false, "new")));
            p.server.enqueue(HttpScript{.status = 201});
            p.server.setFallback(settingsAnswer(p.settings()));
        } else {
            p.server.setFallback(HttpScript{.status = 500});
        }
        writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
        writeFile(fs::path(p.dir()) / "aaaa.vxmlog", "user@example.org");
        writeFile(fs::path(p.controller->invalidDirectory()) / "bbbb.vxmrecord", "old");
        writeFile(fs::path(p.controller->sendableDirectory()) / "cccc.vxm", "old");
        p.defaults.setObject("VexmorShouldCollectCrashReports", false);

        p.controller->beginStartupFlowAfterDelay(0);
        const size_t requests = answered ? 3 : 1;  // settings, onboarding, settings
        ASSERT_TRUE(waitUntil([&] { return p.server.requests().size() == requests; }));
        // The last answer handled (settings taken, or the retry set on the
        // clock), so that nothing reaches the controller once the test is over.
        ASSERT_TRUE(waitUntil([&] {
            // Without settings, the handled failure shows as a retry timer on the clock. With
            // settings, the second load shows in the recorder.
            return answered ? p.recorder.settingsLoaded == 2 : p.clock.pendingCount() == 1;
        }));
        p.controller->queue()->sync([] {});

        for (const char* name : {"aaaa.vxmrecord", "aaaa.vxmlog"})
            EXPECT_FALSE(fs::exists(fs::path(p.dir()) / name)) << name;
        for (const std::string& d :
             {p.controller->sendableDirectory(), p.controller->invalidDirectory()})
            EXPECT_EQ(entryCount(d), 0u) << d;
        const auto r = p.server.requests();
        for (size_t i = 0; i < r.size(); ++i) {
            // Index 1 is the onboarding only when answered; otherwise there is a single settings
            // request.
            const bool onboarding = i == 1;
            EXPECT_EQ(r[i].method, onboarding ? "POST" : "GET") << i;
            EXPECT_NE(r[i].target.find(onboarding ? "/reports-app" : "/settings?"),
                      std::string::npos)
                << r[i].target;
            EXPECT_FALSE(r[i].header("X-VEXMOR-D")) << i;
        }
    }
}

TEST(VXMSDKController, UnwritableSettingsCacheStillUploads) {
    Pipeline p;
    p.server.setFallback(settingsAnswer(p.settings()));
    // A directory where the cache file belongs: the write fails.
    fs::create_directories(p.controller->settingsCachePath());
    writeFile(fs::path(p.controller->sendableDirectory()) / "r1.vxm", "one");
    p.controller->beginStartupFlowAfterDelay(0);
    p.startProcessing();
    ASSERT_TRUE(waitUntil([&] { return p.recorder.completed == 1; }));
    EXPECT_EQ(p.uploads().size(), 1u);
}

// Files of up to 1048576 bytes stay as they are, the empty one included. Any larger file is
// replaced by a single size line. A missing path gives false. Each case reuses the name f, so one
// entry remains.
TEST(VXMSDKController, ReasonableFileSizes) {
    Pipeline p;
    const fs::path dir = p.controller->sendableDirectory();
    const struct {
        size_t size;
        std::optional<std::string> after;  // none: unchanged
    } cases[] = {{0, std::nullopt},
                 {1048576, std::nullopt},
                 {1048577, "Original file size: 1048577\n"},
                 {2097152, "Original file size: 2097152\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content(c.size, 'z');
        writeFile(dir / "f", content);
        EXPECT_TRUE(p.controller->ensureReasonableFileAtPath((dir / "f").string()));
        EXPECT_EQ(readFile(dir / "f"), c.after.value_or(content));
    }
    EXPECT_FALSE(p.controller->ensureReasonableFileAtPath((dir / "absent").string()));
    EXPECT_EQ(entryCount(dir.string()), 1u);
}

// A FIFO where a record, a report or the settings cache belongs never hangs
// the start or holds up the queue: it is removed and the rest goes on.
TEST(VXMSDKController, FifosNeverHoldUpTheQueue) {
    // FIFOs are made at the settings cache path, at a record, at an invalid record and at a
    // report. The valid record still goes out as the only upload, and none of the FIFO paths is
    // still a FIFO afterwards.
    Pipeline p;
    p.server.setFallback(settingsAnswer(p.settings()));
    const std::string cache = p.controller->settingsCachePath();
    fs::create_directories(fs::path(cache).parent_path());
    const std::string fifos[] = {cache, p.dir() + "/ffff.vxmrecord",
                                 p.controller->invalidDirectory() + "/gggg.vxmrecord",
                                 p.controller->sendableDirectory() + "/hhhh.vxm"};
    for (const std::string& fifo : fifos) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
    p.controller->beginStartupFlowAfterDelay(0);
    p.startProcessing();
    ASSERT_TRUE(waitUntil([&] { return p.recorder.completed == 1; }));
    p.controller->queue()->sync([] {});
    EXPECT_EQ(p.uploads().size(), 1u);
    for (const std::string& fifo : fifos) {
        struct stat info {};
        // A removed path fails stat, and a path replaced by a regular file is not a FIFO; both
        // pass.
        EXPECT_FALSE(stat(fifo.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) << fifo;
    }
}

// An upload the service answered 2xx is done, whatever its body: sent once,
// never retried, nothing left.
TEST(VXMSDKController, AcceptedUploadIsSentOnceWhateverItsBody) {
    // Each case is a 201 whose body the client cannot read: broken plist, broken JSON and raw
    // bytes. Exactly two requests follow, the settings and one upload, and no retry is scheduled.
    const struct {
        const char* name;
        HttpScript answer;
    } cases[] = {
        {"plist that does not parse",
         {.status = 201, .headers = {{"Content-Type", "application/x-plist"}}, .body = "<plist><"}},
        {"JSON that does not parse",
         {.status = 201, .headers = {{"Content-Type", "application/json"}}, .body = "{\"id\":"}},
        {"bytes", {.status = 201, .body = std::string("\0\xff\x01", 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.server.enqueue(settingsAnswer(p.settings()));
        p.server.enqueue(c.answer);
        p.server.setFallback(HttpScript{.status = 500});
        writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
        p.controller->beginStartupFlowAfterDelay(0);
        p.startProcessing();
        ASSERT_TRUE(waitUntil([&] { return p.recorder.completed == 1; }));
        p.controller->queue()->sync([] {});
        EXPECT_EQ(p.uploads().size(), 1u);
        EXPECT_EQ(p.server.requests().size(), 2u);
        for (const std::string& d :
             {p.controller->preparedDirectory(), p.controller->sendableDirectory(),
              p.controller->invalidDirectory()})
            EXPECT_EQ(entryCount(d), 0u) << d;
        EXPECT_EQ(p.clock.pendingCount(), 0u);  // no retry waiting
    }
}

// An answer larger than its request can need fails that request at the
// bound: the report stays pending for the next attempt, and memory grows by
// less than the bound plus 16 MiB.
TEST(VXMSDKController, OversizedAnswersLeaveTheReportPending) {
    // Endless or oversized answers, to the settings request or to the upload, each paired with the
    // limit for its request. 256u << 20 is 256 MiB and 64u << 20 is 64 MiB.
    const HttpHeaders plist = {{"Content-Type", "application/x-plist"}};
    const struct {
        const char* name;
        bool settings;  // the settings answer, else the upload's
        HttpScript answer;
        uint64_t bound;
    } cases[] = {
        {"endless settings",
         true,
         {.headers = plist, .endless = true},
         VXMWebRequest::kDefaultMaximumResponseSize},
        {"huge settings",
         true,
         {.headers = plist, .fillBytes = 256u << 20},
         VXMWebRequest::kDefaultMaximumResponseSize},
        {"endless upload answer",
         false,
         {.status = 201, .endless = true},
         VXMWebRequest::kUploadMaximumResponseSize},
        {"huge upload answer",
         false,
         {.status = 201, .fillBytes = 64u << 20},
         VXMWebRequest::kUploadMaximumResponseSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        if (!c.settings) p.server.enqueue(settingsAnswer(p.settings()));
        p.server.enqueue(c.answer);
        p.server.setFallback(HttpScript{.status = 500});
        writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
        const long before = testsupport::statusKiB("VmRSS:");
        p.controller->beginStartupFlowAfterDelay(0);
        // A failed settings request only sets the settings retry, and the record stays in place.
        if (c.settings) {
            ASSERT_TRUE(waitUntil([&] { return p.clock.pendingCount() == 1; }));
            EXPECT_EQ(p.clock.delays().back(), VXMSDKController::kSettingsRetrySeconds);
            EXPECT_TRUE(fs::exists(fs::path(p.dir()) / "aaaa.vxmrecord"));
        } else {
            // A failed upload leaves its report in sendable/ with a retry timer, and nothing moves
            // to invalid/.
            p.startProcessing();
            ASSERT_TRUE(
                waitUntil([&] { return p.uploads().size() == 1 && p.clock.pendingCount() == 1; }));
            EXPECT_GT(p.clock.delays().back(), 0);  // the retry
            EXPECT_EQ(entryCount(p.controller->sendableDirectory()), 1u);
            EXPECT_EQ(entryCount(p.controller->invalidDirectory()), 0u);
        }
        p.controller->queue()->sync([] {});
        const long after = testsupport::statusKiB("VmRSS:");
        // VmRSS is read in KiB. bound / 1024 turns the byte limit into KiB, and 16 * 1024 KiB is
        // the 16 MiB slack.
        EXPECT_LT(after - before, static_cast<long>(c.bound / 1024 + 16 * 1024));
        EXPECT_EQ(p.recorder.completed, 0);
    }
}

namespace {

// Every 3xx a service may send: the five that redirect and four that do not.
constexpr int kThreeHundreds[] = {300, 301, 302, 303, 304, 305, 307, 308, 399};
// True for the five statuses in kThreeHundreds that are followed as redirects.
bool redirects(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Settings from the pipeline's own service, cached an hour ago and so due
// for a reload.
void cacheOutdatedSettings(Pipeline& p) {
    // The settings point at the pipeline's own reports URL, and the instance identifier is stored
    // alongside the cache, as the opt-out test does.
    const std::string path = p.controller->settingsCachePath();
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(VXMSettings::writeSettings(p.settings(), path, p.clock.now() - 1h));
    p.defaults.setObject("vexmor_build_instance_identifier", p.client->instanceIdentifier());
}

}  // namespace

// A settings answer that points elsewhere takes nothing there: not the API
// key, not the device's identity. The other collector, whose own settings
// would send the reports to itself, hears nothing; the settings of the
// service asked stay in force and the report waits for the next attempt.
TEST(VXMSDKController, RedirectsNeverLeaveTheSettingsOrigin) {
    // Each 3xx is crossed with each column. A hop is followed only when the target keeps the
    // origin and the status redirects; the followed hop then gets 500. In every cell the cached
    // settings stay, the record waits, and the other server sees no connection.
    testsupport::TempDir dir;
    HttpServer other;
    struct Column {
        const char* name;
        bool tls;  // the pipeline's own service
        std::function<std::string(const HttpServer& own)> location;
        bool sameOrigin;
    };
    const Column columns[] = {
        {"same origin", false, [](const HttpServer& own) { return own.url("/elsewhere"); }, true},
        {"another host", false,
         [](const HttpServer& own) {
             // Same port and path, but the host is spelled "localhost" instead of as in own.url,
             // so this counts as another origin.
             return "http://localhost:" + std::to_string(own.port()) + "/elsewhere";
         },
         false},
        {"another port", false, [&](const HttpServer&) { return other.url("/elsewhere"); }, false},
        {"https to http, another port", true,
         [&](const HttpServer&) { return other.url("/elsewhere"); }, false},
        {"https to http, same port", true,
         [](const HttpServer& own) {
             return "http://127.0.0.1:" + std::to_string(own.port()) + "/elsewhere";
         },
         false},
    };
    for (int status : kThreeHundreds) {
        for (const Column& column : columns) {
            SCOPED_TRACE(std::to_string(status) + " " + column.name);
            Pipeline p(HttpServer::Options{.tls = column.tls});
            if (column.tls) {
                testsupport::writeFile(dir / "ca.pem", p.server.certificatePEM());
                VXMWebClientTransaction::setTrustedCertificatesFile((dir / "ca.pem").string());
            }
            other.setFallback(settingsAnswer(sdktest::settingsDocument(other.url("/reports"))));
            cacheOutdatedSettings(p);
            writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
            p.server.enqueue(
                HttpScript{.status = status, .headers = {{"Location", column.location(p.server)}}});
            // A followed hop fails, so that every cell ends alike.
            p.server.setFallback(HttpScript{.status = 500});

            p.controller->beginStartupFlowAfterDelay(0);
            // The settings retry timer is the sign that the request, and any hop it took, has
            // finished.
            ASSERT_TRUE(waitUntil([&] { return p.clock.pendingCount() == 1; }));
            p.controller->queue()->sync([] {});
            VXMWebClientTransaction::setTrustedCertificatesFile(std::nullopt);
            EXPECT_EQ(p.clock.delays().back(), VXMSDKController::kSettingsRetrySeconds);

            const bool followed = column.sameOrigin && redirects(status);
            const auto requests = p.server.requests();
            // Two requests when the hop was followed (the settings and /elsewhere), otherwise only
            // the settings.
            ASSERT_EQ(requests.size(), followed ? 2u : 1u);
            EXPECT_NE(requests[0].target.find("/settings?"), std::string::npos);
            if (followed) {
                EXPECT_EQ(requests[1].target, "/elsewhere");
            }
            // One connection for the settings request: none in the clear to
            // the same port.
            if (column.tls) {
                EXPECT_EQ(p.server.connectionCount(), 1u);
            }
            // The cached settings stay in force, still pointing at this server's reports.
            ASSERT_TRUE(p.controller->settings());
            EXPECT_EQ(p.controller->settings()->reportsURL(), p.reportsURL());
            EXPECT_TRUE(fs::exists(fs::path(p.dir()) / "aaaa.vxmrecord"));
            EXPECT_EQ(p.uploads().size(), 0u);
            EXPECT_EQ(p.recorder.processed, 0);
        }
    }
    // Checked after every cell has run: the other server was never reached, not even by a
    // connection.
    EXPECT_EQ(other.requests().size(), 0u);
    EXPECT_EQ(other.connectionCount(), 0u);
}

// A service that answers a byte a second fails the request at the answer
// limit (shortened here), as a silent one fails at the idle limit: the
// report stays pending and is tried again later.
TEST(VXMSDKController, TrickledAnswersLeaveTheReportPending) {
    struct AnswerLimit {
        // Sets a 2 s answer limit for this test. The destructor restores 60 s even when an ASSERT
        // returns early.
        AnswerLimit() { VXMWebClientTransaction::setAnswerLimit(2s); }
        ~AnswerLimit() { VXMWebClientTransaction::setAnswerLimit(60s); }
    } limit;
    // 100 bytes at one byte a second would take 100 s, so the 2 s limit ends the request long
    // before the body is complete.
    const HttpScript trickle{.status = 200,
                             .headers = {{"Content-Type", "application/x-plist"}},
                             .body = std::string(100, ' '),
                             .trickleChunk = 1,
                             .tricklePause = 1s,
                             .trickleBodyOnly = true};
    // Runs the trickle once as the settings answer and once as the upload's answer.
    for (bool settings : {true, false}) {
        SCOPED_TRACE(settings ? "settings" : "upload");
        Pipeline p;
        if (!settings) p.server.enqueue(settingsAnswer(p.settings()));
        p.server.enqueue(trickle);
        p.server.setFallback(HttpScript{.status = 500});
        writeFile(fs::path(p.dir()) / "aaaa.vxmrecord", kRecord);
        const auto start = std::chrono::steady_clock::now();
        p.controller->beginStartupFlowAfterDelay(0);
        if (settings) {
            ASSERT_TRUE(waitUntil([&] { return p.clock.pendingCount() == 1; }));
            EXPECT_EQ(p.clock.delays().back(), VXMSDKController::kSettingsRetrySeconds);
            EXPECT_TRUE(fs::exists(fs::path(p.dir()) / "aaaa.vxmrecord"));
        } else {
            p.startProcessing();
            ASSERT_TRUE(
                waitUntil([&] { return p.uploads().size() == 1 && p.clock.pendingCount() == 1; }));
            EXPECT_GT(p.clock.delays().back(), 0);  // the retry
            EXPECT_EQ(entryCount(p.controller->sendableDirectory()), 1u);
        }
        // Within the answer limit, long before the idle limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        p.controller->queue()->sync([] {});
        EXPECT_EQ(p.recorder.completed, 0);
    }
}

// Where the settings come from, first match wins: the environment, the user
// default, the endpoint the build was configured with, which by default
// resolves nowhere. An endpoint in ".invalid", built in or named, sends
// nothing, and the records wait.
TEST(VXMSDKController, TheSettingsEndpointIsTheFirstNamed) {
    // A controller is built here without Pipeline, so that the endpoint can be read with no
    // defaults set.
    testsupport::TempDir root{"sdk-endpoint"};
    testsupport::TempDir config{"sdk-defaults"};
    platform::UserDefaults defaults{(config / "defaults.json").string()};
    VXMSetDefaults(&defaults);
    sdktest::RecordingClock clock;
    // Each call creates a new controller, so it reads the defaults and the environment as they are
    // at that moment.
    auto endpoint = [&] {
        return VXMSDKController::create(clock, root.path().string())->settingsEndpoint();
    };
    EXPECT_EQ(endpoint(), TESSARO_CONFIGURED_REPORTER_ENDPOINT);
    defaults.setObject("VexmorAPIEndpoint", "https://user.example");
    EXPECT_EQ(endpoint(), "https://user.example");
    // The environment variable wins over the user default that is still set.
    setenv("VexmorAPIEndpoint", "https://environment.example", 1);
    EXPECT_EQ(endpoint(), "https://environment.example");
    unsetenv("VexmorAPIEndpoint");
    defaults.removeObjectForKey("VexmorAPIEndpoint");

    // The settings request fails and the record waits.
    for (const char* named : {"", "https://collector.example.invalid:8443/"}) {
        SCOPED_TRACE(*named ? named : "built in");
        if (*named) {
            defaults.setObject("VexmorAPIEndpoint", named);
        } else if (!endpoint().ends_with(".invalid")) {
            continue;  // this build names a real one
        }
        auto controller = VXMSDKController::create(clock, root.path().string());
        sdktest::FakeSource source;
        VXMSettingsClient client(controller->settingsEndpoint());
        client.setDelegate(&source);
        controller->setSettingsClient(&client);
        ASSERT_TRUE(controller->setup());
        writeFile(fs::path(controller->crashFileDirectory()) / "aaaa.vxmrecord", kRecord);
        // The clock is shared across iterations and the earlier controller's retry stays on it, so
        // the wait counts from the current total.
        const size_t pending = clock.pendingCount();
        controller->beginStartupFlowAfterDelay(0);
        ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() == pending + 1; }));
        controller->queue()->sync([] {});
        EXPECT_EQ(clock.delays().back(), VXMSDKController::kSettingsRetrySeconds);
        // The record stays in place while the settings request waits for its retry.
        EXPECT_TRUE(fs::exists(fs::path(controller->crashFileDirectory()) / "aaaa.vxmrecord"));
    }
    // Detaches the global defaults before the temporary directories are removed.
    VXMSetDefaults(nullptr);
}
