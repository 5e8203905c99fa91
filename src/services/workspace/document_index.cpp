/*
 * Reads, lists, creates, edits and deletes documents, and drops index data that no workspace root
 * accounts for. Work on an existing document starts by finding its row, whose file_path then
 * steers what happens on disk; creation goes the other way, writing the file first and filling the
 * row from what landed there. Updates and deletions ask the WriteGuard before they touch an
 * existing file. The caller supplies the read filter and the trash action as callbacks, and
 * nothing is kept here between calls, so database and disk hold all the state.
 */
#include "services/workspace/document_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "database/document_rows.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/guarded_replace.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/workspace_config.hpp"
#include "filesystem/write_guard.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/ephemeral_index.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "services/workspace/workspace_root.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::document_index {
namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
using database::Connection;
using database::Database;
namespace document_rows = database::document_rows;
using file_scanner::FileScanner;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

namespace {

constexpr std::string_view kVirtualPrefix = "virtual://";
constexpr std::string_view kInternalPrefix = "tavvel://";

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat cannot
// reach. A false answer makes update_document skip the rename and delete_document skip the trash.
bool has_metadata(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string file_text_or_empty(const std::string& path, const ReadablePath& readable) {
    if (path.starts_with(kVirtualPrefix) || path.starts_with(kInternalPrefix)) return {};
    // The prefix test has already run, so the filter sees only paths that may name a file. An
    // unset function tests as false and lets the path through.
    if (readable && !readable(path)) return {};
    auto text = filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes);
    if (!text || !util::valid_utf8(*text)) return {};
    return std::move(*text);
}

Status recalculate_stats(const Database& db) {
    return db.with_conn(
        [](const Connection& conn) { return indexing_stats::recalculate_with_conn(conn); });
}

// A pending job merges into the pending job of the same document and operation.
Status enqueue_chunk_job(const Database& db, std::string_view id) {
    return db.with_conn([&](const Connection& conn) -> Status {
        TRY(indexing_queue::enqueue_document_conn(conn, id, indexing_queue::kOpChunk,
                                                  kCreatedDocumentPriority, std::nullopt));
        return ok();
    });
}

// A row left behind at the new file's path (its file was gone, so the name was free) takes
// the new id together with its children, in the reconcile's one transaction.
Status rekey_stale_row(Database& db, std::string_view id, const std::string& path) {
    const auto stale = TRY(document_rows::id_at_path(db, path));
    // With no row at the path, or one that already carries this id, there is nothing to move.
    if (!stale || *stale == id) return ok();
    // A true result means the new id is taken; the failure then stops create_document before its
    // upsert.
    const bool kept = TRY(file_scanner::reconcile_document_identity(db, id, path, *stale));
    if (kept) {
        return fail("The new document's id " + std::string(id) +
                    " is already held by another document.");
    }
    return ok();
}

Status write_content(const fs::path& path, std::string_view content,
                     const std::optional<fm::MtimeSnapshot>& snapshot) {
    // The permission check and the replace must work on the same resolved target; update_document
    // takes its snapshot through replace_target too.
    const fs::path target = filesystem::replace_target(path);
    // The rename would replace a file its owner made read-only; a write in place would not.
    struct stat st {};
    // A target that stat cannot find skips the access check and is left to replace_file_guarded.
    // On refusal, access was the last call made, so errno still holds its reason.
    if (::stat(target.c_str(), &st) == 0 && ::access(target.c_str(), W_OK) != 0) {
        return fail(filesystem::system_error_text(errno));
    }
    return fm::replace_file_guarded(target, content, snapshot);
}

}  // namespace

std::string no_document_message(std::string_view id) {
    return "No document has the id " + util::debug_quoted(id) + ".";
}

Result<DocumentIndex> get_document_index_by_id(const Database& db, std::string_view id) {
    return db.with_conn([&](const Connection& conn) -> Result<DocumentIndex> {
        // The column list comes from the type whose from_row decodes the row, which keeps names
        // and positions in step.
        auto stmt = TRY(conn.prepare("SELECT " + DocumentIndex::columns() +
                                     " FROM document_index WHERE id = ?1"));
        TRY(stmt.bind_all(id));
        if (!TRY(stmt.step())) return fail(no_document_message(id));
        return DocumentIndex::from_row(stmt.row());
    });
}

Result<Document> get_document(const Database& db, std::string_view id,
                              const ReadablePath& readable) {
    // A missing row fails the call, while trouble with the file only leaves the text empty.
    auto row = TRY(get_document_index_by_id(db, id));
    std::string text = file_text_or_empty(row.file_path, readable);
    return Document::from_index(row, std::move(text));
}

