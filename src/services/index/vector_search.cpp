/*
 * Finds chunks by the nearness of their vectors, either to a typed query or to an existing chunk.
 * For a query, search_chunks obtains the default model and its provider, vector_chunk_search turns
 * the text into ids with distances, and enrich_chunk_results turns those into records with scores.
 * find_similar_chunks does the neighbour query and the joins in one statement instead. Both paths
 * depend on the query vector having the dimension of the active table, and both apply their cut
 * after the table has picked its nearest rows, so an answer may hold fewer chunks than the limit.
 */
#include "services/index/vector_search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "database/indexing_switch.hpp"
#include "database/vec_tables.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/vector_rows.hpp"
#include "text/case_fold.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::search {

using database::Connection;
using database::Database;
using database::Row;
using database::models::SearchResult;
using embedding_providers::active_vec_table;

namespace {

// Playbook files stay out of every result; a file named exactly ".playbook.md" does not.
constexpr std::string_view kNotPlaybook =
    " AND NOT (d.file_path LIKE '%.playbook.md' AND d.file_path NOT LIKE '%/.playbook.md')";

// [low, high) holds exactly the paths strictly below `folder` in byte order: the folder
// without trailing slashes, then "/", and the same with "0" (the byte after "/") instead.
std::pair<std::string, std::string> folder_range(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    // For /w/docs the bounds are "/w/docs/" and "/w/docs0", so /w/docs/a.md lies inside and
    // /w/docs2/a.md outside. The root is emptied first, giving "/" and "0"; otherwise the lower
    // bound would be "//" and ordinary paths would sort outside the range.
    std::string low(folder == "/" ? "" : folder);
    low += '/';
    std::string high = low;
    high.back() = '0';
    return {std::move(low), std::move(high)};
}

Result<bool> table_exists(const Connection& conn, const std::string& name) {
    auto found = TRY(conn.query_optional<int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name));
    return found.has_value();
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Columns 0 to 7 of the joined queries: c.id (or v.chunk_id), c.document_id, c.content,
// c.section_path, c.start_offset, c.end_offset, d.title, d.file_path.
Result<SearchResult> read_chunk_record(const Row& row, std::string match_type) {
    // The first column that cannot be read ends the record with an error, which the callers log
    // before they skip the row. Section path, offsets and file path may be NULL. The score is left
    // for the caller to fill in, since it comes from the distance and not from these columns.
    SearchResult r;
    r.chunk_id = TRY(row.get<int64_t>(0));
    r.document_id = TRY(row.get<std::string>(1));
    r.content = TRY(row.get<std::string>(2));
    r.section_path = TRY(row.get<std::optional<std::string>>(3));
    r.start_offset = TRY(row.get<std::optional<int32_t>>(4));
    r.end_offset = TRY(row.get<std::optional<int32_t>>(5));
    r.document_title = TRY(row.get<std::string>(6));
    r.file_path = TRY(row.get<std::optional<std::string>>(7));
    r.match_type = std::move(match_type);
    return r;
}

// Steps a neighbour query to its end; a step that fails is the query's error, never a
// shorter answer.
template <class F>
Status for_each_neighbour(database::Statement& stmt, const std::string& table, F&& on_row) {
    while (true) {
        // A step has three outcomes: an error, false at the end of the rows, or true with a row
        // ready. The callback's result is not looked at, so a callback can skip a row but cannot
        // stop the loop.
        auto more = stmt.step();
        if (!more) {
            return fail("The nearest-neighbour query on " + in_quotes(table) + " failed.",
                        more.error());
        }
        if (!*more) return ok();
        on_row(stmt.row());
    }
}

}  // namespace

// Distance 0.25 scores 0.75. A cosine distance can reach 2, and 1.3 would give -0.3, which the
// clamp raises to 0.
float score_of(float distance) { return std::clamp(1.0f - distance, 0.0f, 1.0f); }

