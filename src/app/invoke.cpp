// tavvel-invoke --data-dir DIR [--body-file FILE] [--header NAME:VALUE]... COMMAND [JSON-ARGS]
// Starts the headless application with its folders under DIR, runs the setup sequence,
// invokes one command and prints its answer (JSON on standard output, exit 0) or its
// error text (standard error, exit 1). Usage errors exit 2. The setup takes the data
// folder's instance lock like any start, so while Tavvel runs on DIR the tool refuses
// (exit 1) rather than migrate or write under the running instance.
// --body-file sends the file's bytes as the payload instead of JSON (the page's binary
// channel); --header adds a request header, its name lower-cased as the window passes it on.
// A command that answers raw bytes has them written to standard output as they are.
// JSON-ARGS "-" reads the arguments from standard input (a long document does not fit in
// one argument), up to the largest document the program reads.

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

// Largest body file sent: the largest document the program reads.
constexpr std::size_t kMaxBodyFileBytes = util::kMaxDocumentBytes;

int usage() {
    std::cerr << "usage: tavvel-invoke --data-dir DIR [--body-file FILE] "
                 "[--header NAME:VALUE]... COMMAND [JSON-ARGS]\n";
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

// Standard input to its end, refused past `limit` bytes.
Result<std::string> read_stdin(std::size_t limit) {
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        out.append(buf, n);
        if (out.size() > limit)
            return fail("Larger than the " + std::to_string(limit >> 20) + " MiB limit.");
        if (n < sizeof buf) break;
    }
    if (std::ferror(stdin)) return fail("Standard input could not be read.");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir, command, args = "{}", body_file;
    shell::Headers headers;
    int i = 1;
    for (; i < argc; ++i) {
        if (auto v = option("--data-dir", argc, argv, i)) {
            data_dir = *v;
        } else if (auto f = option("--body-file", argc, argv, i)) {
            body_file = *f;
            if (body_file.empty()) return usage();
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
    } else {
        if (args == "-") {
            auto read = read_stdin(kMaxBodyFileBytes);
            if (!read) {
                std::cerr << "The arguments could not be read: " << read.error().message() << "\n";
                return 2;
            }
            args = std::move(*read);
        }
        auto parsed = util::json::parse_strict(args);
        if (!parsed) {
            std::cerr << "The arguments are not valid JSON: " << parsed.error().message() << "\n";
            return 2;
        }
        payload = std::move(*parsed);
    }

    log::set_quiet(std::getenv("TAVVEL_INVOKE_LOG") == nullptr);
    if (auto st = database::register_vec_extension(); !st) log::warn("{}", st.error().message());

    std::error_code ec;
    auto root = std::filesystem::absolute(data_dir, ec);
    static const CommandTable table = commands::build_table();
    shell::HeadlessApp headless(
        shell::Folders::under(root),
        [](std::shared_ptr<shell::Invocation> inv) { handle_invocation(table, std::move(inv)); });
    if (auto st = setup(headless.app()); !st) {
        std::cerr << "Failed to setup app: error encountered during setup hook: "
                  << st.error().message() << "\n";
        return 1;
    }
    auto response = headless.invoke(command, payload, headers);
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
