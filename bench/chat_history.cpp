// The chat history's two hot paths beside their floors on the same SQLite build:
// - search: the history search (the FTS5 query joined to its 20 best rows, each decoded into
//   its record and shaped as the command's JSON answer) over 100,000 stored messages, beside
//   the bare MATCH for the same 20 best rowids on a plain connection to the same file;
// - batch save: a 1,000-record batch (file path lookup, role, compact JSON, the upsert, one
//   transaction) beside 1,000 bound INSERTs of the same values in one transaction on a plain
//   connection to a twin file.
// Rounds of each pair alternate, so a busy machine slows both alike; medians and ratios are
// printed. TAVVEL_BENCH_ROUNDS sets the rounds (default 15).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "services/chat_history/message_store.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = tavvel_lib::services::chat_history;
using history::ChatMessageRecord;
using tavvel_lib::Json;

// Must be a multiple of kSaveChunk: the fill in main steps by kSaveChunk and doesn't clip the last
// chunk. 25,000 messages in chunks of 10,000 would store 30,000 and still print 25,000.
constexpr int kMessages = 100'000;
constexpr int kSaveChunk = 10'000;
constexpr int kBatch = 1'000;
// The queries in main index this vocabulary up to word 2,500, so it has to stay larger than that.
constexpr int kVocabulary = 5'000;
constexpr int64_t kLimit = 20;
// Two passes over the ten queries of main. A number that isn't a multiple of ten would give some
// queries more weight in the per-search time.
constexpr int kSearchesPerRound = 20;

// std::exit doesn't destroy main's locals and skips its final cleanup, so after a failure the
// bench directory stays on disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Pronounceable words made of syllables, so the porter stemmer sees word-like text.
std::vector<std::string> make_vocabulary() {
    // Exactly 16 entries, matching the base-16 digits taken in the loop below.
    static const char* syllables[] = {"ka", "lo",  "mer", "tin",  "sa", "ver", "do",  "ne",
                                      "ri", "pol", "zu",  "chan", "be", "fi",  "gra", "hu"};
    std::vector<std::string> words;
    for (int i = 0; static_cast<int>(words.size()) < kVocabulary; ++i) {
        std::string w;
        // Spells i in base 16, lowest digit first, and pads with digit 0 ("ka") until the word has
        // at least 4 bytes: 0 gives "kaka", 1 gives "loka", 40 (digits 8, then 2) gives "rimer".
        for (int n = i; w.size() < 4 || n > 0; n /= 16) w += syllables[n % 16];
        // The plural ending gives the stemmer a suffix to strip, in the stored text and in the
        // queries alike.
        words.push_back(w + "s");
    }
    return words;
}

// The fixed seed makes the texts repeat from run to run. Each call moves the one generator on, so
// the order of calls is part of the result: the searched history draws first, the batches continue
// from there.
struct Texts {
    std::vector<std::string> words = make_vocabulary();
    std::mt19937 rng{20240501};

    std::string message_text() {
        std::uniform_int_distribution<int> length(12, 40);
        // Skewed choice: a few words are common, most are rare, as in prose.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::string text;
        for (int n = length(rng); n > 0; --n) {
            // The product of two uniform draws crowds towards zero: about a third of the picks
            // fall in the first 500 of the 5,000 words. Draws of 0.1 and 0.2 pick word 100.
            const auto index = static_cast<std::size_t>(kVocabulary * u(rng) * u(rng));
            if (!text.empty()) text += ' ';
            // The clamp covers a product that rounds up to 1.0, which would index one past the
            // last word.
            text += words[std::min<std::size_t>(index, words.size() - 1)];
        }
        return text;
    }
};

// Everything but the ids and the content follows from i, so equal arguments give equal records.
// The fields not set here keep their defaults, and the bare INSERT in main relies on that when it
// binds NULL for them.
ChatMessageRecord record(const std::string& id, const std::string& document_id, int i,
                         std::string content) {
    ChatMessageRecord r;
    r.id = id;
    r.document_id = document_id;
    r.message_type = i % 2 == 0 ? "user" : "assistant";
    // Minutes and seconds wrap after 3,600 messages, but the fraction is i itself, so stamps
    // differ within one run of i below a million. 3725 gives 10:02:05.003725.
    r.created_at = fmt::format("2024-05-01T10:{:02}:{:02}.{:06}Z", (i / 60) % 60, i % 60, i);
    r.content = std::move(content);
    r.source = Json{{"kind", "panel"}, {"turn", i}};
    r.status = "done";
    r.is_active = false;
    r.file_path = "/w/notes.md";
    return r;
}

