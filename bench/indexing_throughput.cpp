// End-to-end indexing throughput: a workspace of generated documents queued, chunked and
// embedded by the indexing worker through the embedding engine (the real llama-server on the
// tiny encoder), in chunks per second, beside the raw throughput of the same server embedding
// the same texts directly over /v1/embeddings: once in the worker's pattern (one request per
// document) and once in full batches of 32, the floor. Prints the ratios. Skips, saying why,
// when llama-server or the tiny model cannot be had.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "database/vec_extension.hpp"
#include "engine/embedding_server.hpp"
#include "net/http_client.hpp"
#include "services/index/chunk_store.hpp"
#include "services/index/embedding_provider.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_index.hpp"

namespace {

using namespace tavvel_lib;
using namespace std::chrono_literals;
using database::Connection;
namespace fs = std::filesystem;
namespace ep = services::embedding_providers;
using Clock = std::chrono::steady_clock;

int documents() {
    const char* n = std::getenv("TAVVEL_BENCH_DOCUMENTS");
    return n ? std::max(1, std::atoi(n)) : 200;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int skip(const std::string& why) {
    std::printf("indexing_throughput: skipped: %s\n", why.c_str());
    return 0;
}

Status post_all(const engine::sidecar::SidecarEndpoint& endpoint,
                const std::vector<std::vector<std::string>>& requests) {
    net::Client client;
    for (const auto& input : requests) {
        auto reply = client.send(endpoint.post("/v1/embeddings")
                                     .json_body(ep::embeddings_request_body("tiny-bge", input)));
        if (!reply) return fail(reply.error());
        if (reply->status != 200)
            return fail(fmt::format("The server answered {}: {}", reply->status, reply->body));
        TRY(ep::read_embeddings_response(reply->body, input.size()));
    }
    return ok();
}

int run() {
    const fs::path server = fs::path(TAVVEL_BIN_DIR) / "llama-server";
    if (::access(server.c_str(), X_OK) != 0) return skip(server.string() + " is not there");
    tavvel_test::TempDir tmp("tavvel-bench-indexing");
    if (auto st = database::register_vec_extension(fs::path(TAVVEL_BIN_DIR) / "vec0.so"); !st)
        return skip("sqlite-vec could not be registered: " + st.error().message());
    // The engine is loaded by the model switch here: the load is in neither measurement.
    auto created = tavvel_test::TinyIndex::create(tmp.path());
    if (!created) return skip(created.error().full_message());
    tavvel_test::TinyIndex& index = **created;
    auto db = &index.db();

    // Sections of about 3,000 bytes, so documents give several chunks of full size.
    const int n = documents();
    if (auto queued = index.add_documents(n, 400, 1); !queued)
        return skip(queued.error().message());
    const auto start = Clock::now();
    if (auto st = index.index_all(3600s); !st) return skip(st.error().message());
    const double e2e_s = seconds_since(start);

    // The same texts, as the worker sent them.
    auto texts = db->with_conn([](const Connection& c) {
        return c.query_map(
            "SELECT document_id, content, section_path FROM chunks ORDER BY document_id, "
            "chunk_index",
            [](const database::Row& row) -> Result<std::pair<std::string, std::string>> {
                return std::make_pair(
                    TRY(row.get<std::string>(0)),
                    services::chunk_embeddings::prepare_for_embedding(
                        TRY(row.get<std::string>(1)), TRY(row.get<std::optional<std::string>>(2))));
            });
    });
    if (!texts || texts->empty()) return skip("no chunks were stored");
    auto embedded = db->with_conn([](const Connection& c) {
        return c.query_value<int64_t>("SELECT COUNT(*) FROM vec_chunks_32");
    });
    std::map<std::string, std::vector<std::string>> by_document;
    std::vector<std::vector<std::string>> batches(1);
    for (const auto& [doc, text] : *texts) {
        by_document[doc].push_back(text);
        if (batches.back().size() == ep::kTextsPerRequest) batches.emplace_back();
        batches.back().push_back(text);
    }
    std::vector<std::vector<std::string>> per_document;
    for (auto& [doc, list] : by_document) {
        for (std::size_t from = 0; from < list.size(); from += ep::kTextsPerRequest)
            per_document.emplace_back(
                list.begin() + from,
                list.begin() + std::min(list.size(), from + ep::kTextsPerRequest));
    }
    auto endpoint = index.engine().ensure_loaded("tiny-bge");
    if (!endpoint) return skip(endpoint.error().message());
    auto raw_start = Clock::now();
    if (auto sent = post_all(*endpoint, per_document); !sent)
        return skip(sent.error().full_message());
    const double raw_doc_s = seconds_since(raw_start);
    raw_start = Clock::now();
    if (auto sent = post_all(*endpoint, batches); !sent) return skip(sent.error().full_message());
    const double raw_batch_s = seconds_since(raw_start);

    const double chunks = static_cast<double>(texts->size());
    const double e2e = chunks / e2e_s, raw_doc = chunks / raw_doc_s,
                 raw_batch = chunks / raw_batch_s;
    std::printf(
        "indexing_throughput: %d documents, %.0f chunks (%lld stored): end to end %.1f chunks/s "
        "(%.2f s); raw /v1/embeddings one request per document %.1f chunks/s (%.2f s), batches "
        "of 32 %.1f chunks/s (%.2f s); ratio end-to-end/raw-per-document %.2f, "
        "end-to-end/raw-batched %.2f\n",
        n, chunks, static_cast<long long>(embedded.value_or(-1)), e2e, e2e_s, raw_doc, raw_doc_s,
        raw_batch, raw_batch_s, e2e / raw_doc, e2e / raw_batch);
    return 0;
}

}  // namespace

int main() { return run(); }
