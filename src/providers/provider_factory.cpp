/*
 * Builds the provider for one request, already set up and handed over as the sole owner. The cloud
 * branch checks the token, then combines settings, stop test and time limit; the local branch
 * refreshes the chat engine and wraps it. Each branch leaves the other's inputs unused: `db`
 * matters only locally, `token` and `cloud_limit` only for the cloud.
 */
#include "providers/provider_factory.hpp"

#include <utility>

#include "engine/chat_engine.hpp"
#include "engine/idle_unload.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/llama_server_engine.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::providers {

Result<std::unique_ptr<LLMProvider>> create_provider(
    ProviderType provider, std::optional<std::string> token, const database::Database* db,
    const ProviderSources& sources, std::function<bool()> stop,
    std::optional<std::chrono::milliseconds> cloud_limit) {
    if (provider == ProviderType::Cloud) {
        // Not trimmed: a token of blanks is the service's to refuse.
        if (!token || token->empty()) return fail(std::string(kNoCloudToken));
        const CloudSettings settings =
            sources.cloud_settings ? *sources.cloud_settings : default_cloud_settings();
        cloud_proxy::CloudProxyOptions options;
        options.ca_file = settings.ca_file;
        options.stop = std::move(stop);
        if (cloud_limit) options.total_timeout = *cloud_limit;
        auto cloud = TRY(cloud_proxy::CloudProxyProvider::create(
            settings.base_url, std::move(*token), std::move(options)));
        return std::unique_ptr<LLMProvider>(std::move(cloud));
    }
    // Copies the shared pointer, since `sources` is const and the copy is moved away below.
    auto chat = sources.chat_engine;
    TAVVEL_VERIFY(chat, "a local provider is built over the managed chat engine");
    // Must run before the move, which leaves `chat` empty and passes the handle on as a pointer to
    // const.
    if (db) engine::llama_server::hydrate_from_settings(*chat, *db);
    llama_server_engine::LlamaServerEngineOptions options;
    options.stop = std::move(stop);
    auto local = TRY(llama_server_engine::LlamaServerEngine::create(
        std::shared_ptr<const engine::llama_server::ChatEngineHandle>(std::move(chat)),
        std::move(options)));
    return std::unique_ptr<LLMProvider>(std::move(local));
}

}  // namespace tavvel_lib::providers
