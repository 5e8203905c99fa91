// Reads (or makes) the installation identifier of a data folder as a first launch does and
// prints its digest: the digest on standard output and exit 0, or the error and exit 1. With
// --after-input it reads its standard input to the end first, so a test can start many at
// the same moment by closing one pipe.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "legal/legal.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    bool after_input = false;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--after-input") {
            after_input = true;
        } else {
            folder = a;
        }
    }
    if (folder.empty()) {
        std::fprintf(stderr, "usage: install-uuid [--after-input] <data-folder>\n");
        return 2;
    }
    if (after_input) {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
    }
    tavvel_lib::log::set_quiet(true);
    auto hash = tavvel_lib::legal::device::read_install_uuid_hash(folder);
    if (!hash) {
        std::printf("%s\n", hash.error().full_message().c_str());
        return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
}
