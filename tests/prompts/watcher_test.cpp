// The watcher of the overlay's folder on a real folder: what counts as a change of
// `prompts.yaml` and what does not. Each test waits, bounded, until the notifier has handed
// in the event of a last marker file; events arrive in order, so everything before it has
// arrived too.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "filesystem/inotify_tree.hpp"
#include "prompts/registry.hpp"
#include "prompts/watcher.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavvel_lib;
using namespace tavvel_lib::prompts;
using filesystem::watcher::NotifierError;
using filesystem::watcher::RawEvent;
using tavvel_test::write_file;

// An upper limit, not a delay: a wait ends as soon as its condition holds, so the length is felt
// only when an event never comes.
constexpr auto kBound = 30s;

// Only raw events carry paths, so notifier errors are passed over. Paths are compared exactly,
// without resolving links.
bool names(const PromptsWatcher::Pending& items, const fs::path& path) {
    for (const auto& item : items) {
        if (const auto* e = std::get_if<RawEvent>(&item)) {
            for (const auto& p : e->paths) {
                if (p == path) return true;
            }
        }
    }
    return false;
}

// The registry and the watcher share nothing but the overlay's path: one writes the file, the
// other learns of it through the file system. A test acts, calls settle() and only then polls.
class Watcher : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // Events name the resolved folder, so expected paths must be resolved too, or names()
        // would miss them when the temporary folder lies behind a link.
        folder_ = fs::canonical(dir_.path());
        path_ = folder_ / "prompts.yaml";
        start(path_);
    }
    // A test may call this again with another path, which replaces both the watcher and the
    // registry.
    void start(const fs::path& overlay) {
        auto w = PromptsWatcher::create(overlay);
        ASSERT_TRUE(w) << w.error().message();
        watcher_ = *w;
        auto r = PromptRegistry::create(overlay);
        ASSERT_TRUE(r) << r.error().message();
        registry_ = *r;
    }
    // Writes a marker beside the overlay and waits until its event is in.
    void settle(const fs::path& in) {
        // The counter gives every marker a new name, so the event of an earlier one that is still
        // pending cannot end the wait too soon.
        const fs::path marker = in / ("marker-" + std::to_string(++markers_));
        write_file(marker, "m");
        // Waiting only looks at the pending items and leaves them for poll_changes(). On a timeout
        // the assertion leaves settle() alone, and the test body runs on.
        ASSERT_TRUE(watcher_->wait_pending(
            [&](const PromptsWatcher::Pending& items) { return names(items, marker); }, kBound))
            << "the marker's event never came";
    }
    void settle() { settle(folder_); }

    tavvel_test::TempDir dir_{"tavvel-prompt-watch"};
    fs::path folder_, path_;
    std::shared_ptr<PromptsWatcher> watcher_;
    std::shared_ptr<PromptRegistry> registry_;
    int markers_ = 0;
};

TEST_F(Watcher, ASaveThroughTheRegistryIsOneChange) {
    ASSERT_TRUE(registry_->set_override("agent-final-answer", "A", std::nullopt));
    settle();
    // The first poll takes everything pending, the marker's event included, so the second finds
    // nothing and answers no.
    EXPECT_TRUE(watcher_->poll_changes());
    EXPECT_FALSE(watcher_->poll_changes());
}

TEST_F(Watcher, ThreeQuickSavesBetweenTwoPollsAreOneAnswer) {
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(registry_->set_override("agent-final-answer", text, std::nullopt));
    }
    settle();
    EXPECT_TRUE(watcher_->poll_changes());
    EXPECT_FALSE(watcher_->poll_changes());
}

TEST_F(Watcher, AHandEditAndTheFirstCreationAreChanges) {
    write_file(path_, "prompts: {}\n");
    settle();
    EXPECT_TRUE(watcher_->poll_changes());
    write_file(path_, "prompts:\n  remediation: {}\n");
    settle();
    EXPECT_TRUE(watcher_->poll_changes());
}