Result<std::vector<Hit>> vector_chunk_search(const Database& db, std::string_view query,
                                             embedding_providers::EmbeddingProvider& provider,
                                             std::size_t limit, const SearchScope& scope) {
    // Refused before the query is embedded, so that a limit the table cannot serve costs no model
    // request.
    if (limit > kMaxNeighbours) {
        return fail(fmt::format("A search answers at most {} chunks; {} were asked for.",
                                kMaxNeighbours, limit));
    }
    // The query is lower-cased before embedding, as find_similar_chunks does with chunk text, so
    // letter case does not change the vector on either path.
    const embedding_providers::Vector vector = TRY(provider.embed(text::lower_full(query)));
    const std::string table = TRY(active_vec_table(db));
    // Placed after the embedding and the table lookup, so a failure in either is still reported
    // when no hits are wanted.
    if (limit == 0) return std::vector<Hit>{};
    const database::Blob blob = chunk_embeddings::encode_vector(vector);

    return db.with_conn([&](const Connection& conn) -> Result<std::vector<Hit>> {
        // The probe separates three states: a table that cannot be queried, an empty one and one
        // with rows. An empty table is answered before the dimension check, so a query vector of
        // any size then gives an empty list.
        auto probe = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM " + table + " LIMIT 1)");
        if (!probe) {
            // No table yet means nothing was stored; a table that cannot be read is a fault.
            if (!TRY(table_exists(conn, table))) return std::vector<Hit>{};
            return fail("The vector table " + in_quotes(table) + " cannot be read.", probe.error());
        }
        if (!*probe) return std::vector<Hit>{};
        // The table's name carries its dimension. A query of another size is refused here: vec0
        // refuses it too, but leaks on that path.
        if (TRY(database::vec_table_name(static_cast<int64_t>(vector.size()))) != table) {
            return fail(
                fmt::format("The query has {} dimensions, which the vector table {} does not hold.",
                            vector.size(), in_quotes(table)));
        }

        // The neighbour count as vec0's own `k` constraint: a LIMIT reaches the table only on
        // SQLite 3.41 and later.
        std::string sql =
            "SELECT chunk_id, distance FROM " + table + " WHERE embedding MATCH ?1 AND k = ?2";
        // The placeholders carry explicit numbers, so each filter keeps its own whichever are
        // present: with a folder and no document, ?4 and ?5 are bound and ?3 does not occur in the
        // text.
        if (scope.document_id)
            sql += " AND chunk_id IN (SELECT id FROM chunks WHERE document_id = ?3)";
        if (scope.folder) {
            // A range comparison treats % and _ in a folder name as ordinary characters and
            // respects case, neither of which LIKE does by default.
            sql +=
                " AND chunk_id IN (SELECT c.id FROM chunks c JOIN document_index d "
                "ON c.document_id = d.id WHERE d.file_path >= ?4 AND d.file_path < ?5)";
        }
        sql += " ORDER BY distance";
        auto stmt = TRY(conn.prepare(sql));
        TRY(stmt.bind(1, database::BlobView(blob)));
        TRY(stmt.bind(2, static_cast<int64_t>(limit)));
        if (scope.document_id) TRY(stmt.bind(3, *scope.document_id));
        // Declared outside the block so that the bounds outlive the stepping below, which matters
        // wherever a binding refers to its text without copying it.
        std::pair<std::string, std::string> range;
        if (scope.folder) {
            range = folder_range(*scope.folder);
            TRY(stmt.bind(4, range.first));
            TRY(stmt.bind(5, range.second));
        }

        std::vector<Hit> hits;
        TRY(for_each_neighbour(stmt, table, [&](const Row& row) {
            auto id = row.get<int64_t>(0);
            auto distance = row.get<float>(1);
            // One unreadable row costs only that row, whereas a failed step ends the search with
            // an error, because the rows after it would be lost unnoticed.
            if (!id || !distance) {
                log::warn("vector_chunk_search: skipping an unreadable row of {}", table);
                return;
            }
            // A distance of 0.5 stays and 0.7 goes. NaN compares false with everything, so it is
            // dropped too and never reaches the scores or the sort, where it would break the
            // ordering.
            if (std::isnan(*distance) || !(*distance <= kDistanceCut)) return;
            hits.push_back({*id, *distance});
        }));
        return hits;
    });
}

