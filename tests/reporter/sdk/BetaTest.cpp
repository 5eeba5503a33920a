/*
 * Tests the beta-update controller, the update record it builds and the client it asks, against a
 * scripted checker, a manual clock and a loopback server. The fixture's checker replays a list of
 * answers and counts each call. Each controller test calls checkForUpdate or maybeGetUpdate,
 * settles the controller's queue, then advances the clock to reach the end of a suspension or a
 * retry. The update test runs one answer dictionary through the prompt-text lookup. The client
 * test compares the query it appends with the request target the server records.
 */
#include <gtest/gtest.h>

#include <future>

#include "reporter/sdk/VXMBeta.h"
#include "support/HttpServer.h"
#include "support/ManualClock.h"

namespace {

using Answer = std::pair<std::optional<platform::Value>, std::optional<platform::Error>>;

// Each check the controller makes reaches the lambda below, which answers at once from answers and
// counts itself in asked. answers must hold at least one entry before the first check reaches the
// checker.
struct Fixture {
    testsupport::ManualClock clock;
    std::vector<Answer> answers;  // taken in order; the last one repeats
    int asked = 0;
    std::shared_ptr<VXMBetaController> controller = VXMBetaController::create(
        [this](const std::string&, VXMBetaClient::Completion done) {
            // The index is clamped to the last entry. With answers {A, B}, calls 0, 1 and 2 take
            // A, B and B.
            const Answer a = answers[std::min<size_t>(asked, answers.size() - 1)];
            ++asked;
            // The completion runs inside the checker call, so the answer is handled in the same
            // pass on the queue as the check.
            done(a.first, a.second);
        },
        clock);
    // Runs four empty tasks on the controller's queue, one more than the three hops a retry needs.
    // A timer that fired, its check and the answer are then all handled before the test reads any
    // state.
    void settle() {
        // A retry takes three hops on the queue: timer, check, answer.
        for (int i = 0; i < 4; ++i) controller->queue()->sync([] {});
    }
};

// Builds a successful answer whose version_string is always "1.3". Passing no url gives the
// answer-without-URL case.
Answer ok(std::optional<std::string> url) {
    platform::Value body = platform::Value::dictionary();
    if (url) body.set("url", *url);
    body.set("version_string", "1.3");
    return {body, std::nullopt};
}
// An answer that carries no value, only an error.
const Answer failed = {std::nullopt, platform::Error{"x", -1, "down"}};

}  // namespace

// Without settings, checkForUpdate never reaches the checker, so asked stays 0.
TEST(VXMBetaController, NothingWithoutSettings) {
    Fixture f;
    f.answers = {ok("https://u")};
    f.controller->checkForUpdate();
    f.settle();
    EXPECT_EQ(f.asked, 0);
}

// The first answer names a URL and suspends checks, so a check during the suspension is dropped.
// Once the settings' 60 seconds pass, the next check gets an answer with no url. It keeps the
// earlier update and suspends checks again.
TEST(VXMBetaController, SuspensionAfterAnAnswerAndAnAnswerWithoutURLKeepsTheUpdate) {
    Fixture f;
    f.answers = {ok("https://first"), ok(std::nullopt)};
    f.controller->setSettings({"https://beta", 60});
    f.controller->checkForUpdate();
    f.settle();
    ASSERT_TRUE(f.controller->update());
    EXPECT_EQ(f.controller->update()->url, "https://first");
    EXPECT_TRUE(f.controller->checksSuspended());
    f.controller->checkForUpdate();  // suspended: dropped
    f.settle();
    EXPECT_EQ(f.asked, 1);
    // Advancing by exactly the 60 given in setSettings is enough to lift the suspension.
    f.clock.advance(std::chrono::seconds(60));
    f.settle();
    EXPECT_FALSE(f.controller->checksSuspended());
    f.controller->checkForUpdate();
    f.settle();
    EXPECT_EQ(f.asked, 2);
    EXPECT_EQ(f.controller->update()->url, "https://first");
    EXPECT_TRUE(f.controller->checksSuspended());
}

// Timeline: the check at 0 s fails, the retry at 900 s fails, and the retry at 1800 s succeeds.
// The completion passed while retrying is dropped.
TEST(VXMBetaController, FailuresRetryAfter900SecondsAndChecksMeanwhileAreDropped) {
    Fixture f;
    f.answers = {failed, failed, ok("https://u")};
    f.controller->setSettings({"https://beta", 3600});
    int completions = 0;
    f.controller->maybeGetUpdate([&] { ++completions; });
    f.settle();
    EXPECT_EQ(f.asked, 1);
    EXPECT_TRUE(f.controller->retrying());
    f.controller->maybeGetUpdate([&] { completions += 100; });  // dropped
    f.settle();
    // At 899 s no retry has fired yet; the next second reaches the 900 s mark.
    f.clock.advance(std::chrono::seconds(899));
    f.settle();
    EXPECT_EQ(f.asked, 1);
    f.clock.advance(std::chrono::seconds(1));
    f.settle();
    EXPECT_EQ(f.asked, 2);  // the second failure schedules one more retry
    f.clock.advance(std::chrono::seconds(900));
    f.settle();
    EXPECT_EQ(f.asked, 3);
    // 1 rather than 101: the dropped call's completion never runs, and the first completion runs
    // once across three checks.
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(f.controller->retrying());
    // A success ends the retrying state and suspends further checks, as in the test above.
    EXPECT_TRUE(f.controller->checksSuspended());
}

