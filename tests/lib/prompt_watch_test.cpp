// The prompt registry at start-up and the task that reloads it: a hand edit of
// `prompts.yaml` while the program runs reaches the registry and the front end hears
// `prompts:reloaded` with the number of prompts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "lib/prompt_watch.hpp"
#include "lib/setup.hpp"
#include "prompts/registry.hpp"
#include "prompts/watcher.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavvel_lib;
using prompts::PromptId;
using prompts::PromptRegistry;
using prompts::PromptsWatcher;

// Each test builds a headless app over a temporary folder, brings up the prompt registry either
// through the full setup or through start_prompts alone, and then changes the overlay file or
// leaves its folder missing. A reload follows the write at some later moment, so the tests wait
// for the event before they look at what it carried, and every wait is bounded. Log lines are
// captured as a second witness of what the task did, and each test ends by shutting the app down.
constexpr auto kBound = 30s;

TEST(PromptWatch, StartUpRegistersTheRegistryAndAHandEditReloadsIt) {
    log::set_quiet(true);
    tavvel_test::TempDir dir("tavvel-prompt-startup");
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    // Created before the setup so that the lines logged during start-up land in it too.
    log::Capture capture;
    ASSERT_TRUE(setup(h.app()));
    auto registry = h.app().try_state<PromptRegistry>();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(h.app().try_state<PromptsWatcher>());
    EXPECT_EQ(registry->overlay_path(), h.app().folders().app_data / "prompts.yaml");
    EXPECT_TRUE(capture.contains("Loaded 15 prompts"));
    EXPECT_TRUE(capture.contains("Prompts watcher initialized"));

    // The overlay names a single prompt, yet the event below still carries 15: the number counts
    // the prompts of the registry, not the entries in the file.
    tavvel_test::write_file(registry->overlay_path(),
                            "prompts:\n  agent-final-answer:\n    system: Edited by hand\n");
    ASSERT_TRUE(h.events().wait_for("prompts:reloaded", kBound));
    const auto events = h.events().named("prompts:reloaded");
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events.front().payload, Json(15));
    // Json(15) is built from a signed int and still equals an unsigned 15, so the comparison above
    // does not settle the number's kind; this line does.
    EXPECT_TRUE(events.front().payload.is_number_unsigned());
    EXPECT_EQ(registry->get(PromptId::AgentFinalAnswer)->system, "Edited by hand");
    EXPECT_TRUE(registry->is_customized("agent-final-answer"));
    EXPECT_TRUE(capture.contains("Prompts config changed, reloading..."));
    EXPECT_TRUE(capture.contains("Prompts reloaded successfully"));
    h.app().shutdown();
}

TEST(PromptWatch, TheTaskKeepsReloadingAfterEachChange) {
    log::set_quiet(true);
    tavvel_test::TempDir dir("tavvel-prompt-task");
    shell::HeadlessApp h(shell::Folders::under(dir.path()));
    // No setup runs here, so the folder has to be made by hand: without it the watcher would not
    // start and no event would come.
    fs::create_directories(h.app().folders().app_data);
    PromptPollOptions fast;
    fast.first_delay = 0ms;
    fast.period = 20ms;
    ASSERT_TRUE(start_prompts(h.app(), h.app().folders().app_data, fast));
    auto registry = h.app().try_state<PromptRegistry>();
    ASSERT_TRUE(registry);

    ASSERT_TRUE(registry->set_override("agent-final-answer", "First", std::nullopt));
    // This wait must end before the defaults are restored, or the file could be written and
    // removed between two polls and the first event would be lost.
    ASSERT_TRUE(h.events().wait_for_count("prompts:reloaded", 1, kBound));
    ASSERT_TRUE(registry->restore_defaults());
    // Removing the file is no change: the next event comes from the next write only.
    ASSERT_TRUE(registry->set_override("non-tool-grounding", "Second", std::nullopt));
    // The count is cumulative: 2 is the event of the first override plus one more for this write.
    ASSERT_TRUE(h.events().wait_for_count("prompts:reloaded", 2, kBound));
    EXPECT_EQ(registry->get(PromptId::NonToolGrounding)->system, "Second");
    for (const auto& e : h.events().named("prompts:reloaded")) EXPECT_EQ(e.payload, Json(15));
    h.app().shutdown();
}

TEST(PromptWatch, AFolderThatCannotBeWatchedOnlyCostsTheLiveReload) {
    log::set_quiet(true);
    tavvel_test::TempDir dir("tavvel-prompt-nowatch");
    shell::HeadlessApp h(shell::Folders::under(dir.path()));
    log::Capture capture;
    // The folder does not exist: the registry reads the defaults, the watcher cannot start.
    ASSERT_TRUE(start_prompts(h.app(), dir / "absent"));
    EXPECT_TRUE(h.app().try_state<PromptRegistry>());
    // The missing watcher state is how a caller can tell that live reload is off, since
    // start_prompts itself still reports success.
    EXPECT_FALSE(h.app().try_state<PromptsWatcher>());
    EXPECT_TRUE(
        capture.contains("Failed to initialize prompts watcher: Failed to watch prompts config: "));
    h.app().shutdown();
}

}  // namespace