Result<std::vector<SearchResult>> enrich_chunk_results(const Database& db,
                                                       const std::vector<int64_t>& chunk_ids,
                                                       const std::vector<Hit>& hits) {
    if (chunk_ids.empty()) return std::vector<SearchResult>{};
    std::unordered_map<int64_t, float> scores;
    scores.reserve(hits.size());
    // emplace keeps the entry already there, so for a repeated id the first hit's distance decides
    // the score.
    for (const Hit& hit : hits) scores.emplace(hit.chunk_id, score_of(hit.distance));

    std::string sql =
        "SELECT c.id, c.document_id, c.content, c.section_path, c.start_offset, c.end_offset, "
        "d.title, d.file_path FROM chunks c JOIN document_index d ON c.document_id = d.id "
        "WHERE c.id IN (";
    // Three ids give "?,?,?"; the loop that binds them follows the same order.
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    sql += kNotPlaybook;

    auto results = db.with_conn([&](const Connection& conn) -> Result<std::vector<SearchResult>> {
        auto stmt = TRY(conn.prepare(sql));
        for (std::size_t i = 0; i < chunk_ids.size(); ++i) TRY(stmt.bind(int(i + 1), chunk_ids[i]));
        std::vector<SearchResult> out;
        while (TRY(stmt.step())) {
            auto record = read_chunk_record(stmt.row(), "vector");
            if (!record) {
                log::warn("enrich_chunk_results: skipping a chunk row: {}",
                          record.error().message());
                // The row is left out and the others still count; a failing step, in contrast,
                // returns through TRY and is wrapped in the error below.
                continue;
            }
            const auto found = scores.find(record->chunk_id);
            // An id passed without a matching hit is kept with score 0, which puts it at the end
            // of the list.
            record->score = found == scores.end() ? 0.0f : found->second;
            out.push_back(std::move(*record));
        }
        return out;
    });
    if (!results) return fail("The chunks of the search hits could not be read.", results.error());
    // IN promises no row order, so the nearest-first order of the hits is rebuilt from the scores.
    // Equal scores stay in the order in which the rows were read.
    std::stable_sort(
        results->begin(), results->end(),
        [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
    return results;
}

bool document_has_embeddings(const Database& db, std::string_view document_id) {
    auto table = active_vec_table(db);
    if (!table) return false;
    // Asks the chunk_embeddings record and not the vector table itself. A document whose vectors
    // are recorded only under another table, such as one of a different dimension, counts as
    // having none.
    auto found = db.with_conn([&](const Connection& conn) {
        return conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM chunks c JOIN chunk_embeddings e ON e.chunk_id = c.id "
            "WHERE c.document_id = ?1 AND e.vec_table = ?2)",
            document_id, *table);
    });
    if (!found) {
        log::warn("document_has_embeddings({}) failed, treating as unindexed: {}", document_id,
                  found.error().message());
        return false;
    }
    return *found;
}

// The chunk's text is embedded anew and its stored vector is not consulted, so this also works for
// a chunk that has no vector yet, at the price of a model request on each call.
Result<std::vector<SearchResult>> find_similar_chunks(const Database& db,
                                                      const ProviderFactory& make_provider,
                                                      int64_t chunk_id, std::size_t limit) {
    auto content = db.with_conn([&](const Connection& conn) {
        return conn.query_value<std::string>("SELECT content FROM chunks WHERE id = ?1", chunk_id);
    });
    if (!content) return fail(content.error().prefixed("Chunk not found: "));
    if (limit > kMaxNeighbours) {
        return fail(fmt::format("A search answers at most {} chunks; {} were asked for.",
                                kMaxNeighbours, limit));
    }

    const auto model = TRY(chunk_embeddings::get_default_model(db));
    auto provider = TRY(make_provider(model));
    const embedding_providers::Vector vector = TRY(provider->embed(text::lower_full(*content)));
    const std::string table = TRY(active_vec_table(db));
    const std::string document_id = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_value<std::string>("SELECT document_id FROM chunks WHERE id = ?1",
                                             chunk_id);
    }));
    if (limit == 0) return std::vector<SearchResult>{};
    const database::Blob blob = chunk_embeddings::encode_vector(vector);

    // The table picks its k nearest rows first, and the joins and the other conditions then thin
    // them out. With a limit of 10, if the chunk itself and three more of its document are among
    // the ten, at most six remain.
    const std::string sql =
        "SELECT v.chunk_id, c.document_id, c.content, c.section_path, c.start_offset, "
        "c.end_offset, d.title, d.file_path, v.distance FROM " +
        table +
        " v JOIN chunks c ON v.chunk_id = c.id JOIN document_index d ON c.document_id = d.id "
        "WHERE v.embedding MATCH ?1 AND v.k = ?4 AND c.id != ?2 AND c.document_id != ?3" +
        std::string(kNotPlaybook) + " ORDER BY v.distance";
    return db.with_conn([&](const Connection& conn) -> Result<std::vector<SearchResult>> {
        auto stmt = TRY(conn.prepare(sql));
        // Values are bound by number, not by place in the text: the limit is the fourth value and
        // so fills ?4, although ?4 stands before ?2 and ?3 in the SQL.
        TRY(stmt.bind_all(database::BlobView(blob), chunk_id, document_id,
                          static_cast<int64_t>(limit)));
        std::vector<SearchResult> out;
        TRY(for_each_neighbour(stmt, table, [&](const Row& row) {
            auto record = read_chunk_record(row, "semantic");
            // Column 8 follows the eight that read_chunk_record takes, which is why the distance
            // is selected last.
            auto distance = row.get<float>(8);
            if (!record || !distance) {
                log::warn("find_similar_chunks: skipping an unreadable row of {}", table);
                return;
            }
            record->score = score_of(*distance);
            // A distance of 0.7 scores about 0.3 and falls below the cut of about 0.4. The rows
            // arrive sorted by distance, so the survivors need no further sort.
            if (!(record->score >= kScoreCut)) return;
            out.push_back(std::move(*record));
        }));
        return out;
    });
}