// A found build carries the prompt's texts: the table's where it has them,
// else the defaults, the message naming the application.
TEST(VXMBetaUpdate, PromptTextsByKeyWithTheirDefaults) {
    platform::Value answer = platform::Value::dictionary();
    answer.set("url", "https://next");
    answer.set("version_string", "2.0");
    // Without a lookup every text is a default, and the application name is placed in the message.
    const VXMBetaUpdate plain(answer, "Tessaro");
    EXPECT_EQ(plain.url, "https://next");
    EXPECT_EQ(plain.version.value_or(""), "2.0");
    EXPECT_EQ(plain.promptTitle, "New Build Available");
    EXPECT_EQ(plain.promptMessage, "A new version of Tessaro is available for testing.");
    EXPECT_EQ(plain.cancelLabel, "Cancel");
    EXPECT_EQ(plain.installLabel, "Install");

    std::vector<std::pair<std::string, std::string>> asked;
    // The lookup receives each key with its default. It returns an empty string for the install
    // title, "%@ has a new build" for the message, and "<key>" for every other key.
    const VXMBetaUpdate table(
        answer, "Tessaro", [&](const std::string& key, const std::string& fallback) {
            asked.emplace_back(key, fallback);
            // An empty result counts as absent, so the default "Install" is used.
            if (key == "VexmorDistributionPromptInstallTitle") return std::string();
            return key == "VexmorDistributionPromptMessage" ? std::string("%@ has a new build")
                                                            : "<" + key + ">";
        });
    EXPECT_EQ(table.promptTitle, "<VexmorDistributionPromptTitle>");
    EXPECT_EQ(table.promptMessage, "Tessaro has a new build");
    EXPECT_EQ(table.cancelLabel, "<VexmorDistributionPromptCancelTitle>");
    EXPECT_EQ(table.installLabel, "Install");  // none in the table: the default
    // The keys are looked up in the order title, message, cancel, install. The message default
    // still holds its %@ when passed, so the name is put in after the lookup, whichever text wins.
    EXPECT_EQ(
        asked,
        (std::vector<std::pair<std::string, std::string>>{
            {"VexmorDistributionPromptTitle", "New Build Available"},
            {"VexmorDistributionPromptMessage", "A new version of %@ is available for testing."},
            {"VexmorDistributionPromptCancelTitle", "Cancel"},
            {"VexmorDistributionPromptInstallTitle", "Install"}}));

    // The controller's update names the application of its settings.
    Fixture f;
    f.answers = {ok("https://first")};
    f.controller->setSettings({"https://beta", 3600});
    // The update the controller builds afterwards uses this name in its default message.
    f.controller->setPromptTexts("Tessaro");
    f.controller->checkForUpdate();
    f.settle();
    ASSERT_TRUE(f.controller->update());
    EXPECT_EQ(f.controller->update()->promptMessage,
              "A new version of Tessaro is available for testing.");
}

// Checks the query the client appends to an update URL, then that the same query and the API key
// reach a real server.
TEST(VXMBetaClient, QueryJoinsAnExistingQueryWithAmpersand) {
    // Fixed delegate values. The space in bundleVersion tests escaping, and deliveryMechanism 3
    // shows up as source=3.
    struct Delegate : VXMClientDelegate {
        std::string APIKey() const override { return "KEY"; }
        std::string bundleId() const override { return "com.norvane.tessaro"; }
        std::string applicationName() const override { return "Tessaro"; }
        std::string bundleVersion() const override { return "12 b"; }
        std::optional<std::string> shortBundleVersion() const override { return "1.2"; }
        std::optional<std::map<std::string, std::string>> executableSlices() const override {
            return std::nullopt;
        }
        std::string minimumSDKVersion() const override { return ""; }
        std::string builtSDKVersion() const override { return ""; }
        platform::Value identificationDictionary() const override {
            return platform::Value::dictionary();
        }
        unsigned deliveryMechanism() const override { return 3; }
        unsigned deviceState() const override { return 0; }
    } delegate;
    VXMBetaClient client;
    client.setDelegate(&delegate);
    // The expected query, in fixed order: the escaped bundle version, the short version, the
    // escaped instance identifier and the delivery mechanism. "12 b" becomes "12%20b".
    const std::string tail = "build_version=12%20b&display_version=1.2&instance=" +
                             VXMWebClient::escapeURLString(client.instanceIdentifier()) +
                             "&source=3";
    EXPECT_EQ(client.appendUpdateQueryParamsToURL("https://b/u"), "https://b/u?" + tail);
    // A URL that already has a query gets '&' before the parameters instead of '?'.
    EXPECT_EQ(client.appendUpdateQueryParamsToURL("https://b/u?t=1"), "https://b/u?t=1&" + tail);

    testsupport::HttpServer server;
    server.setFallback(testsupport::HttpScript{.status = 200,
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = R"({"url":"x"})"});
    // The promise carries the answer from the completion back to this thread; get() below blocks
    // until the completion has run.
    std::promise<Answer> got;
    client.getUpdateWithURL(server.url("/beta?t=1"), [&](auto body, auto error) {
        got.set_value({body, error});
    });
    const Answer answer = got.get_future().get();
    // If there is no value, the error's description is printed.
    ASSERT_TRUE(answer.first) << (answer.second ? answer.second->description : "");
    EXPECT_EQ((*answer.first)["url"].stringValue(), "x");
    ASSERT_EQ(server.requests().size(), 1u);
    // The server sees the original t=1 followed by the appended parameters. The API key header
    // comes from the delegate.
    EXPECT_EQ(server.requests()[0].target, "/beta?t=1&" + tail);
    EXPECT_EQ(server.requests()[0].header("X-VEXMOR-API-KEY"), "KEY");
}