// Takes a copy, so the caller's samples keep their order. An even count yields the upper of the
// two middle values: 1, 2, 3, 4 gives 3. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of one call, on a clock that never runs backwards. The std::function call is paid once
// per measurement, not once per search or record.
double time_ms(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

std::shared_ptr<tavvel_lib::database::Database> open_handle(const fs::path& file) {
    auto db = tavvel_lib::database::Database::open(file);
    if (!db) die(db.error().message());
    return *db;
}

// The flags carry no SQLITE_OPEN_CREATE, so the file must exist already: open_handle has to run on
// it first. NOMUTEX drops SQLite's locking on the connection, which fits as only the main thread
// uses it. The caller closes the connection.
sqlite3* open_plain(const fs::path& file, int flags) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        die("the plain connection could not be opened");
    // The handle's own settings, so the floor reads and writes under the same conditions.
    if (sqlite3_exec(raw,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                     "PRAGMA foreign_keys = ON; PRAGMA cache_size = -64000; "
                     "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 268435456;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(raw));
    return raw;
}

// The caller finalizes the statement, and does so before closing the connection.
sqlite3_stmt* prepare(sqlite3* raw, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw));
    return stmt;
}

void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
    if (text) {
        // A plain string argument turns into a temporary optional that is gone when this function
        // returns, so SQLite must take its own copy of the bytes.
        sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(stmt, index);
    }
}

}  // namespace