Result<std::vector<Document>> list_documents(const Database& db) {
    auto rows = TRY(db.with_conn([](const Connection& conn) {
        return conn.query_map(
            "SELECT " + DocumentIndex::columns() + " FROM document_index ORDER BY updated_at DESC",
            [](const database::Row& row) -> Result<std::optional<DocumentIndex>> {
                // A row that fails to decode becomes an empty optional rather than an error, so
                // the mapper still succeeds and the loop below skips that entry.
                auto read = DocumentIndex::from_row(row);
                if (!read) return std::optional<DocumentIndex>{};
                return std::optional<DocumentIndex>{std::move(*read)};
            });
    }));
    std::vector<Document> out;
    for (auto& row : rows) {
        if (row) out.push_back(Document::from_index(*row, {}));
    }
    return out;
}

Result<Document> create_document(Database& db, const TavvelConfig& config,
                                 const CreateDocument& input) {
    TRY(workspace_files::validate_workspace_root(config, input.root_path));
    fm::DocumentFrontmatter record(input.title);
    // The file's id and its row's id are the same from the start.
    record.id = TRY(document_rows::unused_id(db));
    // Composed here only to measure the whole file, front matter included; create_document_file
    // receives the record and the body, not this string.
    const auto text = TRY(fm::combine_frontmatter_and_body(record, input.content));
    // A document the next read would refuse is never written.
    if (text.size() > filesystem::kMaxDocumentBytes) return fail(std::string(kTooLargeMessage));
    const fs::path path =
        TRY(filesystem::operations::create_document_file(input.root_path, record, input.content));

    document_rows::FileRecord row;
    // The normalised form is both stored in the row and looked up by rekey_stale_row, so the two
    // compare the same spelling of the path.
    row.path = filesystem::paths::norm(path);
    row.name = file_scanner::file_name_or_unknown(path);
    row.title = input.title;
    // Counts the body alone, whereas the size and the hash below cover the whole file with its
    // front matter.
    row.word_count = static_cast<int64_t>(util::count_words(input.content));
    const auto info = TRY(FileScanner::get_file_info(path));
    row.size = static_cast<int64_t>(info.size);
    row.modified_at = info.modified_at;
    // The whole file's hash, as the scanner takes it, so the next sync sees no change.
    row.hash = TRY(FileScanner::hash_file(path));
    // The text is chunked later, by the queue's job.
    row.index_status = std::string(document_rows::kPending);

    // Has to come before the upsert, which would otherwise meet a row with another id at the same
    // path.
    TRY(rekey_stale_row(db, record.id, row.path));
    TRY(db.with_conn([&](const Connection& conn) {
        return document_rows::upsert_from_file(conn, record.id, row);
    }));

    // A switch that cannot be read counts as off. A failed enqueue is only logged, because the
    // file and its row already exist and the row is marked pending.
    if (database::indexing_switch::read(db).value_or(false)) {
        if (auto queued = enqueue_chunk_job(db, record.id); !queued) {
            log::warn("Failed to schedule document for indexing: {}", queued.error().message());
        } else {
            log::info("Document {} scheduled for indexing", record.id);
        }
    }
    auto stored = TRY(get_document_index_by_id(db, record.id));
    return Document::from_index(stored, input.content);
}

Result<Document> update_document(const Database& db, const TavvelConfig& config,
                                 const WriteGuard& guard, std::string_view id,
                                 const UpdateDocument& input, const ReadablePath& readable) {
    log::info("update_document called: id={}, input={}", id, database::models::debug_string(input));
    const auto row = TRY(get_document_index_by_id(db, id));
    // Runs for every update, even one that changes only the summary and leaves the file alone.
    TRY(guard.check_writes({row.file_path}, config));
    // Refused before anything changes: the next read would refuse such a file.
    if (input.content && input.content->size() > filesystem::kMaxDocumentBytes) {
        return fail(std::string(kTooLargeMessage));
    }
    // Taken before anything moves: a rename keeps the file's identity and time.
    const auto snapshot = fm::snapshot_mtime(filesystem::replace_target(row.file_path));

    std::optional<fs::path> renamed;
    // An unchanged title, or a file that is not there, causes no rename; the title still goes into
    // the row below.
    if (input.title && *input.title != row.title && has_metadata(row.file_path)) {
        const auto target =
            TRY(filesystem::operations::renamed_document_path(row.file_path, *input.title));
        // The new path is worked out before the move so that the guard can refuse it while the
        // file is still in its old place. No target means no rename is needed.
        if (target) {
            TRY(guard.check_writes({*target}, config));
            renamed =
                TRY(filesystem::operations::rename_document_file(row.file_path, *input.title));
            if (renamed) {
                log::info("Renamed file to: \"{}\"", filesystem::paths::norm(*renamed));
            }
        }
    }

    // Path and name stay unset unless the file has moved.
    document_rows::DetailsEdit edit{input.title, input.summary, std::nullopt, std::nullopt};
    if (renamed) {
        edit.path = filesystem::paths::norm(*renamed);
        const std::string name = renamed->filename().native();
        // A file name that is not valid UTF-8 is stored as an empty string, which keeps malformed
        // text out of the row.
        edit.name = util::valid_utf8(name) ? name : std::string();
    }
    // The name needs no test of its own, since it is set only together with the path.
    const bool edits_row = edit.title || edit.summary || edit.path;
    if (!edits_row && !input.content) return fail(std::string(kNoFieldsMessage));
    // The row is edited before the content is written, so if that write fails the row already
    // names the renamed file.
    if (edits_row) {
        TRY(db.with_conn(
            [&](const Connection& conn) { return document_rows::edit_details(conn, id, edit); }));
    }
    if (input.content) {
        // `row` was read before the rename and still holds the old path, so a moved file must be
        // reached through `renamed`.
        TRY(write_content(renamed ? *renamed : fs::path(row.file_path), *input.content, snapshot));
    }
    return get_document(db, id, readable);
}

