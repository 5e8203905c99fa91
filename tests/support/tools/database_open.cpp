// Opens a database file through the application's handle, as start-up does, and reports
// the outcome: "ok" on standard output and exit 0, or the error message and exit 1.
// With --vec the sqlite-vec extension beside this program is registered first. With
// --after-input it reads its standard input to the end before opening, so a test can start
// many at the same moment by closing one pipe.
// The database tests run it in a child process (without the extension, to kill it half-way
// through a migration, or many at once).

#include <unistd.h>

#include <cstdio>
#include <string>

#include "database/database.hpp"
#include "database/vec_extension.hpp"

int main(int argc, char** argv) {
    bool vec = false;
    bool after_input = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vec") {
            vec = true;
        } else if (a == "--after-input") {
            after_input = true;
        } else {
            file = a;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: database-open [--vec] [--after-input] <db-file>\n");
        return 2;
    }
    if (after_input) {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
    }
    if (vec) {
        if (auto r = tavvel_lib::database::register_vec_extension(); !r) {
            std::printf("%s\n", r.error().message().c_str());
            return 1;
        }
    }
    auto db = tavvel_lib::database::Database::open(file);
    if (!db) {
        std::printf("%s\n", db.error().message().c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