TEST_F(Watcher, OtherFilesRemovalAndSubfoldersAreNoChange) {
    // The overlay has to exist for the removal row, and its creation is polled away here so that
    // it is not taken for a change made by the first row.
    write_file(path_, "prompts: {}\n");
    settle();
    ASSERT_TRUE(watcher_->poll_changes());

    struct Case {
        std::string name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"settings.yaml beside it", [&] { write_file(folder_ / "settings.yaml", "x: 1\n"); }},
        {"a longer name", [&] { write_file(folder_ / "prompts.yaml.bak", "x"); }},
        {"the same name in a subfolder",
         [&] { write_file(folder_ / "sub" / "prompts.yaml", "prompts: {}\n"); }},
        {"removal", [&] { fs::remove(path_); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        // Needed for a meaningful "no": without it the poll could answer false merely because the
        // event had not arrived yet.
        settle();
        EXPECT_FALSE(watcher_->poll_changes());
    }
}

TEST_F(Watcher, TheFolderIsWatchedButNotWhatIsBelowIt) {
    fs::create_directories(folder_ / "sub");
    // Creating the subfolder is itself an event in the watched folder, so it is let in and polled
    // away before the real check.
    settle();
    (void)watcher_->poll_changes();
    write_file(folder_ / "sub" / "inner", "x");
    const fs::path marker = folder_ / "after";
    write_file(marker, "m");
    ASSERT_TRUE(watcher_->wait_pending(
        [&](const PromptsWatcher::Pending& items) { return names(items, marker); }, kBound));
    // No waiting is needed: the marker was written after the inner file and is already in, so an
    // event for the inner file would be here by now.
    EXPECT_FALSE(watcher_->wait_pending(
        [&](const PromptsWatcher::Pending& items) {
            return names(items, folder_ / "sub" / "inner");
        },
        0ms));
}

TEST_F(Watcher, AFolderReachedThroughALinkIsWatchedWhereItIs) {
    const fs::path link = folder_ / "link";
    fs::create_directories(folder_ / "real");
    fs::create_directory_symlink(folder_ / "real", link);
    // The overlay is named through the link, while the marker below is written and expected under
    // "real", the folder that the events name.
    start(link / "prompts.yaml");
    ASSERT_TRUE(registry_->set_override("agent-final-answer", "A", std::nullopt));
    settle(folder_ / "real");
    EXPECT_TRUE(watcher_->poll_changes());
}

TEST_F(Watcher, NotifierErrors) {
    {
        log::Capture capture;
        // Handing the error in directly tests its handling without having to overflow a real event
        // queue.
        watcher_->report(NotifierError{"the kernel dropped file events", true, false});
        // Lost events may have held the overlay's.
        EXPECT_TRUE(watcher_->poll_changes());
        EXPECT_TRUE(capture.contains("Prompts watcher error: the kernel dropped file events"));
        EXPECT_FALSE(watcher_->poll_changes());
    }
    log::Capture capture;
    // Here the notifier has stopped, which is no sign of a change, so the polls answer false. The
    // condition is not used up by the first poll: each of the two logs it, hence the count of 2.
    watcher_->report(NotifierError{"reading file events failed", false, true});
    EXPECT_FALSE(watcher_->poll_changes());
    EXPECT_FALSE(watcher_->poll_changes());
    std::size_t disconnected = 0;
    for (const auto& line : capture.lines()) {
        disconnected += line.find("Prompts watcher channel disconnected") != std::string::npos;
    }
    EXPECT_EQ(disconnected, 2u);
}

TEST(WatcherChannel, PastItsBoundOnlyItemsThatMayConcernTheOverlayAreKept) {
    PromptsWatcher::Channel channel;
    for (std::size_t i = 0; i < PromptsWatcher::kMaxPending + 10; ++i) {
        // The flag says whether the item may concern the overlay. Without it an item is dropped
        // once the channel is full, as happens to the last ten.
        channel.push(RawEvent{filesystem::watcher::RawKind::DataModified, {"/x/tavvel.db"}}, false);
    }
    EXPECT_EQ(channel.items.size(), PromptsWatcher::kMaxPending);
    channel.push(RawEvent{filesystem::watcher::RawKind::DataModified, {"/x/prompts.yaml"}}, true);
    channel.push(NotifierError{"lost", true, false}, true);
    // Both flagged items get in although the channel is full, so a flood of events about other
    // files cannot hide a change of the overlay. The bound is therefore no hard limit on the size.
    EXPECT_EQ(channel.items.size(), PromptsWatcher::kMaxPending + 2);
}

TEST(WatcherCreate, AFolderThatCannotBeWatchedFailsWithAMessage) {
    // These tests do not use the fixture, so its SetUp does not silence the log for them.
    log::set_quiet(true);
    tavvel_test::TempDir dir("tavvel-prompt-watch");
    auto w = PromptsWatcher::create(dir / "missing" / "prompts.yaml");
    ASSERT_FALSE(w);
    // Only the beginning is fixed, since the reason for the failure follows it.
    EXPECT_EQ(w.error().message().rfind("Failed to watch prompts config: ", 0), 0u)
        << w.error().message();
    // A bare name has no folder to watch and still makes a watcher.
    auto bare = PromptsWatcher::create("prompts.yaml");
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_FALSE((*bare)->poll_changes());
}

}  // namespace
