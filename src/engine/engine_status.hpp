#pragma once
// The chat engine's last reported condition and the payload of its status event. A report
// is folded into the previous snapshot: a stopped engine names no model, only an unhealthy
// one carries an error, and a report without a model keeps naming the one before.

#include <optional>
#include <string>

#include "engine/local_engine_records.hpp"
#include "util/json.hpp"

namespace tavvel_lib::engine::llama_server {

using local_engine::EngineHealth;

inline constexpr const char* kStatusEvent = "local-engine:status";

struct EngineSnapshot {
    EngineHealth health = EngineHealth::Stopped;
    std::optional<std::string> model;
    std::optional<std::string> error;

    bool operator==(const EngineSnapshot&) const = default;
};

// The snapshot that a report of `health`, `model` and `error` leaves after `previous`.
EngineSnapshot next_snapshot(const EngineSnapshot& previous, EngineHealth health,
                             std::optional<std::string> model, std::optional<std::string> error);

// The event's payload: {"role": "chat", "health", "model"?, "error"?}, absent keys left out.
Json status_payload(const EngineSnapshot& snapshot);

}  // namespace tavvel_lib::engine::llama_server
