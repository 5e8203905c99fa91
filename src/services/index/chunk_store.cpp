/*
 * Turns stored chunks into stored vectors. embed_chunks drives the work: it loads the chunks,
 * finds the active vector table and its dimension, then for each batch takes vectors from the
 * caller's ready function or the provider, checks them and passes them to store_batch. The
 * database is not held through with_conn while vectors are made, so the loaded text is a snapshot,
 * which store_batch compares with the current row before it writes. chunk_texts shares the loading
 * and text preparation, so both see the same text for an unchanged chunk.
 */
#include "services/index/chunk_store.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "database/in_transaction.hpp"
#include "database/vec_tables.hpp"
#include "services/index/vector_rows.hpp"
#include "text/case_fold.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::chunk_embeddings {

using database::Connection;
using database::Database;
using database::Row;
using database::models::EmbeddingModel;

namespace {

// Statements carry at most this many ids, well under SQLite's parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

// A chunk as it was read before embedding. store_batch needs both text fields again to tell
// whether the row still holds what the vector was made from.
struct PendingChunk {
    int64_t id = 0;
    std::string content;
    std::optional<std::string> section_path;
};

// Gives "?,?,?" for 3. The marks carry no numbers, so SQLite numbers them from 1 in the order they
// stand.
std::string placeholders(std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
    return out;
}

// Reads the ids in slices, so 1,200 ids take three statements of 500, 500 and 200. An id without a
// row is simply absent from the result, and without an ORDER BY the rows need not follow the order
// of `ids`; callers must go by the id in each row, not by position.
Result<std::vector<PendingChunk>> load_chunks(const Database& db, const std::vector<int64_t>& ids) {
    return db.with_conn([&](const Connection& conn) -> Result<std::vector<PendingChunk>> {
        std::vector<PendingChunk> rows;
        for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
            const std::size_t count = std::min(kIdsPerStatement, ids.size() - from);
            auto stmt =
                TRY(conn.prepare("SELECT id, content, section_path FROM chunks WHERE id IN (" +
                                 placeholders(count) + ")"));
            // Parameters count from 1 while the slice starts at `from`.
            for (std::size_t i = 0; i < count; ++i) TRY(stmt.bind(int(i + 1), ids[from + i]));
            TRY(stmt.for_each([&](const Row& row) -> Status {
                rows.push_back({TRY(row.get<int64_t>(0)), TRY(row.get<std::string>(1)),
                                TRY(row.get<std::optional<std::string>>(2))});
                return ok();
            }));
        }
        return rows;
    });
}

// One batch in one transaction. A chunk that was deleted or rewritten while the engine
// worked is left out: its id may already name another chunk.
Result<std::size_t> store_batch(Database& db, const std::string& table, int64_t model_id,
                                std::span<const PendingChunk> rows,
                                const std::vector<embedding_providers::Vector>& vectors) {
    // The four statements are prepared once and reused for every row, so each is reset before its
    // next binding; SQLite refuses to bind to a statement that has been stepped and not reset.
    return database::in_transaction(db, [&](Connection& conn) -> Result<std::size_t> {
        auto current = TRY(conn.prepare("SELECT content, section_path FROM chunks WHERE id = ?1"));
        auto remove = TRY(conn.prepare("DELETE FROM " + table + " WHERE chunk_id = ?1"));
        auto insert =
            TRY(conn.prepare("INSERT INTO " + table + " (chunk_id, embedding) VALUES (?1, ?2)"));
        auto record = TRY(
            conn.prepare("INSERT OR REPLACE INTO chunk_embeddings (chunk_id, model_id, vec_table) "
                         "VALUES (?1, ?2, ?3)"));
        std::size_t stored = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const PendingChunk& chunk = rows[i];
            current.reset();
            TRY(current.bind(1, chunk.id));
            // No row means the chunk was deleted in the meantime; its vector is dropped and not
            // counted.
            if (!TRY(current.step())) continue;
            // Both fields go into the embedded text, so a change in either makes the vector stale.
            // A path that was added or removed counts as a change too, as the optionals are
            // compared whole.
            if (TRY(current.row().get<std::string>(0)) != chunk.content ||
                TRY(current.row().get<std::optional<std::string>>(1)) != chunk.section_path) {
                continue;
            }
            const database::Blob blob = encode_vector(vectors[i]);
            // The insert below is a plain INSERT, so a vector from an earlier run has to go first.
            // For a chunk without one the delete removes nothing.
            remove.reset();
            TRY(remove.bind(1, chunk.id));
            TRY(remove.execute());
            insert.reset();
            TRY(insert.bind(1, chunk.id));
            TRY(insert.bind(2, database::BlobView(blob)));
            TRY(insert.execute());
            record.reset();
            // Written in the same transaction as the vector, so the record of model and table goes
            // with the row it describes.
            TRY(record.bind_all(chunk.id, model_id, table));
            TRY(record.execute());
            ++stored;
        }
        return stored;
    });
}

}  // namespace

