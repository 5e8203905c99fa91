/*
 * Runs the two chunk searches, by free text and by likeness to a stored chunk. Both read their
 * arguments, fill in a default limit, and hand the search service the database with a factory that
 * makes an embedding provider for a given model. The service's results are returned as JSON and
 * its errors are passed on.
 */
#include "commands/search.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "database/database.hpp"
#include "services/index/provider_factory.hpp"
#include "services/index/vector_search.hpp"

namespace tavvel_lib::commands {

namespace {

using database::Database;
namespace search = services::search;

// Providers of the application's embedding engine.
search::ProviderFactory app_providers(const shell::App& app) {
    // The app is captured by copy, so the factory doesn't depend on the reference passed in. The
    // provider is chosen by the model's name alone.
    return [app](const database::models::EmbeddingModel& model) {
        return services::embedding_providers::create_provider(app, model.name);
    };
}

Result<Json> search_chunks_command(const Services& svc, shell::Invocation& inv) {
    auto query = TRY(arg<std::string>(inv, "query"));
    // An absent limit means 20 here and 10 for similar chunks.
    auto limit = TRY(opt_arg<uint64_t>(inv, "limit")).value_or(20);
    search::SearchScope scope;
    scope.folder = TRY(opt_path_arg(inv, "folder"));
    // An empty folder is treated like a missing one, so it never becomes a scope that names an
    // empty path.
    if (scope.folder && scope.folder->empty()) scope.folder.reset();
    auto db = svc.db.get();
    return Json(TRY(search::search_chunks(*db, app_providers(inv.app()), query, limit, scope)));
}

Result<Json> find_similar_chunks_command(const Services& svc, shell::Invocation& inv) {
    auto chunk_id = TRY(arg<int64_t>(inv, "chunkId"));
    auto limit = TRY(opt_arg<uint64_t>(inv, "limit")).value_or(10);
    auto db = svc.db.get();
    return Json(TRY(search::find_similar_chunks(*db, app_providers(inv.app()), chunk_id, limit)));
}

}  // namespace

void register_search_commands(CommandTable& table) {
    table.add("search_chunks", Subsystem::Index, CommandMode::Async, search_chunks_command);
    table.add("find_similar_chunks", Subsystem::Index, CommandMode::Async,
              find_similar_chunks_command);
}

}  // namespace tavvel_lib::commands
