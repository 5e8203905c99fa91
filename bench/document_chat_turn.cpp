// A document chat turn of 20 iterations (19 tool passes of `search_document`, then the
// answer) through `chat_document_with_tools` against the fake inference server, beside a bare
// HTTP client sending the 20 request bodies that turn recorded to the same server, once with a
// connection per request and once over a kept connection, as the turn's own client does. The
// server counts the time its scripted replay takes (writing each body down, reading each
// reply); the turn's time less its replay is what the turn itself costs, and its ratio to the
// kept bare replay is the goal's measure. The plain ratio of the two totals is printed too.
// Rounds alternate; medians are printed. The goal's ratio is taken within each round, the turn
// beside the bare replay that follows it, and its median printed: a shared host's speed drifts
// between rounds, and a ratio of two medians would mix rounds of different speeds.
// TAVVEL_BENCH_ROUNDS sets the rounds (default 21).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "database/indexing_switch.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "net/http_client.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/fake_engine.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
using tavvel_lib::Json;
using Clock = std::chrono::steady_clock;

constexpr int kIterations = 20;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_document_chat_turn: %s\n", what.c_str());
    std::exit(1);
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + path.string());
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tool_reply(int n) {
    const Json call{{"id", "call_" + std::to_string(n)},
                    {"type", "function"},
                    {"function", Json{{"name", "search_document"},
                                      {"arguments", Json{{"query", "penalty"}}.dump()}}}};
    return Json{
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", Json{{"role", "assistant"},
                                                       {"content", ""},
                                                       {"tool_calls", Json::array({call})}}},
                                      {"finish_reason", "tool_calls"}}})},
        {"usage", Json{{"prompt_tokens", 900}, {"completion_tokens", 20}}}}
        .dump();
}

