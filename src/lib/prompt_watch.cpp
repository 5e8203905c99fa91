/*
 * Loads the prompts at start-up and keeps them current. start_prompts creates the registry, hands
 * its language directive on and shares the registry with both the app and the poll task. Each poll
 * reloads that same object in place, so holders of the registry need no new pointer.
 */
#include "lib/prompt_watch.hpp"

#include <utility>

#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

using prompts::PromptId;
using prompts::PromptRegistry;
using prompts::PromptsWatcher;

void pass_language_directive(const shell::App& app, const PromptRegistry& registry,
                             std::string_view warn_prefix) {
    auto directive = registry.get(PromptId::TavvelLanguageDirective);
    // On failure the tavvel registry keeps the directive it already had.
    if (!directive) {
        log::warn("{}{}", warn_prefix, directive.error().message());
        return;
    }
    if (auto tavvel_registry = app.try_state<tavvels::registry::TavvelRegistry>()) {
        tavvel_registry->set_language_directive(directive->system);
    }
}

bool poll_prompts_once(const shell::App& app, PromptsWatcher& watcher, PromptRegistry& registry) {
    if (!watcher.poll_changes()) return false;
    log::info("Prompts config changed, reloading...");
    if (auto reloaded = registry.reload(); !reloaded) {
        log::error("Failed to reload prompts: {}", reloaded.error().full_message());
        // A failed reload sends no event and leaves the directive alone.
        return false;
    }
    log::info("Prompts reloaded successfully");
    // The directive is passed on before the event goes out, so a listener that reacts to it finds
    // the new one set.
    pass_language_directive(app, registry, "Tavvel language directive unavailable after reload: ");
    app.emit("prompts:reloaded", Json(registry.count()));
    return true;
}

runtime::TaskHandle start_prompts_poll(const shell::App& app,
                                       std::shared_ptr<PromptsWatcher> watcher,
                                       std::shared_ptr<PromptRegistry> registry,
                                       PromptPollOptions options) {
    // The task owns shares of the watcher and the registry, which keeps both alive while it polls.
    return app.runtime().interval(
        options.first_delay, options.period,
        [app = app.borrowed(), watcher = std::move(watcher), registry = std::move(registry)] {
            (void)poll_prompts_once(app, *watcher, *registry);
        });
}

Status start_prompts(shell::App& app, const std::filesystem::path& app_data,
                     PromptPollOptions options) {
    const auto overlay = app_data / "prompts.yaml";
    auto registry = PromptRegistry::create(overlay);
    if (!registry) {
        log::error("Failed to initialize prompts registry: {}", registry.error().full_message());
        return fail(registry.error().prefixed("Failed to initialize prompts registry: "));
    }
    log::info("Loaded {} prompts", (*registry)->count());
    pass_language_directive(app, **registry, "Tavvel language directive unavailable: ");
    app.manage<PromptRegistry>(*registry);
    // The registry is already managed at this point, so a one-shot start has its prompts.
    if (!options.watch) return ok();

    auto watcher = PromptsWatcher::create(overlay);
    if (!watcher) {
        log::warn("Failed to initialize prompts watcher: {}", watcher.error().message());
        // Start-up still succeeds here, with the prompts as loaded.
        return ok();
    }
    app.manage<PromptsWatcher>(*watcher);
    log::info("Prompts watcher initialized");
    (void)start_prompts_poll(app, *watcher, *registry, options);
    return ok();
}

}  // namespace tavvel_lib
