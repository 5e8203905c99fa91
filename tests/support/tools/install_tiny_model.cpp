// Installs the tests' tiny chat model into a data folder, so `tavvel-invoke --data-dir DIR`
// (or the application) can run a real llama-server on it. Prints the model's path.
//
//   install-tiny-model DIR [--context N]

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/tiny_model.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: install-tiny-model DIR [--context N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    uint32_t context = 2048;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--context") {
            if (++i >= argc) return usage();
            const std::string_view n = argv[i];
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), context);
            if (ec != std::errc() || end != n.data() + n.size() || context < 64) {
                std::fprintf(stderr, "The context must be a whole number of at least 64 tokens.\n");
                return 2;
            }
        } else if (dir.empty() && !a.starts_with("--")) {
            dir = a;
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();
    auto path = tavvel_test::install_tiny_chat_model(dir, context);
    if (!path) {
        std::fprintf(stderr, "%s\n", path.error().full_message().c_str());
        return 1;
    }
    std::printf("%s\n", path->c_str());
    return 0;
}