std::string text_reply() {
    return Json{{"choices", Json::array({Json{{"index", 0},
                                              {"message", Json{{"role", "assistant"},
                                                               {"content", "The penalty is 5%."}}},
                                              {"finish_reason", "stop"}}})},
                {"usage", Json{{"prompt_tokens", 900}, {"completion_tokens", 8}}}}
        .dump();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    tavvel_lib::log::set_quiet(true);
    const int rounds = std::max(1, std::atoi(std::getenv("TAVVEL_BENCH_ROUNDS") ?: "21"));
    tavvel_test::TempDir tmp("tavvel-bench-chat-turn");
    const fs::path script = tmp.path() / "script";
    fs::create_directories(script);
    // 20 replies for each turn (the rounds' and a warm-up) and each of the three bare replays
    // of a round; a bare request gets the reply its turn's request got.
    const int replays = rounds + 1 + 3 * rounds;
    for (int t = 0; t < replays; ++t) {
        for (int i = 0; i < kIterations; ++i) {
            const int n = t * kIterations + i;
            write(script / ("reply-" + std::to_string(n)),
                  i + 1 < kIterations ? tool_reply(n) : text_reply());
        }
    }

    tavvel_lib::shell::HeadlessApp headless(tavvel_lib::shell::Folders::under(tmp.path() / "app"),
                                            tavvel_test::program_dispatch());
    auto& app = headless.app();
    const fs::path data = app.folders().app_data;
    fs::create_directories(data);
    auto config = std::make_shared<tavvel_lib::filesystem::TavvelConfig>(tmp.path() / "data");
    if (!config->ensure_app_data()) die("no data folder");
    const fs::path ws = fs::canonical(tmp.path()) / "ws";
    fs::create_directories(ws);
    std::string document = "# Contract\n\n";
    for (int i = 0; i < 300; ++i)
        document += "Clause " + std::to_string(i) + ": a penalty of 5% applies to late delivery.\n";
    write(ws / "contract.md", document);
    auto db = tavvel_lib::database::Database::open(data / "tavvel.db");
    if (!db) die(db.error().message());
    (void)tavvel_lib::database::indexing_switch::write(**db, false);
    auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
    record.context_length = 32768;
    tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);
    auto chat =
        std::make_shared<ls::ChatEngineHandle>(app, tavvel_test::fake_chat_engine_options(script));
    auto tavvels =
        tavvel_lib::tavvels::registry::TavvelRegistry::with_playbook_availability(*config, true);
    auto prompts = tavvel_lib::prompts::PromptRegistry::create(tmp.path() / "prompts.yaml");
    if (!tavvels || !prompts) die("no registries");
    app.manage<tavvel_lib::filesystem::TavvelConfig>(config);
    app.manage<tavvel_lib::filesystem::write_guard::WriteGuard>(
        std::make_shared<tavvel_lib::filesystem::write_guard::WriteGuard>());
    app.manage<ls::ChatEngineHandle>(chat);
    app.manage<tavvel_lib::database::Database>(*db);
    app.manage<tavvel_lib::tavvels::registry::TavvelRegistry>(*tavvels);
    app.manage<tavvel_lib::prompts::PromptRegistry>(*prompts);
    app.manage_new<tavvel_lib::cancellation::CancelRegistry>();
    if (!chat->load_model("tiny")) die("the fake server did not start");

    const Json args{{"provider", "Local"},
                    {"documentId", "doc_bench"},
                    {"message", "Check every penalty."},
                    {"documentContent", document},
                    {"documentTitle", "Contract"},
                    {"filePath", (ws / "contract.md").string()}};
    int served = 0;
    const auto turn = [&] {
        const auto r =
            headless.invoke("chat_document_with_tools", args, {}, std::chrono::seconds(120));
        if (!r.ok || r.value["status"] != "complete") die("the turn failed: " + r.value.dump());
        served += kIterations;
    };
    turn();  // warm-up: the server's first answers and the prompt registry's first reads

    const auto endpoint = chat->endpoint();
    if (!endpoint) die("no endpoint");
    httplib::Client fresh(endpoint->base_url);
    fresh.set_read_timeout(std::chrono::seconds(60));
    httplib::Client kept(endpoint->base_url);
    kept.set_read_timeout(std::chrono::seconds(60));
    kept.set_keep_alive(true);
    kept.set_tcp_nodelay(true);  // as libcurl, the turn's client, does by default
    const httplib::Headers headers{{"Authorization", "Bearer " + endpoint->key}};
    // The bodies of the warm-up turn, as the server received them.
    std::vector<std::string> bodies;
    for (int i = 0; i < kIterations; ++i)
        bodies.push_back(slurp(script / ("request-" + std::to_string(i) + ".json")));

    // The turn's own HTTP client, set up as the local provider sets it up.
    tavvel_lib::net::ClientOptions ours_options;
    ours_options.accept_compressed = false;
    ours_options.kept_connections = 2;
    const tavvel_lib::net::Client ours(ours_options);
    const auto replay_ours = [&] {
        for (const auto& body : bodies) {
            auto request =
                tavvel_lib::net::Request::post(endpoint->base_url + "/v1/chat/completions")
                    .sensitive_header("Authorization", "Bearer " + endpoint->key);
            request.json_body(body);
            auto res = ours.send(request);
            if (!res || res->status != 200) die("the request through the turn's client failed");
        }
        served += kIterations;
    };
    const auto replay = [&](httplib::Client& client) {
        for (const auto& body : bodies) {
            auto res = client.Post("/v1/chat/completions", headers, body, "application/json");
            if (!res || res->status != 200) die("the bare request failed");
        }
        served += kIterations;
    };
    // The server's replay time so far, in milliseconds, asked on a connection of its own.
    httplib::Client probe(endpoint->base_url);
    const auto replay_so_far = [&] {
        auto res = probe.Get("/script-time", headers);
        if (!res || res->status != 200) die("the server did not tell its replay time");
        return std::atof(res->body.c_str()) / 1000.0;
    };
    const auto timed = [&](std::vector<double>& into, std::vector<double>& replayed,
                           const auto& run) {
        const double before = replay_so_far();
        const auto start = Clock::now();
        run();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        replayed.push_back(replay_so_far() - before);
    };
    std::vector<double> turn_ms, turn_replay_ms, fresh_ms, fresh_replay_ms, kept_ms, kept_replay_ms,
        turn_own_ms, ours_ms, ours_replay_ms, own_to_kept;
    for (int r = 0; r < rounds; ++r) {
        timed(turn_ms, turn_replay_ms, turn);
        turn_own_ms.push_back(turn_ms.back() - turn_replay_ms.back());
        timed(kept_ms, kept_replay_ms, [&] { replay(kept); });
        if (kept_ms.back() > 0) own_to_kept.push_back(turn_own_ms.back() / kept_ms.back());
        timed(fresh_ms, fresh_replay_ms, [&] { replay(fresh); });
        timed(ours_ms, ours_replay_ms, replay_ours);
    }
    chat->shutdown();
    const double t = median(turn_ms), own = median(turn_own_ms), f = median(fresh_ms),
                 k = median(kept_ms);
    std::printf(
        "document chat turn of %d iterations (median of %d rounds): chat_document_with_tools "
        "%.2f ms, of which the server's replay %.2f ms, the turn itself %.2f ms; bare HTTP "
        "replay of its %d requests over a kept connection %.2f ms (its replay %.2f ms): the "
        "turn itself to the bare replay %.2f (median of the rounds' ratios; goal at most 1.5; "
        "the ratio of the two medians %.2f), the whole turn to it %.2f; with a connection per "
        "request %.2f ms, whole turn to it %.2f\n",
        kIterations, rounds, t, median(turn_replay_ms), own, kIterations, k, median(kept_replay_ms),
        median(own_to_kept), k > 0 ? own / k : 0, k > 0 ? t / k : 0, f, f > 0 ? t / f : 0);
    std::printf(
        "the same %d requests through the turn's own HTTP client over a kept connection: %.2f ms "
        "(its replay %.2f ms)\n",
        kIterations, median(ours_ms), median(ours_replay_ms));
    return 0;
}
