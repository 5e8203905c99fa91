#pragma once
// The sizing inputs of one tavvel that the engine and the registry decide: the local context
// window and the tokens every section call carries besides its text.

#include <string_view>

#include "services/execution/sizing.hpp"

namespace tavvel_lib::shell {
class App;
}
namespace tavvel_lib::database {
class Database;
}
namespace tavvel_lib::tavvels::registry {
class TavvelRegistry;
}

namespace tavvel_lib::services::execution {

// Room kept for the shared head of the definitions digest.
inline constexpr uint32_t kSharedContextOverhead = 1500;
// Room kept for the framing of every section call.
inline constexpr uint32_t kCallOverhead = 100;

// The window and overhead, ratio left at kNeutralRatio. Never fails: the cloud has no window,
// an unknown tavvel has no template overhead.
SizingInputs measure_batch_inputs(const shell::App& app, const database::Database& db,
                                  const tavvels::registry::TavvelRegistry& registry,
                                  std::string_view tavvel_id, ProviderType provider);

}  // namespace tavvel_lib::services::execution
