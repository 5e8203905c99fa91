// The cancel registry: sequences of begin, cancel and release with the flags each run sees and
// the runs left registered, and eight threads registering, cancelling and releasing at once.

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cancellation/cancel_registry.hpp"

namespace {

using tavvel_lib::cancellation::CancelRegistry;

struct Step {
    enum Kind { Begin, Cancel, Release } kind;
    std::string run;  // Begin, Release: the run's name in the case
    std::string key;  // Begin, Cancel
};

Step begin(std::string run, std::string key) {
    return {Step::Begin, std::move(run), std::move(key)};
}
Step cancel(std::string key) { return {Step::Cancel, "", std::move(key)}; }
Step release(std::string run) { return {Step::Release, std::move(run), ""}; }

TEST(CancelRegistry, SequencesOfBeginCancelAndRelease) {
    const struct {
        const char* label;
        std::vector<Step> steps;
        std::map<std::string, bool> cancelled;  // by run, released or not
        std::map<std::string, std::size_t> registered;
    } cases[] = {
        {"a cancel between begin and the check is seen",
         {begin("a", "doc"), cancel("doc")},
         {{"a", true}},
         {{"doc", 1}}},
        {"a cancel of a key never registered changes nothing and is not remembered",
         {cancel("doc"), begin("a", "doc")},
         {{"a", false}},
         {{"doc", 1}}},
        {"a cancel after the run's release is not remembered for the next run",
         {begin("a", "doc"), release("a"), cancel("doc"), begin("b", "doc")},
         {{"a", false}, {"b", false}},
         {{"doc", 1}}},
        {"two runs on one key are both reached",
         {begin("a", "doc"), begin("b", "doc"), cancel("doc")},
         {{"a", true}, {"b", true}},
         {{"doc", 2}}},
        {"the end of one overlapping run leaves the other registered and reachable",
         {begin("a", "doc"), begin("b", "doc"), release("a"), cancel("doc")},
         {{"a", false}, {"b", true}},
         {{"doc", 1}}},
        {"a new run on a cancelled key starts uncancelled and leaves the old one cancelled",
         {begin("a", "doc"), cancel("doc"), begin("b", "doc")},
         {{"a", true}, {"b", false}},
         {{"doc", 2}}},
        {"a released run keeps the value it had",
         {begin("a", "doc"), cancel("doc"), release("a"), begin("b", "doc"), cancel("doc")},
         {{"a", true}, {"b", true}},
         {{"doc", 1}}},
        {"keys are compared byte for byte",
         {begin("a", "Doc"), begin("b", "doc "), cancel("doc")},
         {{"a", false}, {"b", false}},
         {{"Doc", 1}, {"doc ", 1}, {"doc", 0}}},
        {"a cancel reaches only its own key",
         {begin("a", "doc-1"), begin("b", "exec-1"), cancel("exec-1")},
         {{"a", false}, {"b", true}},
         {{"doc-1", 1}, {"exec-1", 1}}},
        {"releasing twice removes nothing more",
         {begin("a", "doc"), begin("b", "doc"), release("a"), release("a")},
         {{"a", false}, {"b", false}},
         {{"doc", 1}}},
        {"the last release leaves the key absent",
         {begin("a", "doc"), begin("b", "doc"), release("b"), release("a"), cancel("doc")},
         {{"a", false}, {"b", false}},
         {{"doc", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CancelRegistry registry;
        std::map<std::string, CancelRegistry::Registration> runs;
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Begin:
                    runs[step.run] = registry.begin(step.key);
                    EXPECT_FALSE(runs[step.run].cancelled()) << step.run;
                    EXPECT_EQ(runs[step.run].key(), step.key);
                    break;
                case Step::Cancel:
                    registry.cancel(step.key);
                    break;
                case Step::Release:
                    runs[step.run].release();
                    break;
            }
        }
        for (const auto& [run, expected] : c.cancelled) {
            ASSERT_TRUE(runs.count(run)) << run;
            EXPECT_EQ(runs[run].cancelled(), expected) << run;
            // The flag a run hands to its pollers tells the same.
            EXPECT_EQ(runs[run].flag()->load(), expected) << run;
        }
        for (const auto& [key, n] : c.registered) EXPECT_EQ(registry.registered(key), n) << key;
    }
}

TEST(CancelRegistry, ARegistrationUnregistersWhenDroppedOrMovedOver) {
    CancelRegistry registry;
    {
        auto a = registry.begin("doc");
        auto moved = std::move(a);
        EXPECT_EQ(registry.registered("doc"), 1u);
        // Assigning over a registration ends the one it held.
        moved = registry.begin("other");
        EXPECT_EQ(registry.registered("doc"), 0u);
        EXPECT_EQ(registry.registered("other"), 1u);
    }
    EXPECT_EQ(registry.registered("other"), 0u);
    // A registration that outlives its registry still ends cleanly.
    std::optional<CancelRegistry> scoped(std::in_place);
    auto late = scoped->begin("doc");
    scoped->cancel("doc");
    scoped.reset();
    EXPECT_TRUE(late.cancelled());
    late.release();
}

// Eight threads on three keys: each registers, cancels its own key, checks that its own run
// saw it whatever the others did meanwhile, and releases. Run under ThreadSanitizer too.
TEST(CancelRegistry, EightThreadsRegisterCancelAndReleaseAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2'000;
    const std::string keys[] = {"doc-a", "doc-b", "exec-1"};
    CancelRegistry registry;
    std::latch start(kThreads);
    std::vector<int> missed(kThreads, 0), stale(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                const std::string& key = keys[(t + i) % 3];
                auto run = registry.begin(key);
                // A second run under the next key, so that begins and releases of other
                // threads keep landing on the same keys as ours.
                auto other = registry.begin(keys[(t + i + 1) % 3]);
                registry.cancel(key);
                // No begin or release of another run may take our cancel back.
                if (!run.cancelled()) ++missed[t];
                other.release();
                run.release();
                // Released, the flag keeps its value.
                if (!run.cancelled()) ++stale[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(missed[t], 0) << "thread " << t;
        EXPECT_EQ(stale[t], 0) << "thread " << t;
    }
    for (const auto& key : keys) EXPECT_EQ(registry.registered(key), 0u) << key;
}

// Batch runs have their own keys: the same text in the chat's space never reaches them, and a
// batch id is taken by one run at a time.
TEST(CancelRegistry, BatchKeysAreApartAndTakenOnce) {
    using tavvel_lib::cancellation::KeySpace;
    CancelRegistry registry;
    auto chat = registry.begin("doc-1");
    auto batch = registry.begin_alone(KeySpace::Batch, "doc-1");
    ASSERT_TRUE(batch);
    EXPECT_FALSE(registry.begin_alone(KeySpace::Batch, "doc-1"));
    EXPECT_EQ(registry.registered(KeySpace::Batch, "doc-1"), 1u);
    EXPECT_EQ(registry.registered("doc-1"), 1u);

    registry.cancel("doc-1");
    EXPECT_TRUE(chat.cancelled());
    EXPECT_FALSE(batch->cancelled());
    registry.cancel(KeySpace::Batch, "doc-1");
    EXPECT_TRUE(batch->cancelled());

    batch->release();
    EXPECT_EQ(registry.registered(KeySpace::Batch, "doc-1"), 0u);
    EXPECT_EQ(registry.registered("doc-1"), 1u);
    auto next = registry.begin_alone(KeySpace::Batch, "doc-1");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->cancelled());
}

}  // namespace
