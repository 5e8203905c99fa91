// libFuzzer entry for the chunker and the CommonMark layer under it (scripts/fuzz builds and
// runs it); seeds are in fuzz/corpus/chunker.

#include <cstddef>
#include <cstdint>

#include "support/chunker_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tavvel_test::chunker_fuzz_one(data, size);
}
