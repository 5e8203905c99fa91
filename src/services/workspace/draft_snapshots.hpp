#pragma once
// Draft snapshots: the core's copy of an unsaved virtual:// tab's buffer, so the tab
// survives a restart. `draft_snapshot_upsert` writes or wholly replaces one (and makes a
// closed one live again), `draft_snapshot_list` gives the live ones, least recently written
// first, `draft_snapshot_mark_closed` stamps the closing time once, `draft_snapshot_delete`
// removes one. Each is a single statement; a path without the "virtual://" prefix is refused
// before the database is touched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/models.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::draft_snapshots {

struct DraftSnapshotInput {
    std::string virtual_path;
    std::string title;
    std::string frontmatter;
    std::string extension;
    std::string target_folder;
    std::optional<std::string> document_id;
    std::optional<std::string> import_id;
    std::string content;

    static Result<DraftSnapshotInput> from_json(const Json& value);
};

// Refuses a path whose first ten bytes are not exactly "virtual://".
Status check_virtual_path(std::string_view path);

Status upsert(const database::Database& db, const DraftSnapshotInput& input);
Result<std::vector<database::models::DraftSnapshot>> list(const database::Database& db);
Status remove(const database::Database& db, std::string_view virtual_path);
Status mark_closed(const database::Database& db, std::string_view virtual_path);

}  // namespace tavvel_lib::services::draft_snapshots
