#pragma once
// The model provider of one request. There is no fallback from one provider to the other.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/cloud_settings.hpp"
#include "providers/provider.hpp"
#include "providers/provider_type.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}
namespace tavvel_lib::engine::llama_server {
class ChatEngineHandle;
}

namespace tavvel_lib::providers {

inline constexpr std::string_view kNoCloudToken = "Cloud mode requires authentication token";

// What a provider is built over: the managed cloud settings (the maker's defaults when none)
// and the managed chat engine, which a local provider needs.
struct ProviderSources {
    std::shared_ptr<const CloudSettings> cloud_settings;
    std::shared_ptr<engine::llama_server::ChatEngineHandle> chat_engine;
};

// `Cloud` needs a non-empty token (blanks pass) and talks to the cloud settings' address;
// `Local` ignores the token, refreshes the chat engine's preferences from the settings table
// when `db` is given, and runs on the chat engine, whose absence is a program fault. `stop`,
// when set, is asked while a request waits and ends it once true. `cloud_limit`, when set,
// bounds a cloud request's whole exchange instead of the provider's own limit.
Result<std::unique_ptr<LLMProvider>> create_provider(
    ProviderType provider, std::optional<std::string> token, const database::Database* db,
    const ProviderSources& sources, std::function<bool()> stop = {},
    std::optional<std::chrono::milliseconds> cloud_limit = std::nullopt);

}  // namespace tavvel_lib::providers
