/*
 * Two functions without shared state: one folds a report into a new snapshot, the other renders a
 * snapshot as JSON.
 */
#include "engine/engine_status.hpp"

namespace tavvel_lib::engine::llama_server {

EngineSnapshot next_snapshot(const EngineSnapshot& previous, EngineHealth health,
                             std::optional<std::string> model, std::optional<std::string> error) {
    EngineSnapshot next;
    next.health = health;
    // After a snapshot naming "m", an Unhealthy report without a model still names "m"; a Stopped
    // report drops even a model passed with it.
    if (health != EngineHealth::Stopped) next.model = model ? std::move(model) : previous.model;
    if (health == EngineHealth::Unhealthy) next.error = std::move(error);
    return next;
}

Json status_payload(const EngineSnapshot& snapshot) {
    Json j = Json::object();
    j["role"] = "chat";
    j["health"] = local_engine::wire_name(snapshot.health);
    if (snapshot.model) j["model"] = *snapshot.model;
    if (snapshot.error) j["error"] = *snapshot.error;
    return j;
}

}  // namespace tavvel_lib::engine::llama_server