Status delete_document(const Database& db, const TavvelConfig& config, const WriteGuard& guard,
                       std::string_view id, const TrashPath& trash) {
    const auto row = TRY(get_document_index_by_id(db, id));
    // With no file on disk, both the guard and the trash are skipped, so the row of a vanished
    // file can still be deleted.
    if (has_metadata(row.file_path)) {
        TRY(guard.check_writes({row.file_path}, config));
        // A failure here returns before the database is touched, so the document keeps its row,
        // chunks and chat history.
        TRY(trash(row.file_path));
    }
    TRY(db.with_conn([&](const Connection& conn) -> Status {
        TRY(document_rows::remove(conn, id));
        // Must precede the delete from chunks: the subquery finds the embeddings through the chunk
        // rows, and once those are gone it would match nothing.
        TRY(conn.execute(
            "DELETE FROM chunk_embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE "
            "document_id = ?1)",
            id));
        TRY(conn.execute("DELETE FROM chunks WHERE document_id = ?1", id));
        TRY(conn.execute("DELETE FROM chat_messages WHERE document_id = ?1", id));
        return ok();
    }));
    // The document is already gone at this point, so a failed recount is logged and the call still
    // succeeds.
    log_if_failed(recalculate_stats(db), "Recounting the index statistics");
    return ok();
}

Status discard_ephemeral_document_impl(const Database& db,
                                       const std::optional<std::vector<fs::path>>& roots,
                                       std::string_view id_or_path) {
    struct Found {
        std::string id;
        std::string path;
    };
    const auto found = TRY(db.with_conn([&](const Connection& conn) {
        // The argument may equal one row's id and another row's path. The comparison yields 1 for
        // the id match and 0 for the path match, so descending order with LIMIT 1 picks the id
        // match.
        return conn.query_map(
            "SELECT id, file_path FROM document_index WHERE id = ?1 OR file_path = ?1 "
            "ORDER BY (id = ?1) DESC LIMIT 1",
            [](const database::Row& row) -> Result<Found> {
                return Found{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
            },
            id_or_path);
    }));
    // An unknown id or path counts as success, so discarding the same document twice is no error.
    if (found.empty()) return ok();
    const Found& doc = found.front();
    bool discard = false;
    if (doc.path.starts_with(kVirtualPrefix)) {
        discard = true;
    } else if (doc.path.starts_with(kInternalPrefix) || !roots) {
        discard = false;
    } else {
        // With /w as the only root, /w/a.md has an owner and is kept, while /tmp/a.md has none and
        // is discarded.
        discard = !filesystem::paths::owning_root(doc.path, *roots);
    }
    if (!discard) return ok();
    // Uses the id from the row, because the caller may have passed a path.
    embed_on_open::rollback_ephemeral_index(db, doc.id);
    chunking::evict_freshness_entry(doc.id);
    log_if_failed(recalculate_stats(db), "Recounting the index statistics");
    log::info("[Documents] discarded ephemeral doc index data for {}", doc.id);
    return ok();
}

Status discard_ephemeral_document(const Database& db, const TavvelConfig& config,
                                  std::string_view id_or_path) {
    std::optional<std::vector<fs::path>> roots;
    if (auto user = config.load_user_config(); !user) {
        log::warn(
            "[Documents] discard: user config unreadable — treating disk docs as protected: {}",
            user.error().message());
    } else {
        // From here on `roots` is a list, even if an empty one. That differs from the unset
        // optional: an empty list leaves disk files without an owner, while an unset one protects
        // them all.
        roots.emplace();
        for (const auto& root : user->workspaces.roots) {
            // A row may carry the root as configured or in canonical form: both protect it.
            if (auto canonical = filesystem::WorkspaceConfig::resolve_path(root.path)) {
                roots->push_back(*canonical);
                roots->push_back(filesystem::WorkspaceConfig::expand_tilde(root.path));
            }
        }
    }
    return discard_ephemeral_document_impl(db, roots, id_or_path);
}

}  // namespace tavvel_lib::services::document_index
