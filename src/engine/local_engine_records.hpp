#pragma once
// The records through which the model commands and the local provider see the local chat
// engine: an installed model as listed, the model being served, the engine's health and the
// capabilities of the loaded model. Plain values; their JSON forms are what the commands and
// the status event write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::local_engine {

// An installed model as the model lists show it.
struct LocalModel {
    std::string id;
    std::string display_name;
    std::string quant;
    uint64_t size_bytes = 0;
    uint32_t context_length = 0;
    std::optional<float> param_billions;
    bool downloaded = false;
    std::optional<std::string> path;

    bool operator==(const LocalModel&) const = default;
};
// Keys in field order; "param_billions" null when absent or not finite, "path" left out
// when absent or empty.
Json to_json(const LocalModel& m);

// The model the chat engine serves.
struct LoadedModel {
    std::string id;
    std::string display_name;
    uint32_t context_length = 0;  // the context the running server enforces
    std::optional<float> param_billions;
    std::optional<float> active_param_billions;
    std::string base_url;
    // The GGUF architecture of the loaded file; keys the catalogue's per-architecture
    // tables and is never written out.
    std::optional<std::string> architecture;
    // What its record said of tool calls when it was loaded; never written out either.
    bool supports_tools = true;

    bool operator==(const LoadedModel&) const = default;
};
// "id", "display_name", "context_length", "param_billions" (null when absent),
// "active_param_billions" (left out when absent), "base_url".
Json to_json(const LoadedModel& m);

enum class EngineHealth { Stopped, Starting, Ready, Unhealthy };
// "stopped", "starting", "ready", "unhealthy".
const char* wire_name(EngineHealth health);
Result<EngineHealth> parse_health(std::string_view word);
inline Json to_json(EngineHealth health) { return wire_name(health); }

struct EngineCapabilities {
    bool supports_tools = false;
    bool supports_thinking = false;
    uint32_t context_length = 0;

    bool operator==(const EngineCapabilities&) const = default;
};
// "supports_tools", "supports_thinking", "context_length".
Json to_json(const EngineCapabilities& c);

}  // namespace tavvel_lib::engine::local_engine
