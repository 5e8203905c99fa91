#include "util/verify.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/log.hpp"

namespace tavvel_lib::detail {

void verify_failed(const char* condition, const char* why, const char* file, int line) {
    // Standard error first: the log may be the thing that is broken.
    std::fprintf(stderr, "Broken rule at %s:%d: %s (%s)\n", file, line, why, condition);
    std::fflush(stderr);
    log::error("Broken rule at {}:{}: {} ({})", file, line, why, condition);
    std::abort();
}

}  // namespace tavvel_lib::detail