// Exits with 0 even when a ratio misses its goal; only a failed step or differing hit counts end
// with 1.
int main() {
    tavvel_lib::log::set_quiet(true);
    const char* rounds_env = std::getenv("TAVVEL_BENCH_ROUNDS");
    // atoi turns text without a number into 0, which is raised to one round, so the medians always
    // have a sample.
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 15;
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps benches running at the same time out of each other's files.
    const fs::path dir =
        fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-chat-{}", ::getpid());
    fs::create_directories(dir);
    Texts texts;

    // The searched history: 100,000 messages over 500 documents.
    auto db = open_handle(dir / "search.db");
    // Saving in chunks holds at most 10,000 records in memory at a time.
    for (int start = 0; start < kMessages; start += kSaveChunk) {
        std::vector<ChatMessageRecord> chunk;
        // The document number is i % 500, which gives every document 200 messages.
        for (int i = start; i < start + kSaveChunk; ++i)
            chunk.push_back(record(fmt::format("msg-{:06}", i), fmt::format("doc-{:03}", i % 500),
                                   i, texts.message_text()));
        if (auto st = history::save_messages_batch(*db, chunk); !st) die(st.error().message());
    }
    const auto& w = texts.words;
    // Covers single words, an implicit AND, OR, a prefix, a phrase and NOT. Low word numbers are
    // frequent in the texts and high ones rare, so the number of rows to rank differs widely
    // between queries.
    const std::vector<std::string> queries = {w[40],
                                              w[300],
                                              w[1200],
                                              w[40] + " " + w[90],
                                              w[7] + " OR " + w[2500],
                                              w[60] + "*",
                                              "\"" + w[3] + " " + w[5] + "\"",
                                              w[15] + " NOT " + w[2],
                                              w[800],
                                              w[25]};

    sqlite3* reader = open_plain(dir / "search.db", SQLITE_OPEN_READONLY);
    sqlite3_stmt* bare = prepare(reader,
                                 "SELECT rowid, rank FROM chat_messages_fts WHERE "
                                 "chat_messages_fts MATCH ?1 ORDER BY rank LIMIT ?2");
    // Totals over all rounds, compared after the loop to show that both sides returned equally
    // many rows.
    std::size_t hits = 0, bare_hits = 0;
    std::vector<double> search_ms, bare_ms;
    for (int round = 0; round < rounds; ++round) {
        search_ms.push_back(time_ms([&] {
                                for (int i = 0; i < kSearchesPerRound; ++i) {
                                    auto found = history::search_messages(
                                        *db, queries[i % queries.size()], std::nullopt, kLimit);
                                    if (!found) die(found.error().message());
                                    // Building the JSON inside the timed part is deliberate, as
                                    // the measured command includes it; counting its elements also
                                    // puts the result to use.
                                    const Json answer(*found);
                                    hits += answer.size();
                                }
                            }) /
                            kSearchesPerRound);
        bare_ms.push_back(time_ms([&] {
                              for (int i = 0; i < kSearchesPerRound; ++i) {
                                  const std::string& q = queries[i % queries.size()];
                                  // A statement that has been stepped refuses new bindings until
                                  // it is reset. On the first pass the reset does nothing.
                                  sqlite3_reset(bare);
                                  // SQLITE_STATIC avoids a copy: q refers to an element of
                                  // queries, which outlives the statement's use.
                                  sqlite3_bind_text(bare, 1, q.data(), int(q.size()),
                                                    SQLITE_STATIC);
                                  sqlite3_bind_int64(bare, 2, kLimit);
                                  while (sqlite3_step(bare) == SQLITE_ROW) ++bare_hits;
                              }
                          }) /
                          kSearchesPerRound);
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(bare);
    sqlite3_close(reader);
    // Unequal totals would mean the two sides did different work, and the ratio would say nothing.
    // With 15 rounds each total is at most 15 * 20 * 20 = 6,000.
    if (hits != bare_hits)
        die(fmt::format("the search found {} hits, the floor {}", hits, bare_hits));

    // The batch: twin files, each round saving 1,000 fresh records.
    auto batch_db = open_handle(dir / "batch.db");
    open_handle(dir / "bare.db").reset();  // migrated, then left to the plain connection
    // Comes after the handle above has created the file and its tables; without them neither this
    // open nor the prepare below would succeed.
    sqlite3* writer = open_plain(dir / "bare.db", SQLITE_OPEN_READWRITE);
    // The placeholders follow the column order, and the bind calls below use the same numbers, so
    // a column added here shifts both.
    sqlite3_stmt* insert = prepare(
        writer,
        "INSERT INTO chat_messages (id, file_path, document_id, role, content, message_type, "
        "source, status, is_active, tool_calls, input_context, result_data, annotation_count, "
        "created_at, thinking, attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16)");
    std::vector<double> batch_ms, insert_ms;
    for (int round = 0; round < rounds; ++round) {
        std::vector<ChatMessageRecord> batch;
        // The round is part of the id (round 3, record 42 is "r3-0042"), so no id comes back in a
        // later round and the upsert keeps meeting new rows, as the plain INSERT does.
        for (int i = 0; i < kBatch; ++i)
            batch.push_back(
                record(fmt::format("r{}-{:04}", round, i), "doc-batch", i, texts.message_text()));
        // The floor gets the values the batch writes, already in their stored form.
        std::vector<std::string> sources;
        // Serialized before the clock starts, so the cost of the JSON counts for the batch save
        // only. sources[i] belongs to batch[i].
        for (const auto& r : batch) sources.push_back(history::compact_json(*r.source));
        batch_ms.push_back(time_ms([&] {
            if (auto st = history::save_messages_batch(*batch_db, batch); !st)
                die(st.error().message());
        }));
        insert_ms.push_back(time_ms([&] {
            // Without the explicit transaction each insert would commit by itself. A BEGIN that
            // failed would surface at the COMMIT, which then finds no transaction to end.
            sqlite3_exec(writer, "BEGIN", nullptr, nullptr, nullptr);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const auto& r = batch[i];
                // Needed before each new row, as the previous step left the statement finished.
                // All sixteen parameters are then bound again.
                sqlite3_reset(insert);
                bind_text(insert, 1, r.id);
                bind_text(insert, 2, r.file_path);
                bind_text(insert, 3, r.document_id);
                bind_text(insert, 4, std::string(history::role_for(r.message_type)));
                bind_text(insert, 5, r.content);
                bind_text(insert, 6, r.message_type);
                bind_text(insert, 7, sources[i]);
                bind_text(insert, 8, r.status);
                sqlite3_bind_int64(insert, 9, 0);
                // Parameters 10 to 12, and 15 and 16 below, are the optional columns that record()
                // leaves unset.
                for (int p : {10, 11, 12}) sqlite3_bind_null(insert, p);
                sqlite3_bind_int64(insert, 13, r.annotation_count);
                bind_text(insert, 14, r.created_at);
                for (int p : {15, 16}) sqlite3_bind_null(insert, p);
                if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(writer));
            }
            // Inside the timed part, so the floor pays for its commit too.
            if (sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                die(sqlite3_errmsg(writer));
        }));
    }
    sqlite3_finalize(insert);
    sqlite3_close(writer);
    // Both handles let go of their files before the directory is deleted.
    batch_db.reset();
    db.reset();
    std::error_code ec;
    // The error_code overload doesn't throw, so a directory that can't be removed doesn't cost the
    // results.
    fs::remove_all(dir, ec);

    const double s = median(search_ms), b = median(bare_ms);
    const double sb = median(batch_ms), ib = median(insert_ms);
    std::printf(
        "search over %d messages, %lld best hits (median of %d rounds of %d queries): "
        "search_chat_messages %.3f ms, bare MATCH %.3f ms, ratio %.2f (goal at most 1.3)\n",
        kMessages, static_cast<long long>(kLimit), rounds, kSearchesPerRound, s, b,
        b > 0 ? s / b : 0);
    std::printf(
        "batch of %d records (median of %d rounds): save_chat_messages_batch %.2f ms, bound "
        "inserts in one transaction %.2f ms, ratio %.2f (goal at most 1.5)\n",
        kBatch, rounds, sb, ib, ib > 0 ? sb / ib : 0);
    return 0;
}
