// libFuzzer entry for the tag scanner and chain resolution (scripts/fuzz builds and runs it);
// seeds are in fuzz/corpus/chain, and NUL bytes in an input separate the tavvels it makes.

#include <cstddef>
#include <cstdint>

#include "support/chain_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tavvel_test::chain_fuzz_one(data, size);
}
