/*
 * Writes the engine's records as JSON objects and converts engine health to and from its words.
 * Keys are inserted one by one in the order they should appear, and parameter counts pass through
 * one helper that decides when a number becomes null.
 */
#include "engine/local_engine_records.hpp"

#include <cmath>

namespace tavvel_lib::engine::local_engine {
namespace {

// JSON has no way to write NaN or infinity, so they become null just like an absent value.
Json optional_f32(const std::optional<float>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return util::json::f32(*value);
}

}  // namespace

Json to_json(const LocalModel& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["display_name"] = m.display_name;
    j["quant"] = m.quant;
    j["size_bytes"] = m.size_bytes;
    j["context_length"] = m.context_length;
    j["param_billions"] = optional_f32(m.param_billions);
    j["downloaded"] = m.downloaded;
    if (m.path && !m.path->empty()) j["path"] = *m.path;
    return j;
}

Json to_json(const LoadedModel& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["display_name"] = m.display_name;
    j["context_length"] = m.context_length;
    j["param_billions"] = optional_f32(m.param_billions);
    // Only absence is tested here, so a present but non-finite value still writes the key, with
    // null.
    if (m.active_param_billions) j["active_param_billions"] = optional_f32(m.active_param_billions);
    j["base_url"] = m.base_url;
    return j;
}

const char* wire_name(EngineHealth health) {
    switch (health) {
        case EngineHealth::Stopped:
            return "stopped";
        case EngineHealth::Starting:
            return "starting";
        case EngineHealth::Ready:
            return "ready";
        case EngineHealth::Unhealthy:
            return "unhealthy";
    }
    return "stopped";
}

Result<EngineHealth> parse_health(std::string_view word) {
    for (EngineHealth h : {EngineHealth::Stopped, EngineHealth::Starting, EngineHealth::Ready,
                           EngineHealth::Unhealthy}) {
        // Matching against wire_name keeps reading and writing in step. The list of words in the
        // error below has to be kept up by hand.
        if (word == wire_name(h)) return h;
    }
    return fail(util::json::unknown_variant(word, {"stopped", "starting", "ready", "unhealthy"}));
}

Json to_json(const EngineCapabilities& c) {
    Json j = Json::object();
    j["supports_tools"] = c.supports_tools;
    j["supports_thinking"] = c.supports_thinking;
    j["context_length"] = c.context_length;
    return j;
}

}  // namespace tavvel_lib::engine::local_engine
