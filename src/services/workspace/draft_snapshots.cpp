#include "services/workspace/draft_snapshots.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::draft_snapshots {

using database::Connection;
using database::Database;
using database::models::DraftSnapshot;

Result<DraftSnapshotInput> DraftSnapshotInput::from_json(const Json& value) {
    auto obj = TRY(util::json::ObjectReader::open(value, "struct DraftSnapshotInput"));
    DraftSnapshotInput in;
    in.virtual_path = TRY(obj.required<std::string>("virtualPath"));
    in.title = TRY(obj.required<std::string>("title"));
    in.frontmatter = TRY(obj.required<std::string>("frontmatter"));
    in.extension = TRY(obj.required<std::string>("extension"));
    in.target_folder = TRY(obj.required<std::string>("targetFolder"));
    // These two are read as optional; the other fields are required, and the first that fails ends
    // the parse through TRY, so no half-filled input is returned.
    in.document_id = TRY(obj.optional<std::string>("documentId"));
    in.import_id = TRY(obj.optional<std::string>("importId"));
    in.content = TRY(obj.required<std::string>("content"));
    return in;
}

Status check_virtual_path(std::string_view path) {
    if (path.substr(0, 10) != "virtual://") {
        return fail("draft_snapshot: refusing non-virtual path " + util::debug_quoted(path));
    }
    return ok();
}

Status upsert(const Database& db, const DraftSnapshotInput& in) {
    TRY(check_virtual_path(in.virtual_path));
    return db.with_conn([&](const Connection& conn) -> Status {
        // The upsert relies on virtual_path being unique in the table. On a conflict the columns
        // come from the new input, so a document_id stored earlier is not kept when the new input
        // has none.
        TRY(conn.execute(
            "INSERT INTO draft_snapshots (virtual_path, title, frontmatter, extension, "
            "target_folder, document_id, import_id, content, updated_at, closed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), NULL) "
            "ON CONFLICT(virtual_path) DO UPDATE SET title = excluded.title, "
            "frontmatter = excluded.frontmatter, extension = excluded.extension, "
            "target_folder = excluded.target_folder, document_id = excluded.document_id, "
            "import_id = excluded.import_id, content = excluded.content, "
            "updated_at = datetime('now'), closed_at = NULL",
            in.virtual_path, in.title, in.frontmatter, in.extension, in.target_folder,
            in.document_id, in.import_id, in.content));
        return ok();
    });
}

Result<std::vector<DraftSnapshot>> list(const Database& db) {
    return db.with_conn([](const Connection& conn) -> Result<std::vector<DraftSnapshot>> {
        // datetime('now') counts whole seconds, so rows written within the same second tie in
        // updated_at and their relative order is not fixed.
        auto stmt = TRY(conn.prepare("SELECT " + DraftSnapshot::columns() +
                                     " FROM draft_snapshots WHERE closed_at IS NULL AND "
                                     "virtual_path LIKE 'virtual://%' ORDER BY updated_at ASC"));
        std::vector<DraftSnapshot> out;
        // A failing step ends the whole listing through TRY; only a row that was fetched but can't
        // be converted is skipped.
        while (TRY(stmt.step())) {
            // One unreadable row must not hide the other tabs.
            auto snapshot = DraftSnapshot::from_row(stmt.row());
            if (snapshot) {
                out.push_back(std::move(*snapshot));
            } else {
                log::warn("draft_snapshot: skipping unreadable row: {}",
                          snapshot.error().message());
            }
        }
        return out;
    });
}

Status remove(const Database& db, std::string_view virtual_path) {
    TRY(check_virtual_path(virtual_path));
    return db.with_conn([&](const Connection& conn) -> Status {
        TRY(conn.execute("DELETE FROM draft_snapshots WHERE virtual_path = ?1", virtual_path));
        return ok();
    });
}

Status mark_closed(const Database& db, std::string_view virtual_path) {
    TRY(check_virtual_path(virtual_path));
    return db.with_conn([&](const Connection& conn) -> Status {
        // The NULL condition keeps the first closing time: closed at 10:00:00, a second call at
        // 10:05:00 matches no row. After an upsert has reopened the draft, the next call stamps a
        // fresh time.
        TRY(conn.execute(
            "UPDATE draft_snapshots SET closed_at = datetime('now') WHERE virtual_path = ?1 AND "
            "closed_at IS NULL",
            virtual_path));
        return ok();
    });
}

}  // namespace tavvel_lib::services::draft_snapshots
