// The `semantic_search` tool on a real index: three Markdown documents (one of them a
// playbook) chunked and embedded by the real llama-server on the tiny encoder into the vec0
// tables, then searched through the tool dispatch. A document's search gives only its own
// fragments, in the tool's format, beside the landed `search_chunks` for the same query; a
// search of all documents waits for the user's consent and then names each document; a
// playbook never appears; the limits hold; a table gone from under the search is a failure.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "services/chat/text_match.hpp"
#include "services/chat/tool_dispatch.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/provider_factory.hpp"
#include "services/index/vector_search.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "support/document_rows.hpp"
#include "support/llama_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_index.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
using namespace std::chrono_literals;
using database::Connection;
namespace fs = std::filesystem;
namespace td = services::chat::tool_dispatch;
namespace search = services::search;

// Sections long enough to be chunks of their own, and longer than a fragment's share.
std::string repeated(const std::string& sentence, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += sentence + (i % 4 == 3 ? "\n" : " ");
    return out;
}
const std::string kContract =
    "# Contract\n\n## Payment\n\n" +
    repeated("The buyer pays each invoice within thirty days of delivery.", 24) +
    "\n\n## Penalty\n\n" +
    repeated("A late payment penalty of five percent applies for every month of delay.", 20) + "\n";
constexpr const char* kLease =
    "# Lease\n\n## Deposit\n\nThe tenant pays a deposit; a late payment penalty of five percent "
    "applies for every month of delay.\n";
constexpr const char* kRules =
    "# Rules\n\n## Penalty\n\nA late payment penalty of five percent applies for every month of "
    "delay.\n";
constexpr const char* kQuery = "a late payment penalty of five percent applies for every month";

// The heading anchors of the contract, as its outline names them.
const std::map<std::string, std::string> kAnchors = {
    {"Contract", "contract"}, {"Contract > Payment", "payment"}, {"Contract > Penalty", "penalty"}};

std::string documents_scope_text(const std::vector<database::models::SearchResult>& rows,
                                 std::size_t result_limit, bool all) {
    if (rows.empty()) {
        return all ? std::string("No relevant content found for '") + kQuery + "'"
                   : std::string("No relevant content found for '") + kQuery + "' in this document";
    }
    std::string joined;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        std::string content = row.content;
        const std::size_t budget = result_limit / rows.size();
        if (content.size() > budget) content = content.substr(0, budget) + "... [truncated]";
        std::string label = row.section_path.value_or("(no section)");
        std::string hint;
        if (!all && row.section_path && kAnchors.contains(*row.section_path)) {
            const std::string anchor = kAnchors.at(*row.section_path);
            label = "#" + anchor + " (" + *row.section_path + ")";
            hint =
                "\n\u2192 get_document_content(section=\"#" + anchor + "\") for the full section";
        }
        const long p = std::lrint(double(row.score) * 100.0);
        if (i) joined += "\n---\n";
        joined += "[Result " + std::to_string(i + 1) + "] (" +
                  (all ? "Document: \"" + row.document_title + "\", " : std::string()) +
                  "Section: " + label + ", Relevance: " + std::to_string(p) + "%)\n" + content +
                  hint + "\n";
    }
    return "Found " + std::to_string(rows.size()) + " relevant fragments for '" + kQuery +
           "' (semantic search):\n\n" + joined;
}

std::string excerpt(const std::string& text) {
    return "<document_excerpt>\n" + services::prompt_text::neutralize(text) +
           "\n</document_excerpt>";
}