// Shifting the bits out fixes the byte order whatever the host's is: 1.0f has the bits 0x3F800000
// and is stored as 00 00 80 3F.
database::Blob encode_vector(std::span<const float> vector) {
    database::Blob out(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const auto bits = std::bit_cast<uint32_t>(vector[i]);
        out[i * 4 + 0] = static_cast<uint8_t>(bits);
        out[i * 4 + 1] = static_cast<uint8_t>(bits >> 8);
        out[i * 4 + 2] = static_cast<uint8_t>(bits >> 16);
        out[i * 4 + 3] = static_cast<uint8_t>(bits >> 24);
    }
    return out;
}

Result<std::vector<float>> decode_vector(std::span<const uint8_t> bytes) {
    if (bytes.size() % 4 != 0) {
        return fail(fmt::format("A stored vector of {} bytes is not a list of 32-bit floats.",
                                bytes.size()));
    }
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Each byte is widened to uint32_t before the shift; as a plain int, a high byte of 0x80
        // or more would be shifted into the sign bit. Empty input gives an empty vector.
        const uint32_t bits = uint32_t{bytes[i * 4]} | uint32_t{bytes[i * 4 + 1]} << 8 |
                              uint32_t{bytes[i * 4 + 2]} << 16 | uint32_t{bytes[i * 4 + 3]} << 24;
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

// embed_chunks calls this before store_batch joins the table name into its SQL, where a name
// cannot be a bound parameter, so a name that fails here never reaches those statements.
Result<int64_t> vec_table_dimensions(std::string_view table) {
    if (!database::is_vec_table_name(table)) {
        return fail("\"" + std::string(table) + "\" is not the name of a vector table.");
    }
    const std::string_view digits = table.substr(database::kVecTablePrefix.size());
    int64_t dims = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dims);
    // from_chars stops at the first character that is not a digit, so `end` must reach the end of
    // the text: "12x" parses as 12 but is refused. A number too large for int64_t sets `ec`, and
    // zero fails the last test.
    if (ec != std::errc() || end != digits.data() + digits.size() || dims < 1) {
        return fail("\"" + std::string(table) + "\" names no usable vector dimension.");
    }
    return dims;
}

// A failed query and an empty result are told apart here but reported under the same prefix. If
// several rows carry the default flag, the first one returned is used.
Result<EmbeddingModel> get_default_model(const Connection& conn) {
    auto model = conn.query_map(
        "SELECT " + EmbeddingModel::columns() + " FROM embedding_models WHERE is_default = 1",
        &EmbeddingModel::from_row);
    if (!model) return fail(model.error().prefixed("No default embedding model: "));
    if (model->empty())
        return fail("No default embedding model: " + std::string(Connection::kNoRows));
    return std::move(model->front());
}

// For callers that do not already hold a connection.
Result<EmbeddingModel> get_default_model(const Database& db) {
    return db.with_conn([](const Connection& conn) { return get_default_model(conn); });
}

Result<EmbeddingModel> get_model_by_name(const Database& db, std::string_view name) {
    auto model = db.with_conn([&](const Connection& conn) -> Result<EmbeddingModel> {
        auto stmt = TRY(conn.prepare("SELECT " + EmbeddingModel::columns() +
                                     " FROM embedding_models WHERE name = ?1"));
        TRY(stmt.bind_all(name));
        if (!TRY(stmt.step())) return fail(std::string(Connection::kNoRows));
        return EmbeddingModel::from_row(stmt.row());
    });
    // The prefix is added outside the lambda, so it also stands before errors from preparing or
    // running the query, not just before a missing row.
    if (!model) return fail(model.error().prefixed("Model not found: "));
    return model;
}

std::string prepare_for_embedding(std::string_view content,
                                  const std::optional<std::string>& section_path) {
    // An empty path is treated like none. Path "Intro" with content "Hello World" gives "[section:
    // intro] hello world": the label is lower-cased along with the rest.
    if (section_path && !section_path->empty()) {
        return text::lower_full("[Section: " + *section_path + "] " + std::string(content));
    }
    return text::lower_full(content);
}

Result<std::size_t> embed_chunks(Database& db, const std::vector<int64_t>& chunk_ids,
                                 embedding_providers::EmbeddingProvider& provider,
                                 int64_t model_id) {
    // An empty ReadyVectors tests false, so every batch goes to the provider.
    return embed_chunks(db, chunk_ids, provider, model_id, {});
}

