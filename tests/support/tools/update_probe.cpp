// Runs the updater's steps against the feed and key it is given, with the real net client
// and http admitted on loopback: one JSON line per progress event ({"event": …}), per step
// ({"op", "ok", "value"}) and for the restart an install asks for ({"restart": true}).
//
//   update-probe --key <base64> --current <version> --feed <url> [--feed <url>] …
//                [--install-dir <folder>] [--max-bytes <n>] <step> [<step>] …

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/updater.hpp"
#include "util/log.hpp"

using tavvel_lib::Json;

namespace {

void print(const Json& line) {
    std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    tavvel_lib::updater::UpdaterConfig config;
    config.loopback_http = true;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--key" && has_value) {
            config.key = argv[++i];
        } else if (a == "--current" && has_value) {
            config.current_version = argv[++i];
        } else if (a == "--feed" && has_value) {
            config.endpoints.emplace_back(argv[++i]);
        } else if (a == "--install-dir" && has_value) {
            config.install_folder = argv[++i];
        } else if (a == "--max-bytes" && has_value) {
            config.max_package_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else {
            steps.push_back(a);
        }
    }
    if (steps.empty() || config.current_version.empty()) {
        std::fprintf(stderr,
                     "usage: update-probe --key <base64> --current <version> --feed <url>... "
                     "[--install-dir <folder>] [--max-bytes <n>] <step>...\n");
        return 2;
    }
    tavvel_lib::log::set_quiet(true);
    tavvel_lib::updater::Updater updater(config, [](const Json& event) {
        print(Json{{"event", event}});
    });
    for (const auto& step : steps) {
        auto answer = updater.run(step);
        print(answer ? Json{{"op", step}, {"ok", true}, {"value", *answer}}
                     : Json{{"op", step}, {"ok", false}, {"value", answer.error().message()}});
        if (updater.take_restart()) print(Json{{"restart", true}});
    }
    return 0;
}