TEST(SemanticSearchPeer, TheToolSearchesTheRealIndexWithinItsScope) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    log::set_quiet(true);
    const TempDir tmp("tavvel-semantic-search-peer");
    auto created = TinyIndex::create(tmp.path());
    ASSERT_TRUE(created) << created.error().full_message();
    TinyIndex& index = **created;
    database::Database& db = index.db();
    const fs::path ws = index.workspace();
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> docs = {
        {"doc_contract", {"contract.md", kContract}},
        {"doc_lease", {"notes/lease.md", kLease}},
        {"doc_rules", {"rules.playbook.md", kRules}},
    };
    for (const auto& [id, file] : docs) {
        write_file(ws / file.first, file.second);
        const std::string title = file.second.substr(2, file.second.find('\n') - 2);
        rows::seed_row(db, {id, (ws / file.first).string(), "", "h", "2024-01-01", title});
    }
    ASSERT_TRUE(services::indexing_queue::schedule_all_documents(db, 0, {ws.string()}));
    auto indexed = index.index_all(300s);
    ASSERT_TRUE(indexed) << indexed.error().full_message();
    auto chunks_of = [&](const std::string& id) {
        auto n = db.with_conn([&](const Connection& c) {
            return c.query_value<int64_t>(
                "SELECT COUNT(*) FROM chunks c JOIN chunk_embeddings e ON e.chunk_id = c.id "
                "WHERE c.document_id = ?1",
                id);
        });
        return n ? *n : -1;
    };
    ASSERT_GT(chunks_of("doc_contract"), 0);
    ASSERT_GT(chunks_of("doc_lease"), 0);
    // The indexer passes playbooks over; one is given the vector of the contract's last chunk
    // by hand, so it lies as near to the query as that chunk: only the search leaves it out.
    ASSERT_TRUE(db.with_conn([](const Connection& c) -> Status {
        const int64_t from = TRY(c.query_value<int64_t>(
            "SELECT MAX(id) FROM chunks WHERE document_id = 'doc_contract'"));
        TRY(c.execute(
            "INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, "
            "section_path) VALUES (?1 + 1000, 'doc_rules', 0, 'Rules: late payment penalty.', "
            "'h', 'Rules > Penalty')",
            from));
        TRY(
            c.execute("INSERT INTO chunk_embeddings (chunk_id, model_id, vec_table) SELECT ?1 + "
                      "1000, model_id, vec_table FROM chunk_embeddings WHERE chunk_id = ?1",
                      from));
        TRY(
            c.execute("INSERT INTO vec_chunks_32 (chunk_id, embedding) SELECT ?1 + 1000, "
                      "embedding FROM vec_chunks_32 WHERE chunk_id = ?1",
                      from));
        return ok();
    }));
    ASSERT_EQ(chunks_of("doc_rules"), 1);

    // The landed search of the same index, for the same query: what the tool must show.
    const search::ProviderFactory factory = [&](const database::models::EmbeddingModel& model) {
        return services::embedding_providers::create_provider(index.app().app(), model.name);
    };
    auto bare = [&](std::size_t limit, bool all) {
        search::SearchScope scope;
        if (!all) scope.document_id = "doc_contract";
        auto r = search::search_chunks(db, factory, kQuery, limit, scope);
        EXPECT_TRUE(r && r->status == "ok");
        return r ? r->results : std::vector<database::models::SearchResult>{};
    };

    services::chat::types::DocumentContext document{"doc_contract", "Contract", "", kContract, {}};
    services::chat::view_image::ShownImages shown;
    uint32_t calls = 0;
    std::shared_ptr<database::Database> shared(&db, [](database::Database*) {});
    auto context = [&] {
        td::ToolDispatchContext c{index.app().app()};
        c.document = &document;
        c.viewed_images = &shown;
        c.execute_tavvel_calls = &calls;
        c.database = shared;
        c.file_path = (ws / "contract.md").string();
        c.document_root = ws;
        c.workspace_roots = {ws};
        c.result_limit = 4000;
        return c;
    };
    auto run = [&](Json input, td::ToolDispatchContext c) {
        return td::dispatch_tool("semantic_search", input, "call", c);
    };

    // The document's own fragments only, byte for byte.
    const auto own = bare(5, false);
    ASSERT_FALSE(own.empty());
    for (const auto& row : own) EXPECT_EQ(row.document_id, "doc_contract");
    auto out = run(Json{{"query", kQuery}}, context());
    EXPECT_FALSE(out.is_error());
    EXPECT_EQ(out.output, excerpt(documents_scope_text(own, 4000, false)));
    // The sections of the open document are named by their anchors, and long ones are cut.
    EXPECT_NE(out.output.find("(Section: #penalty (Contract > Penalty), Relevance: "),
              std::string::npos)
        << out.output;
    EXPECT_NE(out.output.find("\n\u2192 get_document_content(section=\"#penalty\") for the full "
                              "section\n"),
              std::string::npos);
    auto lagging = context();
    lagging.index_lags_buffer = true;
    EXPECT_EQ(run(Json{{"query", kQuery}}, lagging).output,
              excerpt(documents_scope_text(own, 4000, false) +
                      "\n\nNote: the index may lag unsaved changes in this document."));

    // Limits: 0 finds nothing, 25 is 10, none is 5; a small result limit shares its bytes.
    EXPECT_EQ(run(Json{{"query", kQuery}, {"limit", 0}}, context()).output,
              excerpt(documents_scope_text({}, 4000, false)));
    EXPECT_EQ(run(Json{{"query", kQuery}, {"limit", 25}}, context()).output,
              excerpt(documents_scope_text(bare(10, false), 4000, false)));
    auto narrow = context();
    narrow.result_limit = 600;
    const std::string cut = run(Json{{"query", kQuery}}, narrow).output;
    EXPECT_EQ(cut, excerpt(services::chat::text_match::truncate_tool_result(
                       documents_scope_text(own, 600, false), 600)));
    EXPECT_NE(cut.find("... [truncated]"), std::string::npos) << cut;

    // Every document: first the consent, which only an answer with the allow line grants.
    const Json all = {{"query", kQuery}, {"scope", "all"}};
    const std::string stop = run(all, context()).output;
    EXPECT_TRUE(
        stop.starts_with("AGENT_STOP:CHOICE_RESULT:{\"context\":\"The assistant wants to "
                         "search 2 other documents in the workspace for"))
        << stop;
    for (const auto& [message, grants] : std::vector<std::pair<std::string, bool>>{
             {"User answered:\n  WORKSPACE_SEARCH_CONSENT: allow  ", true},
             {"User answered:\nWORKSPACE_SEARCH_CONSENT: deny", false},
             {"WORKSPACE_SEARCH_CONSENT: allow", false}}) {
        SCOPED_TRACE(message);
        auto c = context();
        c.workspace_search_granted = td::message_grants_workspace_search(message);
        out = run(all, c);
        if (!grants) {
            EXPECT_EQ(out.output, stop);
            continue;
        }
        const auto everywhere = bare(5, true);
        std::set<std::string> titles;
        for (const auto& row : everywhere) titles.insert(row.document_title);
        EXPECT_EQ(titles, (std::set<std::string>{"Contract", "Lease"}));
        EXPECT_EQ(out.output, std::string(td::kPermissionLine) + "\n" +
                                  excerpt(documents_scope_text(everywhere, 4000, true)));
        EXPECT_NE(out.output.find("(Document: \"Lease\""), std::string::npos);
        EXPECT_EQ(out.output.find("Rules"), std::string::npos);
    }

    // The chunk rows gone from under the search: the hits cannot be read.
    ASSERT_TRUE(db.with_conn(
        [](const Connection& c) { return c.execute_batch("ALTER TABLE chunks RENAME TO gone"); }));
    auto c = context();
    c.workspace_search_granted = true;
    out = run(all, c);
    EXPECT_TRUE(out.is_error());
    EXPECT_TRUE(out.output.starts_with("Search failed: ")) << out.output;
}

}  // namespace
}  // namespace tavvel_test
