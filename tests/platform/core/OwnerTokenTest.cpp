#include "platform/core/OwnerToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Dispatch.h"

using platform::OwnerToken;

namespace {

// Stands for a window or a controller: answers must find it whole.
struct Owner {
    std::vector<std::string> answers;
    std::thread::id answeredOn;
    bool whole = true;
    int* destroyed = nullptr;

    ~Owner() {
        whole = false;
        if (destroyed) ++*destroyed;
    }
    void take(std::string answer) {
        ASSERT_TRUE(whole);
        answers.push_back(std::move(answer));
        answeredOn = std::this_thread::get_id();
    }

    OwnerToken<Owner> token{this};
};

// Waits until every task queued on `queue` before it has run.
void drain(const platform::DispatchQueuePtr& queue) {
    queue->sync([] {});
}

}  // namespace

TEST(OwnerToken, AnswerReachesALiveOwnerOnceOnTheMainQueue) {
    platform::pumpMainQueue();
    auto queue = platform::DispatchQueue::serial("tessaro.test.owner");
    Owner owner;
    std::thread::id workedOn;
    platform::runThenCallback(
        queue, owner.token,
        [&] {
            workedOn = std::this_thread::get_id();
            return std::string("counted");
        },
        [](Owner& self, std::string answer) { self.take(std::move(answer)); });
    drain(queue);
    EXPECT_NE(workedOn, std::this_thread::get_id());
    EXPECT_TRUE(owner.answers.empty()) << "answered before the main queue ran";

    EXPECT_EQ(platform::pumpMainQueue(), 1);
    EXPECT_EQ(owner.answers, std::vector<std::string>{"counted"});
    EXPECT_EQ(owner.answeredOn, std::this_thread::get_id());
    EXPECT_EQ(platform::pumpMainQueue(), 0);
    EXPECT_EQ(owner.answers.size(), 1u);
}

TEST(OwnerToken, OwnerGoneBeforeTheAnswerDropsItAndGivesTheResultBack) {
    platform::pumpMainQueue();
    auto queue = platform::DispatchQueue::serial("tessaro.test.owner");
    platform::DispatchSemaphore go;
    int destroyed = 0;
    bool called = false;
    std::optional<std::string> givenBack;
    auto owner = std::make_unique<Owner>();
    owner->destroyed = &destroyed;
    platform::runThenCallback(
        queue, owner->token,
        [&go] {
            go.wait();
            return std::string("late");
        },
        [&called](Owner&, std::string) { called = true; },
        [&givenBack](std::string result) { givenBack = std::move(result); });

    // Gone while the work runs.
    owner.reset();
    ASSERT_EQ(destroyed, 1);
    go.signal();
    drain(queue);
    platform::pumpMainQueue();
    EXPECT_FALSE(called);
    EXPECT_EQ(givenBack, "late");

    // Gone after the answer was posted but before the main queue ran it.
    owner = std::make_unique<Owner>();
    givenBack.reset();
    platform::runThenCallback(
        queue, owner->token, [] {}, [&called](Owner&) { called = true; },
        [&givenBack] { givenBack = "void"; });
    drain(queue);
    owner.reset();
    platform::pumpMainQueue();
    EXPECT_FALSE(called);
    EXPECT_EQ(givenBack, "void");
}

// The other ways in: a reply on the main thread, a post, an answer from any
// thread; each reaches a live owner and nothing once it is gone or retired.
TEST(OwnerToken, RepliesAndPostsStopAtRetireAndDestruction) {
    platform::pumpMainQueue();
    auto owner = std::make_unique<Owner>();
    auto reply = owner->token.bind([](Owner& self, int code, const std::string& text) {
        self.take(text + std::to_string(code));
    });
    auto fromAnyThread = owner->token.bindToMain(
        [](Owner& self, int status) { self.take("status" + std::to_string(status)); });

    reply(1, "alert");
    owner->token.post([](Owner& self) { self.take("posted"); });
    std::thread([&] { fromAnyThread(7); }).join();
    EXPECT_EQ(owner->answers, std::vector<std::string>{"alert1"});
    platform::pumpMainQueue();
    EXPECT_EQ(owner->answers, (std::vector<std::string>{"alert1", "posted", "status7"}));

    // A destructor that retires first sees itself gone; nothing arrives.
    owner->token.retire();
    EXPECT_FALSE(owner->token.isAlive());
    reply(2, "alert");
    owner->token.post([](Owner& self) { self.take("posted"); });
    platform::pumpMainQueue();
    EXPECT_EQ(owner->answers.size(), 3u);

    // Callables kept past the owner stay harmless.
    owner.reset();
    reply(3, "alert");
    std::thread([&] { fromAnyThread(9); }).join();
    EXPECT_EQ(platform::pumpMainQueue(), 1);
}

// Threads post through the token while the main thread destroys owners and
// runs the main queue: every answer that runs finds its owner whole, none
// runs after it is gone. (Meant for the sanitizer runs as much as for the
// assertions.)
TEST(OwnerToken, PostsFromManyThreadsRaceDestructionOnTheMainThreadSafely) {
    platform::pumpMainQueue();
    constexpr int kRounds = 50;
    constexpr int kThreads = 4;
    constexpr int kPosts = 2000;  // bounded, so that a pump always ends
    for (int round = 0; round < kRounds; ++round) {
        int destroyed = 0;
        auto owner = std::make_unique<Owner>();
        owner->destroyed = &destroyed;
        std::atomic<int> answered{0};
        auto answer = owner->token.bindToMain([&answered](Owner& self, int) {
            ASSERT_TRUE(self.whole);
            ++answered;
        });
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&answer, t] {
                for (int i = 0; i < kPosts; ++i) answer(t);
            });
        while (answered.load() < 10) platform::pumpMainQueue();
        owner.reset();
        const int atDestruction = answered.load();
        for (std::thread& t : posters) t.join();
        platform::pumpMainQueue();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(answered.load(), atDestruction) << "an answer ran after its owner was gone";
    }
}
