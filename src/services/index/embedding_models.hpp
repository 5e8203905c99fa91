#pragma once
// The embedding models of the semantic index as the front end manages them: the available
// (installed) models, the default first, the default model, the choice of another default, and
// the row of a model just installed for embedding.

#include <filesystem>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::embedding_models {

// Models marked available whose file is installed under `models` as an embedding model, the
// default first, then by name: a row of a model not downloaded (the seeded catalogue rows
// before their download) is never offered, as nothing could embed with it. One unreadable
// row fails the whole list.
Result<std::vector<database::models::EmbeddingModel>> available_models(
    const database::Database& db, const std::filesystem::path& models);

// The first model marked default; none is the database's no-row message.
Result<database::models::EmbeddingModel> default_model(const database::Database& db);

// Makes `name` the one default model. The name is looked up first and the flags change in
// one transaction: an unknown name ("Model not found: " + name) changes nothing.
Status set_default_model(database::Database& db, std::string_view name);
// The same statements inside the caller's transaction.
Status mark_default_model(const database::Connection& conn, std::string_view name);

// A model installed for embedding under `name`: its row is marked available with these
// dimensions, its provider and default flag left as they are; without a row, a llamacpp row
// that is not the default is added. One statement, so a name never gets a second row.
Status register_installed(const database::Database& db, std::string_view name, int64_t dimensions);

}  // namespace tavvel_lib::services::embedding_models