void to_json(Json& j, const SearchResponse& r) {
    j = Json::object();
    j["results"] = r.results;
    j["status"] = r.status;
}

// Failures up to and including the vector search are logged and turned into a status, so the front
// end can show that search is unavailable. Only a failure to read the found chunks leaves as an
// error.
Result<SearchResponse> search_chunks(const Database& db, const ProviderFactory& make_provider,
                                     std::string_view query, std::size_t limit,
                                     const SearchScope& scope) {
    // A switch that cannot be read counts as off, and the answer is then the same empty "ok". No
    // model is looked up and no provider is built in that case.
    if (!database::indexing_switch::read(db).value_or(false)) return SearchResponse{{}, "ok"};

    const SearchResponse unavailable{{}, "service_unavailable"};
    auto model = chunk_embeddings::get_default_model(db);
    if (!model) {
        log::warn("search_chunks: no embedding model: {}", model.error().message());
        return unavailable;
    }
    auto provider = make_provider(*model);
    if (!provider) {
        log::warn("search_chunks: failed to create provider: {}", provider.error().message());
        return unavailable;
    }
    auto hits = vector_chunk_search(db, query, **provider, limit, scope);
    if (!hits) {
        log::warn("search_chunks: vector search failed: {}", hits.error().full_message());
        return unavailable;
    }
    std::vector<int64_t> ids;
    ids.reserve(hits->size());
    // The ids choose which rows are read and the hits supply their scores, so both are passed on
    // together.
    for (const Hit& hit : *hits) ids.push_back(hit.chunk_id);
    return SearchResponse{TRY(enrich_chunk_results(db, ids, *hits)), "ok"};
}

}  // namespace tavvel_lib::services::search