Result<std::vector<ChunkText>> chunk_texts(const Database& db,
                                           const std::vector<int64_t>& chunk_ids) {
    std::vector<ChunkText> out;
    if (chunk_ids.empty()) return out;
    for (const PendingChunk& chunk : TRY(load_chunks(db, chunk_ids))) {
        out.push_back({chunk.id, prepare_for_embedding(chunk.content, chunk.section_path)});
    }
    return out;
}

// The table and its dimension are read once, before the loop, so all batches of a call go to the
// same table. With 32 texts per request, 70 chunks make batches of 32, 32 and 6.
Result<std::size_t> embed_chunks(Database& db, const std::vector<int64_t>& chunk_ids,
                                 embedding_providers::EmbeddingProvider& provider, int64_t model_id,
                                 const ReadyVectors& ready) {
    if (chunk_ids.empty()) return std::size_t{0};
    const std::vector<PendingChunk> rows = TRY(load_chunks(db, chunk_ids));
    if (rows.empty()) return std::size_t{0};
    const std::string table = TRY(embedding_providers::active_vec_table(db));
    const int64_t dims = TRY(vec_table_dimensions(table));

    std::size_t total = 0;
    for (std::size_t from = 0; from < rows.size(); from += embedding_providers::kTextsPerRequest) {
        const std::size_t count =
            std::min(embedding_providers::kTextsPerRequest, rows.size() - from);
        const std::span<const PendingChunk> batch(rows.data() + from, count);
        std::vector<ChunkText> texts;
        texts.reserve(count);
        for (const PendingChunk& chunk : batch) {
            texts.push_back({chunk.id, prepare_for_embedding(chunk.content, chunk.section_path)});
        }
        std::optional<std::vector<embedding_providers::Vector>> known;
        // Asked before the provider branch, which moves the strings out of `texts` and leaves them
        // unusable.
        if (ready) known = ready(texts);
        Result<std::vector<embedding_providers::Vector>> vectors =
            std::vector<embedding_providers::Vector>{};
        if (known) {
            vectors = std::move(*known);
        } else {
            std::vector<std::string> plain;
            plain.reserve(count);
            for (auto& t : texts) plain.push_back(std::move(t.text));
            vectors = provider.embed_batch(std::move(plain));
        }
        if (!vectors) return fail("Failed to generate embeddings", vectors.error());
        // store_batch pairs vectors with chunks by index, so a short list would be read past its
        // end. This check and the next apply to ready vectors as well as to the provider's.
        if (vectors->size() != count) {
            return fail("Failed to generate embeddings",
                        Error(fmt::format("the provider gave back {} vectors for {} chunks",
                                          vectors->size(), count)));
        }
        // The whole batch is checked before anything is written, so one vector of the wrong length
        // keeps all of its batch out of the table.
        for (const auto& v : *vectors) {
            if (static_cast<int64_t>(v.size()) != dims) {
                return fail(fmt::format(
                    "The embedding model gave back vectors of {} dimensions, but the vector "
                    "table {} holds {}.",
                    v.size(), table, dims));
            }
        }
        // Adds what was stored, which is less than `count` when chunks changed or vanished during
        // embedding.
        total += TRY(store_batch(db, table, model_id, batch, *vectors));
    }
    return total;
}

void to_json(Json& j, const DocumentEmbeddingStats& s) {
    j = Json::object();
    j["documentId"] = s.document_id;
    j["totalChunks"] = s.total_chunks;
    j["embeddedChunks"] = s.embedded_chunks;
    j["modelsUsed"] = s.models_used;
}

Result<DocumentEmbeddingStats> get_document_embedding_stats(const Database& db,
                                                            std::string_view document_id) {
    return db.with_conn([&](const Connection& conn) -> Result<DocumentEmbeddingStats> {
        DocumentEmbeddingStats s;
        s.document_id = std::string(document_id);
        s.total_chunks = TRY(conn.query_value<int64_t>(
            "SELECT COUNT(*) FROM chunks WHERE document_id = ?1", document_id));
        // A chunk can have a record for more than one model, so DISTINCT counts it once: 10 chunks
        // recorded under two models each give 10, not 20, which keeps the figure comparable with
        // total_chunks.
        s.embedded_chunks = TRY(conn.query_value<int64_t>(
            "SELECT COUNT(DISTINCT ce.chunk_id) FROM chunk_embeddings ce "
            "JOIN chunks c ON ce.chunk_id = c.id WHERE c.document_id = ?1",
            document_id));
        // Each model name appears once, in no set order. A document without embeddings gives an
        // empty list.
        s.models_used = TRY(conn.query_map(
            "SELECT DISTINCT em.name FROM chunk_embeddings ce "
            "JOIN chunks c ON ce.chunk_id = c.id "
            "JOIN embedding_models em ON ce.model_id = em.id WHERE c.document_id = ?1",
            [](const Row& row) { return row.get<std::string>(0); }, document_id));
        return s;
    });
}

}  // namespace tavvel_lib::services::chunk_embeddings
