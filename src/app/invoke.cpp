// tavvel-invoke --data-dir DIR COMMAND [JSON-ARGS]
// Starts the headless application with its folders under DIR, runs the setup sequence,
// invokes one command and prints its answer (JSON on standard output, exit 0) or its
// error text (standard error, exit 1). Usage errors exit 2. The setup takes the data
// folder's instance lock like any start, so while Tavvel runs on DIR the tool refuses
// (exit 1) rather than migrate or write under the running instance.

#include <cstdio>
#include <iostream>
#include <string>

#include "commands/registry.hpp"
#include "database/vec_extension.hpp"
#include "lib/dispatch.hpp"
#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {
int usage() {
    std::cerr << "usage: tavvel-invoke --data-dir DIR COMMAND [JSON-ARGS]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string data_dir, command, args = "{}";
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (a.rfind("--data-dir=", 0) == 0) {
            data_dir = a.substr(11);
        } else {
            break;
        }
    }
    if (data_dir.empty() || i >= argc) return usage();
    command = argv[i++];
    if (i < argc) args = argv[i++];
    if (i < argc) return usage();

    auto payload = util::json::parse_strict(args);
    if (!payload) {
        std::cerr << "The arguments are not valid JSON: " << payload.error().message() << "\n";
        return 2;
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
    auto response = headless.invoke(command, *payload);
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
