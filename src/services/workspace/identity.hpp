#pragma once
// A document's identity on disk and in the index. The front-matter id of a file is
// authoritative and document_index follows it, except where taking the disk id would give
// one id to two live files; then the index keeps its id and a warning says why. The
// identity reconcile is the one place that moves an id in the database.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/database.hpp"
#include "database/document_rows.hpp"
#include "filesystem/frontmatter.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::file_scanner {

using filesystem::frontmatter::WriteScope;

// The tables whose document_id column follows a document's id, in the order they move.
inline constexpr std::string_view kIdChildTables[] = {"chunks", "indexing_queue", "chat_messages",
                                                      "draft_snapshots", "request_cost_log"};

// Heal writes into one file stay at least this far apart.
inline constexpr std::chrono::seconds kHealWindow{30};

struct IdCollision {
    enum class Kind { Free, StaleMove, LiveDuplicate };
    Kind kind = Kind::Free;
    std::string holder;  // the live file that holds the id (LiveDuplicate)
};

// How an id I stands against a path P: free (no row, or the row is P's own), held by a row
// whose file is gone, or held by a live file. Runs on the caller's connection, inside its
// transaction when there is one.
Result<IdCollision> classify_id_collision_conn(const database::Connection& conn,
                                               std::string_view id, std::string_view path);

// Moves the document's identity in the database from `index_id` to `disk_id` (its row and
// the child tables, in one transaction), unless `disk_id` is held by another row. Gives
// true when the index id was kept.
Result<bool> reconcile_document_identity(database::Database& db, std::string_view disk_id,
                                         std::string_view path, std::string_view index_id);

// Gives a copied file a fresh id, written into its front matter and read back. Nothing when
// the write could not be made or confirmed (logged).
Result<std::optional<std::string>> remint_collided_newcomer(database::Database& db,
                                                            const std::filesystem::path& path,
                                                            const WriteScope& scope);

// What a discovery stores: the file's columns and those of its text.
using DiscoveredFile = database::document_rows::FileRecord;

// Reads what a discovery stores; fails when the text cannot be read or is not UTF-8. Done
// before the transaction that stores it, so no lock is held while the file is read.
Result<DiscoveredFile> read_discovered_file(const std::filesystem::path& path);

// Stores a file under `id` as a discovery does, on the caller's connection (inside its
// transaction when there is one): a new row when the id is free, the row rebound when the
// file it named is gone, nothing when a live file holds the id. Gives the verdict.
Result<IdCollision> store_discovered_file_conn(const database::Connection& conn,
                                               std::string_view id, const DiscoveredFile& found);

// Gives a file found on disk its index row, reconciling its id first. The id the file is
// now indexed under, or nothing when it was skipped.
Result<std::optional<std::string>> discover_and_index_file(database::Database& db,
                                                           const std::filesystem::path& path,
                                                           bool mint_if_missing,
                                                           const WriteScope& scope);

// When each file was last healed. The process has one (heal_write_log()); tests make their
// own with a clock they move.
class HealWriteLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit HealWriteLog(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    bool recently_healed(const std::string& path) const;
    // Forgets entries as old as the window, then stamps `path` now.
    void record(const std::string& path);
    std::size_t size() const;

  private:
    Clock clock_;
    mutable util::Mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> written_
        GUARDED_BY(mutex_);
};

HealWriteLog& heal_write_log();

struct HealResult {
    enum class Kind { AlreadyPresent, Healed };
    Kind kind = Kind::AlreadyPresent;
    std::string id;
};

// Writes `index_id` back into a file whose front matter lost its id; the write is stamped in
// the log.
Result<HealResult> try_heal_missing_frontmatter_id(const std::filesystem::path& path,
                                                   std::string_view index_id,
                                                   const WriteScope& scope,
                                                   HealWriteLog& writes = heal_write_log());
// The same, at most once per window per path; outcomes are logged, never returned.
void heal_missing_frontmatter_id(const std::filesystem::path& path, std::string_view index_id,
                                 const WriteScope& scope, HealWriteLog& writes = heal_write_log());

}  // namespace tavvel_lib::services::file_scanner
