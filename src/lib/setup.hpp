#pragma once
// The setup sequence: builds every long-lived service in a fixed order and registers it
// as managed state. Later steps read what earlier steps registered.

#include <cstddef>
#include <future>
#include <optional>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

// Runs once on the main thread before the window exists. An error stops start-up; its
// message is the one the failing step names.
Status setup(shell::App& app);

// Records the KV-cache shape of installed chat models on the blocking pool, without waiting;
// logs how many it recorded. Nothing when the models folder cannot be resolved (logged).
std::optional<std::future<std::size_t>> start_kv_backfill(const shell::App& app);

// The build's distribution channel; this build is always Direct.
enum class DistributionChannel { Direct, MicrosoftStore };
DistributionChannel channel();
const char* channel_log_name(DistributionChannel c);   // "Direct"
const char* channel_wire_name(DistributionChannel c);  // "direct"

}  // namespace tavvel_lib
