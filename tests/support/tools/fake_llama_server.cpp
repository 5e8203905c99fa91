// A stand-in for llama-server that does on demand what a real one cannot be made to do: print
// a given loader message and crash, stay unhealthy, hang its health probe, refuse the key, or
// die in the middle of a request. Otherwise it answers like the real server on the endpoints
// the engine uses: /health without a key, /props, chat completions and embeddings with
// "Authorization: Bearer $LLAMA_API_KEY".
//
//   --host H --port P      where to listen (the engine adds these)
//   -c N                   the context /props reports (default 4096)
//   --say TEXT             a line on standard error before anything else (repeatable)
//   --say-stdout TEXT      the same on standard output
//   --say-lines N          "line 1" to "line N" on standard error
//   --say-bytes N          N bytes "x" on standard error without a line break
//   --exit CODE            then exit with CODE instead of serving
//   --signal N             then end by signal N instead of serving
//   --health STATUS        /health always answers STATUS
//   --healthy-after N      the first N probes of /health answer 503
//   --hang-health          /health never answers (until the process ends)
//   --hang-props FILE      /props creates FILE, then never answers (until the process ends)
//   --key-mismatch         compare the bearer key with another key than ours
//   --die-mid-request      a chat completion sends its headers and half a body, then exits
//   --life SECONDS         exit by itself after this long (default 300): a bound for leaks
//   --script DIR           chat completion N (from 0) writes its body to DIR/request-N.json and
//                          its Authorization header to DIR/auth-N.txt, then answers the text of
//                          DIR/reply-N (when present) with the status in DIR/status-N (default
//                          200), after the milliseconds in DIR/delay-N (default none) and for
//                          as long as DIR/hold-N exists (at most --life); tokenize
//                          call N likewise with DIR/tokenize-request-N.json, tokenize-auth-N.txt,
//                          tokenize-reply-N, tokenize-status-N and tokenize-delay-N;
//                          GET /script-time answers the microseconds its chat completions
//                          spent in that scripted work so far, for a benchmark to take out
//   --echo FILE            without a script, a chat completion appends "PID BYTES" (its
//                          user message's byte count) as one line to FILE and answers ["len:N"]
//                          with it, after the milliseconds of --echo-delay-ms (default none)
// /tokenize without a script (or without a reply file) counts one token per 4 bytes of
// "content", rounded up.
// Any other argument (the engine's -m, --jinja and so on) is taken and ignored; a flag's
// value is skipped with it when it does not start with "-".

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <httplib.h>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    long n_ctx = 4096;
    std::vector<std::pair<FILE*, std::string>> say;
    long say_lines = 0;
    long say_bytes = 0;
    int exit_code = -1;
    int end_signal = 0;
    int health_status = 200;
    long healthy_after = 0;
    bool hang_health = false;
    std::string hang_props;
    bool key_mismatch = false;
    bool die_mid_request = false;
    long life_seconds = 300;
    std::string script;
    std::string echo;
    long echo_delay_ms = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            o.port = std::atoi(value().c_str());
        } else if (a == "-c") {
            o.n_ctx = std::atol(value().c_str());
        } else if (a == "--say") {
            o.say.emplace_back(stderr, value());
        } else if (a == "--say-stdout") {
            o.say.emplace_back(stdout, value());
        } else if (a == "--say-lines") {
            o.say_lines = std::atol(value().c_str());
        } else if (a == "--say-bytes") {
            o.say_bytes = std::atol(value().c_str());
        } else if (a == "--exit") {
            o.exit_code = std::atoi(value().c_str());
        } else if (a == "--signal") {
            o.end_signal = std::atoi(value().c_str());
        } else if (a == "--health") {
            o.health_status = std::atoi(value().c_str());
        } else if (a == "--healthy-after") {
            o.healthy_after = std::atol(value().c_str());
        } else if (a == "--hang-health") {
            o.hang_health = true;
        } else if (a == "--hang-props") {
            o.hang_props = value();
        } else if (a == "--key-mismatch") {
            o.key_mismatch = true;
        } else if (a == "--die-mid-request") {
            o.die_mid_request = true;
        } else if (a == "--script") {
            o.script = value();
        } else if (a == "--echo") {
            o.echo = value();
        } else if (a == "--echo-delay-ms") {
            o.echo_delay_ms = std::atol(value().c_str());
        } else if (a == "--life") {
            o.life_seconds = std::atol(value().c_str());
        } else if (a.rfind("-", 0) == 0 && i + 1 < argc && argv[i + 1][0] != '-') {
            ++i;  // an engine flag with its value
        }
    }
    return o;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const char* kUnauthorized =
    R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})";

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const auto& [stream, text] : o.say) std::fprintf(stream, "%s\n", text.c_str());
    for (long i = 1; i <= o.say_lines; ++i) std::fprintf(stderr, "line %ld\n", i);
    for (long i = 0; i < o.say_bytes; ++i) std::fputc('x', stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    if (o.end_signal) {
        signal(o.end_signal, SIG_DFL);
        raise(o.end_signal);
    }
    if (o.exit_code >= 0) return o.exit_code;

    const char* env_key = std::getenv("LLAMA_API_KEY");
    const std::string key = env_key ? env_key : "";
    const std::string expected = "Bearer " + (o.key_mismatch ? key + "-other" : key);
    auto authorized = [&](const httplib::Request& req, httplib::Response& res) {
        if (!key.empty() && req.get_header_value("Authorization") == expected) return true;
        res.status = 401;
        res.set_content(kUnauthorized, "application/json");
        return false;
    };

    std::atomic<long> probes{0};
    std::atomic<long> scripted{0};
    std::atomic<long> scripted_us{0};
    std::atomic<long> tokenized{0};
    httplib::Server server;
    // As the real server does: on a kept connection, an answer written in two pieces must not
    // wait for the client's delayed acknowledgement of the first.
    server.set_tcp_nodelay(true);
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        if (o.hang_health) {
            std::this_thread::sleep_for(std::chrono::seconds(o.life_seconds));
        }
        const bool loading = probes.fetch_add(1) < o.healthy_after;
        res.status = loading ? 503 : o.health_status;
        res.set_content(res.status == 200 ? R"({"status":"ok"})"
                                          : R"({"error":{"code":503,"message":"Loading model"}})",
                        "application/json");
    });
    server.Get("/props", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        if (!o.hang_props.empty()) {
            if (FILE* f = std::fopen(o.hang_props.c_str(), "w")) std::fclose(f);
            std::this_thread::sleep_for(std::chrono::seconds(o.life_seconds));
        }
        res.set_content(
            "{\"default_generation_settings\":{\"n_ctx\":" + std::to_string(o.n_ctx) + "}}",
            "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        if (!o.script.empty()) {
            const auto started = std::chrono::steady_clock::now();
            const std::string n = std::to_string(scripted.fetch_add(1));
            write_text(o.script + "/request-" + n + ".json", req.body);
            write_text(o.script + "/auth-" + n + ".txt", req.get_header_value("Authorization"));
            const std::string delay = read_text(o.script + "/delay-" + n);
            if (!delay.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay.c_str())));
            // Held until the test lets it go: the test orders the run by its own steps.
            const auto held_until =
                std::chrono::steady_clock::now() + std::chrono::seconds(o.life_seconds);
            while (std::ifstream(o.script + "/hold-" + n) &&
                   std::chrono::steady_clock::now() < held_until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string status = read_text(o.script + "/status-" + n);
            res.status = status.empty() ? 200 : std::atoi(status.c_str());
            res.set_content(read_text(o.script + "/reply-" + n), "application/json");
            scripted_us += std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
            return;
        }
        if (o.die_mid_request) {
            res.set_chunked_content_provider("application/json",
                                             [](size_t, httplib::DataSink& sink) {
                                                 sink.write("{\"choices\":[{\"mess", 18);
                                                 std::fprintf(stderr, "dying mid-request\n");
                                                 std::fflush(stderr);
                                                 _exit(9);
                                                 return true;
                                             });
            return;
        }
        if (!o.echo.empty()) {
            std::size_t bytes = 0;
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
                !body["messages"].empty() && body["messages"].back().contains("content") &&
                body["messages"].back()["content"].is_string())
                bytes = body["messages"].back()["content"].get<std::string>().size();
            if (o.echo_delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(o.echo_delay_ms));
            {
                std::ofstream log(o.echo, std::ios::binary | std::ios::app);
                log << ::getpid() << " " << bytes << "\n";
            }
            const std::string content = "[\"len:" + std::to_string(bytes) + "\"]";
            res.set_content(
                nlohmann::json{{"object", "chat.completion"},
                               {"choices",
                                {{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                  {"finish_reason", "stop"}}}}}
                    .dump(),
                "application/json");
            return;
        }
        res.set_content(
            R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"fake"},"finish_reason":"stop"}]})",
            "application/json");
    });
    server.Get("/script-time", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        res.set_content(std::to_string(scripted_us.load()), "text/plain");
    });
    server.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        std::string reply;
        if (!o.script.empty()) {
            const std::string n = std::to_string(tokenized.fetch_add(1));
            write_text(o.script + "/tokenize-request-" + n + ".json", req.body);
            write_text(o.script + "/tokenize-auth-" + n + ".txt",
                       req.get_header_value("Authorization"));
            const std::string delay = read_text(o.script + "/tokenize-delay-" + n);
            if (!delay.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay.c_str())));
            const std::string status = read_text(o.script + "/tokenize-status-" + n);
            res.status = status.empty() ? 200 : std::atoi(status.c_str());
            reply = read_text(o.script + "/tokenize-reply-" + n);
        }
        if (reply.empty()) {
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::size_t bytes = 0;
            if (body.is_object() && body["content"].is_string())
                bytes = body["content"].get<std::string>().size();
            nlohmann::json tokens = nlohmann::json::array();
            for (std::size_t i = 0; i < (bytes + 3) / 4; ++i) tokens.push_back(i);
            reply = nlohmann::json{{"tokens", tokens}}.dump();
        }
        res.set_content(reply, "application/json");
    });
    server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        res.set_content(R"({"object":"list","data":[{"index":0,"embedding":[0.5,-0.5]}]})",
                        "application/json");
    });

    std::thread([life = o.life_seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(life));
        std::fprintf(stderr, "fake-llama-server: lived its %ld seconds\n", life);
        _exit(3);
    }).detach();
    std::fprintf(stderr, "fake-llama-server: listening on %s:%d\n", o.host.c_str(), o.port);
    if (!server.listen(o.host.c_str(), o.port)) {
        std::fprintf(stderr, "fake-llama-server: couldn't bind to %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }
    return 0;
}
