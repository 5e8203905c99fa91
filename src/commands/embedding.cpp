/*
 * Lets a caller embed one document on request and ask whether an embedding model is installed. The
 * first works through the database, while the second looks at the models folder and needs no
 * services.
 */
#include "commands/embedding.hpp"

#include "commands/args.hpp"
#include "engine/installed.hpp"
#include "services/index/document_embedding.hpp"
#include "services/index/provider_factory.hpp"

namespace tavvel_lib::commands {

namespace {

using database::Database;

Result<Json> embed_document_chunks_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto id = TRY(arg<std::string>(inv, "documentId"));
    // Optional: when the caller names no model, the empty value is passed on and the choice is
    // left to `embed_document_chunks`.
    auto model = TRY(opt_arg<std::string>(inv, "modelName"));
    return Json(TRY(services::chunk_embeddings::embed_document_chunks(inv.app(), *db, id, model)));
}

Result<Json> is_embedding_model_ready_command(shell::Invocation& inv) {
    auto name = TRY(arg<std::string>(inv, "modelName"));
    // An unresolved models folder is reported as an error, not as "not ready".
    const auto models = TRY(engine::models_dir(inv.app()));
    return Json(services::embedding_providers::is_embedding_model_installed(models, name));
}

}  // namespace

void register_embedding_commands(CommandTable& table) {
    table.add("embed_document_chunks", Subsystem::Index, CommandMode::Async,
              embed_document_chunks_command);
    table.add("is_embedding_model_ready", Subsystem::Index, CommandMode::Async,
              is_embedding_model_ready_command);
}

}  // namespace tavvel_lib::commands
