#pragma once
// The prompt registry and the watcher of its overlay at start-up, and the task that reloads
// the registry when `prompts.yaml` changed by hand, telling the front end with
// `prompts:reloaded` and the number of prompts.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "prompts/registry.hpp"
#include "prompts/watcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

inline constexpr std::chrono::milliseconds kPromptPollPeriod{1000};

struct PromptPollOptions {
    runtime::Duration first_delay = kPromptPollPeriod;
    runtime::Duration period = kPromptPollPeriod;
    // Off for a one-shot start: the registry is read once and never reloaded.
    bool watch = true;
};

// Hands the system text of `tavvel-language-directive` to the tavvel registry; when the
// prompt cannot be had, logs `warn_prefix` with the error.
void pass_language_directive(const shell::App& app, const prompts::PromptRegistry& registry,
                             std::string_view warn_prefix);

// One poll: when the overlay changed, reloads, passes the directive on and emits
// `prompts:reloaded`. True when it reloaded.
bool poll_prompts_once(const shell::App& app, prompts::PromptsWatcher& watcher,
                       prompts::PromptRegistry& registry);

// Polls every period for the life of the task; cancel() on the handle stops it.
runtime::TaskHandle start_prompts_poll(const shell::App& app,
                                       std::shared_ptr<prompts::PromptsWatcher> watcher,
                                       std::shared_ptr<prompts::PromptRegistry> registry,
                                       PromptPollOptions options = {});

// Start-up: the registry on `prompts.yaml` in the app data folder (its failure stops
// start-up), then the watcher and its task (its failure only costs the live reload).
Status start_prompts(shell::App& app, const std::filesystem::path& app_data,
                     PromptPollOptions options = {});

}  // namespace tavvel_lib
