// tavvel-invoke --data-dir DIR [--events] [--body-file FILE] [--header NAME:VALUE]...
//               [--out FILE] COMMAND [JSON-ARGS | -]
// Starts the headless application with its folders under DIR, runs the setup sequence (a
// one-shot start: no watchers, no background indexing or tidying), invokes one command and prints
// its answer (JSON on standard output, exit 0) or its error text (standard error, exit 1). Usage
// errors exit 2. The setup takes the data folder's instance lock like any start, so while Tavvel
// runs on DIR the tool refuses (exit 1) rather than migrate or write under the running instance.
// --body-file sends the file's bytes as the payload instead of JSON (the page's binary
// channel); --header adds a request header, its name lower-cased as the window passes it on.
// A command that answers raw bytes has them written to standard output as they are, or with
// --out to FILE (created or truncated; standard output then stays empty).
// --events prints each event the command emits, as it is emitted, as one JSON line
// {"event": name, "payload": value} on standard error.
// JSON-ARGS "-" reads the arguments from standard input, for texts too long for a command line.
// The answer is awaited as long as the command's own bounds may take, plus a margin
// (answer_wait), so a command's own time-out sentence or a slow model's reply is what prints.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "commands/registry.hpp"
#include "database/vec_extension.hpp"
#include "lib/dispatch.hpp"
#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/file_read.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

// Largest body file sent: the largest raw-bytes payload any command takes.
constexpr std::size_t kMaxBodyFileBytes = shell::kMaxBytesPayload;
// Largest JSON read from standard input: room for a filled document's largest source and
// values.
constexpr std::size_t kMaxStdinArgsBytes = std::size_t{256} << 20;

// Standard input whole, or nothing when it holds more than `limit` bytes or cannot be read.
std::optional<std::string> read_stdin(std::size_t limit) {
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        if (n > 0) {
            if (out.size() + n > limit) return std::nullopt;
            out.append(buf, n);
        }
        if (n < sizeof buf) return std::ferror(stdin) ? std::nullopt : std::optional(out);
    }
}

// The one-shot start a command needs. A command that may start an inference server (a model,
// an embedding, a chat, a tavvel, a playbook run or an import's classification) has the
// servers a crashed run left behind reaped first; every other command starts without it.
// No one-shot command needs the watchers, the indexing start or the start-up tidying, which
// only pay off over a long run.
// The plain line search sits with the index commands but reads only files: reaping
// would scan every process of the machine for nothing.
StartKind start_kind_for(const CommandTable& table, const std::string& command) {
    const CommandEntry* entry = table.find(command);
    if (!entry || command == "search_workspace_files") return StartKind::OneShot;
    switch (entry->subsystem) {
        case Subsystem::Index:
        case Subsystem::Engine:
        case Subsystem::Providers:
        case Subsystem::Tavvels:
        case Subsystem::Execution:
        case Subsystem::Chat:
        case Subsystem::Tools:
        case Subsystem::Playbooks:
        case Subsystem::Import:
            return StartKind::OneShotWithEngines;
        default:
            return StartKind::OneShot;
    }
}

int usage() {
    std::cerr << "usage: tavvel-invoke --data-dir DIR [--events] [--body-file FILE] "
                 "[--header NAME:VALUE]... [--out FILE] COMMAND [JSON-ARGS | -]\n";
    return 2;
}

// "NAME:VALUE" with a non-empty name; the value is kept byte for byte.
bool add_header(const std::string& text, shell::Headers& headers) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = text.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers[name] = text.substr(colon + 1);
    return true;
}

