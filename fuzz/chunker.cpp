// libFuzzer entry for the chunker and the CommonMark layer under it. Build with
// -DTAVVEL_BUILD_FUZZ=ON and clang (see fuzz/CMakeLists.txt); seeds are in fuzz/seeds/chunker.

#include <cstddef>
#include <cstdint>

#include "support/chunker_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tavvel_test::chunker_fuzz_one(data, size);
}
