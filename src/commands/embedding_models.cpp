/*
 * Exposes the embedding models and the index built with them: reading the choices and statistics,
 * storing a default, switching the model and clearing everything. The reads and the default need
 * just the database, plus the models folder for the list. Switching and clearing also involve the
 * indexing worker, the config and options that the application may hold as managed state.
 */
#include "commands/embedding_models.hpp"

#include <string>

#include "commands/args.hpp"
#include "database/database.hpp"
#include "engine/installed.hpp"
#include "filesystem/config.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/clear_index.hpp"
#include "services/index/embedding_models.hpp"
#include "services/index/indexing_worker.hpp"
#include "services/index/model_switch.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::commands {

namespace {

using database::Database;
using services::indexing_worker::IndexingWorker;
namespace models = services::embedding_models;

Result<Json> get_embedding_models_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    // The list is made from two sources, the database and the folder of installed models, so it
    // fails when that folder cannot be resolved.
    const auto installed = TRY(engine::models_dir(inv.app()));
    return Json(TRY(models::available_models(*db, installed)));
}

Result<Json> get_default_embedding_model_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(TRY(models::default_model(*db)));
}

Result<Json> set_default_embedding_model_command(const Services& svc, shell::Invocation& inv) {
    auto name = TRY(arg<std::string>(inv, "modelName"));
    auto db = svc.db.get();
    // Hands over the database and the name alone. Neither the worker nor the config takes part,
    // unlike in `switch_embedding_model_command`.
    TRY(models::set_default_model(*db, name));
    return Json(nullptr);
}

Result<Json> get_document_embedding_stats_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto db = svc.db.get();
    return Json(TRY(services::chunk_embeddings::get_document_embedding_stats(*db, id)));
}

Result<Json> switch_embedding_model_command(const Services& svc, shell::Invocation& inv) {
    auto name = TRY(arg<std::string>(inv, "modelName"));
    auto db = svc.db.get();
    auto worker = svc.indexing_worker.get();
    auto config = svc.config.get();
    services::model_switch::SwitchOptions options;
    // Options registered as application state replace the defaults as a whole, not field by field.
    // When none are registered, the default-constructed ones above are used.
    if (auto managed = inv.app().try_state<services::model_switch::SwitchOptions>())
        options = *managed;
    // The call is given the application, the database, the worker and the config together, and its
    // result is the command's answer.
    return Json(TRY(services::model_switch::switch_embedding_model(inv.app(), *db, *worker, *config,
                                                                   name, options)));
}

Result<Json> clear_all_embeddings_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto worker = svc.indexing_worker.get();
    auto config = svc.config.get();
    // Follows the same rule as the model switch: defaults unless the application holds its own
    // `ClearOptions`.
    services::clear_index::ClearOptions options;
    if (auto managed = inv.app().try_state<services::clear_index::ClearOptions>())
        options = *managed;
    // The worker is passed here as the handle itself, while `switch_embedding_model` takes the
    // object it points to.
    return Json(
        TRY(services::clear_index::clear_all_embeddings(inv.app(), *db, worker, *config, options)));
}

}  // namespace

// Switching and clearing are registered as Async, while the four lookups and the setting of the
// default run as Sync.
void register_embedding_model_commands(CommandTable& table) {
    table.add("get_embedding_models", Subsystem::Index, CommandMode::Sync,
              get_embedding_models_command);
    table.add("get_default_embedding_model", Subsystem::Index, CommandMode::Sync,
              get_default_embedding_model_command);
    table.add("set_default_embedding_model", Subsystem::Index, CommandMode::Sync,
              set_default_embedding_model_command);
    table.add("get_document_embedding_stats", Subsystem::Index, CommandMode::Sync,
              get_document_embedding_stats_command);
    table.add("switch_embedding_model", Subsystem::Index, CommandMode::Async,
              switch_embedding_model_command);
    table.add("clear_all_embeddings", Subsystem::Index, CommandMode::Async,
              clear_all_embeddings_command);
}

}  // namespace tavvel_lib::commands