// The value of "--name VALUE" or "--name=VALUE" at argv[i] (i moves past it), or nothing.
std::optional<std::string> option(const std::string& name, int argc, char** argv, int& i) {
    const std::string a = argv[i];
    if (a == name && i + 1 < argc) return std::string(argv[++i]);
    if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir, command, args = "{}", body_file, out_file;
    shell::Headers headers;
    bool events = false;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::string(argv[i]) == "--events") {
            events = true;
        } else if (auto v = option("--data-dir", argc, argv, i)) {
            data_dir = *v;
        } else if (auto f = option("--body-file", argc, argv, i)) {
            body_file = *f;
            if (body_file.empty()) return usage();
        } else if (auto o = option("--out", argc, argv, i)) {
            out_file = *o;
            if (out_file.empty()) return usage();
        } else if (auto h = option("--header", argc, argv, i)) {
            if (!add_header(*h, headers)) return usage();
        } else {
            break;
        }
    }
    if (data_dir.empty() || i >= argc) return usage();
    command = argv[i++];
    // The body is either the file's bytes or the JSON arguments, never both.
    const bool has_args = i < argc;
    if (has_args) args = argv[i++];
    if (i < argc || (has_args && !body_file.empty())) return usage();

    shell::Payload payload;
    if (!body_file.empty()) {
        auto bytes = util::read_regular_file(body_file, kMaxBodyFileBytes);
        if (!bytes) {
            std::cerr << "The body file could not be read: " << bytes.error().message() << "\n";
            return 2;
        }
        payload = shell::Bytes(bytes->begin(), bytes->end());
        std::string().swap(*bytes);
    } else {
        if (args == "-") {
            auto read = read_stdin(kMaxStdinArgsBytes);
            if (!read) {
                std::cerr << "The arguments on standard input could not be read or are larger than "
                          << (kMaxStdinArgsBytes >> 20) << " MiB.\n";
                return 2;
            }
            args = std::move(*read);
        }
        auto parsed = util::json::parse_strict(args);
        std::string().swap(args);
        if (!parsed) {
            std::cerr << "The arguments are not valid JSON: " << parsed.error().message();
            // Bytes written out as numbers are the common way past the bound.
            if (parsed.error().is(ErrorKind::TooLarge))
                std::cerr << "; send large contents as raw bytes with --body-file";
            std::cerr << "\n";
            return 2;
        }
        payload = std::move(*parsed);
    }

    log::set_quiet(std::getenv("TAVVEL_INVOKE_LOG") == nullptr);
    if (auto st = database::register_vec_extension(); !st) log::warn("{}", st.error().message());

    std::error_code ec;
    auto root = std::filesystem::absolute(data_dir, ec);
    static const CommandTable table = commands::build_table();
    shell::HeadlessApp headless(shell::Folders::under(root),
                                [](std::shared_ptr<shell::Invocation> inv) {
                                    auto services = inv->app().try_state<Services>();
                                    handle_invocation(table, std::move(services), std::move(inv));
                                });
    if (events) {
        headless.events().set_listener([](const std::string& name, const Json& payload) {
            Json line = Json::object();
            line["event"] = name;
            line["payload"] = payload;
            // Flushed at once: a watcher may stop the program right after any line.
            std::cerr << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
        });
    }
    if (auto st = setup(headless.app(), start_kind_for(table, command)); !st) {
        std::cerr << "Failed to setup app: error encountered during setup hook: "
                  << st.error().message() << "\n";
        return 1;
    }
    // As long as the command's own bounds may take, so their answer is the one printed.
    auto response =
        headless.invoke(command, std::move(payload), headers, answer_wait(table, command));
    if (response.ok && response.raw && !out_file.empty()) {
        const auto& raw = *response.raw;
        std::FILE* f = std::fopen(out_file.c_str(), "wb");
        if (!f) {
            std::cerr << "The answer could not be written to " << out_file << ".\n";
            return 1;
        }
        const bool written = std::fwrite(raw.data(), 1, raw.size(), f) == raw.size();
        if (std::fclose(f) != 0 || !written) {
            std::cerr << "The answer could not be written to " << out_file << ".\n";
            return 1;
        }
        return 0;
    }
    if (response.ok && response.raw) {
        const auto& raw = *response.raw;
        std::cout.write(reinterpret_cast<const char*>(raw.data()),
                        static_cast<std::streamsize>(raw.size()));
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    if (response.ok) {
        std::cout << response.value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::cerr << (response.value.is_string()
                      ? response.value.get<std::string>()
                      : response.value.dump(-1, ' ', false, Json::error_handler_t::replace))
              << "\n";
    return 1;
}
