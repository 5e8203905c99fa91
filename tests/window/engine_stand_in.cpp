/*
 * Lays out a folder where the real program runs beside a shell script that takes the inference
 * server's place, then steers that server through numbered files in a script folder. The
 * constructor must succeed first, and failures to place or find the program are kept in error_ for
 * ok() to report. After that the methods hold no state of their own: a completion number becomes a
 * file name, so completion 0 uses reply-0, delay-0, hold-0, status-0 and request-0.json.
 */
#include "window/engine_stand_in.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "support/installed_models.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_window_test {

namespace fs = std::filesystem;
using tavvel_lib::Json;

namespace {

// The program and what it loads from its own folder.
constexpr const char* kCompanions[] = {"tavvel", "vec0.so"};

// Returns an empty string on success, otherwise the message. A hard link shares its content with
// the build's file, so writing into the placed file would change the build too.
std::string link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return "";
    // Reuses ec, which a successful copy clears, so the failed link is not reported.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? "cannot place " + from.string() + ": " + ec.message() : "";
}

void write_reply(const fs::path& script, int n, const Json& message, const char* finish) {
    tavvel_test::write_file(
        script / ("reply-" + std::to_string(n)),
        Json{{"choices",
              Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
             {"usage", Json{{"prompt_tokens", 50}, {"completion_tokens", 10}}}}
            .dump());
}

}  // namespace

EngineStandIn::EngineStandIn(const fs::path& dir) {
    const fs::path bin = fs::path(TAVVEL_BIN_DIR);
    const fs::path folder = dir / "bin";
    script_ = dir / "script";
    fs::create_directories(folder);
    fs::create_directories(script_);
    for (const char* name : kCompanions) {
        // A missing companion is skipped here; only the program itself is required, by the last
        // check below.
        if (!fs::exists(bin / name)) continue;
        if (auto e = link_or_copy(bin / name, folder / name); !e.empty()) error_ = e;
    }
    binary_ = folder / "tavvel";
    const fs::path server = folder / "llama-server";
    // exec makes the server take over the shell's process, so a signal to the started process
    // reaches it. "$@" passes on the program's own arguments.
    tavvel_test::write_file(server, "#!/bin/sh\nexec '" + (bin / "fake-llama-server").string() +
                                        "' --script '" + script_.string() + "' \"$@\"\n");
    if (::chmod(server.c_str(), 0755) != 0) error_ = "cannot make the server script executable";
    if (!fs::exists(binary_)) error_ = "the program is not built: " + (bin / "tavvel").string();
}

void EngineStandIn::reply_text(int n, const std::string& text) const {
    write_reply(script_, n, Json{{"role", "assistant"}, {"content", text}}, "stop");
}

void EngineStandIn::reply_tool(int n, const std::string& tool, const Json& arguments) const {
    // The arguments travel as a string holding JSON, not as a nested object, hence the dump().
    const Json call{{"id", "call_" + std::to_string(n)},
                    {"type", "function"},
                    {"function", Json{{"name", tool}, {"arguments", arguments.dump()}}}};
    write_reply(script_, n,
                Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}},
                "tool_calls");
}

void EngineStandIn::delay(int n, int ms) const {
    tavvel_test::write_file(script_ / ("delay-" + std::to_string(n)), std::to_string(ms));
}

// The file is empty because its presence is the signal.
void EngineStandIn::hold(int n) const {
    tavvel_test::write_file(script_ / ("hold-" + std::to_string(n)), "");
}

void EngineStandIn::release(int n) const {
    std::error_code ec;
    fs::remove(script_ / ("hold-" + std::to_string(n)), ec);
}

// Also writes reply-n, replacing a reply set earlier for the same completion.
void EngineStandIn::status(int n, int code) const {
    tavvel_test::write_file(script_ / ("status-" + std::to_string(n)), std::to_string(code));
    tavvel_test::write_file(
        script_ / ("reply-" + std::to_string(n)),
        "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"the model failed\"}}");
}

Json EngineStandIn::request(int n) const {
    std::ifstream in(script_ / ("request-" + std::to_string(n) + ".json"), std::ios::binary);
    if (!in) return nullptr;
    std::stringstream s;
    s << in.rdbuf();
    // With exceptions off, a partly written body parses as discarded and gives null, so a test can
    // poll.
    auto parsed = Json::parse(s.str(), nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

void install_chat_model(const fs::path& data) {
    auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
    record.context_length = 8192;
    tavvel_test::install_model(data / "models", record, "not a header", 1 << 20);
}

}  // namespace tavvel_window_test
