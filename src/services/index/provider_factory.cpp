/*
 * Turns the name of an embedding model into a provider for it, and answers whether such a model is
 * on disk with the right role. The app overload gathers the models folder, the managed endpoint
 * source and the options, then hands over to the path overload, which checks the installed
 * metadata before it builds anything. The engine is reached through an EmbeddingEndpointSource,
 * and the adapter here puts the engine's own handle behind that interface.
 */
#include "services/index/provider_factory.hpp"

#include <string>
#include <utility>

#include "engine/embedding_server.hpp"
#include "engine/installed.hpp"
#include "services/index/chunk_store.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::services::embedding_providers {

namespace installed = engine::installed;

Result<std::unique_ptr<EmbeddingProvider>> create_provider(
    const std::filesystem::path& models, std::string_view model_name,
    std::shared_ptr<EmbeddingEndpointSource> engine, EmbedderOptions options) {
    const std::string name(model_name);
    auto model = installed::find_installed(models, name);
    if (!model) {
        return fail(ErrorKind::ModelUnavailable,
                    "embedding model '" + name + "' is not downloaded — open Settings → Models");
    }
    // Role is checked apart from presence, so that an installed model of another role gets its own
    // message and not the advice to download it.
    if (model->metadata.role != installed::ModelRole::Embedding) {
        return fail("model '" + name + "' is not an embedding model");
    }
    return std::unique_ptr<EmbeddingProvider>(std::make_unique<LlamaCppEmbedder>(
        name, model->metadata.query_prefix, model->metadata.document_prefix, std::move(engine),
        options));
}

namespace {

class EngineEndpointSource final : public EmbeddingEndpointSource {
  public:
    explicit EngineEndpointSource(
        std::shared_ptr<const engine::embedding_server::EmbeddingEngineHandle> engine)
        : engine_(std::move(engine)) {}
    Result<EmbeddingEndpoint> ensure_loaded(std::string_view model_name) override {
        auto endpoint = TRY(engine_->ensure_loaded(model_name));
        return EmbeddingEndpoint{std::move(endpoint), nullptr};
    }

  private:
    // Shared ownership keeps the handle alive for as long as this source exists, whoever else lets
    // go of it.
    std::shared_ptr<const engine::embedding_server::EmbeddingEngineHandle> engine_;
};

}  // namespace

std::shared_ptr<EmbeddingEndpointSource> endpoint_source_of(
    std::shared_ptr<const engine::embedding_server::EmbeddingEngineHandle> engine) {
    return std::make_shared<EngineEndpointSource>(std::move(engine));
}

Result<std::unique_ptr<EmbeddingProvider>> create_provider(const shell::App& app,
                                                           std::string_view model_name) {
    auto engine = TRY(app.state<EmbeddingEndpointSource>());
    const auto models = TRY(engine::models_dir(app));
    EmbedderOptions options;
    // With no managed options the default-constructed ones stand; their absence is not an error.
    if (auto managed = app.try_state<EmbedderOptions>()) options = *managed;
    return create_provider(models, model_name, std::move(engine), options);
}

bool is_embedding_model_installed(const std::filesystem::path& models,
                                  std::string_view model_name) {
    auto found = installed::find_installed(models, std::string(model_name));
    return found && found->metadata.role == installed::ModelRole::Embedding;
}

bool default_embedding_model_ready(const database::Database& db,
                                   const std::optional<std::filesystem::path>& models) {
    auto model = chunk_embeddings::get_default_model(db);
    // A failed default-model lookup and an absent models folder both count as not ready, so the
    // caller gets a plain false and no error to handle.
    if (!model || !models) return false;
    return is_embedding_model_installed(*models, model->name);
}

}  // namespace tavvel_lib::services::embedding_providers
