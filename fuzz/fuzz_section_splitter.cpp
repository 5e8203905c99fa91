// libFuzzer entry for the section splitter of batch runs and the CommonMark layer under it
// (scripts/fuzz builds and runs it); the first two bytes choose the target, seeds are in
// fuzz/corpus/section_splitter.

#include <cstddef>
#include <cstdint>

#include "support/section_split_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tavvel_test::section_split_fuzz_one(data, size);
}
