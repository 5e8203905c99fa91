#pragma once
// Building the embedding provider of an installed model, and whether the default embedding
// model can be used at all.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "database/database.hpp"
#include "services/index/embedding_provider.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}
namespace tavvel_lib::engine::embedding_server {
class EmbeddingEngineHandle;
}

namespace tavvel_lib::services::embedding_providers {

// The provider of the installed model `model_name` in `models`, reaching the engine through
// `engine`. A model that is not installed, or is not an embedding model, is an error; no
// request is made here.
Result<std::unique_ptr<EmbeddingProvider>> create_provider(
    const std::filesystem::path& models, std::string_view model_name,
    std::shared_ptr<EmbeddingEndpointSource> engine, EmbedderOptions options = {});

// The same with the models folder and the engine of the application (its managed
// EmbeddingEndpointSource, and EmbedderOptions when one is managed).
Result<std::unique_ptr<EmbeddingProvider>> create_provider(const shell::App& app,
                                                           std::string_view model_name);

// The engine's embedding handle as the providers' way to a server: each request loads the
// model it needs (or finds it running). The embedding engine has no idle unload, so the
// hold of a call in flight is empty.
std::shared_ptr<EmbeddingEndpointSource> endpoint_source_of(
    std::shared_ptr<const engine::embedding_server::EmbeddingEngineHandle> engine);

// True when `model_name` is installed in `models` with the embedding role.
bool is_embedding_model_installed(const std::filesystem::path& models, std::string_view model_name);

// True when the default embedding model is installed in `models` as an embedding model;
// false for every failure.
bool default_embedding_model_ready(const database::Database& db,
                                   const std::optional<std::filesystem::path>& models);

}  // namespace tavvel_lib::services::embedding_providers
