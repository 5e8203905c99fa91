// libFuzzer entry for the editing tools' edits (scripts/fuzz builds and runs it): the reference
// applier must turn the starting text into the working copy; seeds are in
// fuzz/corpus/edit_mutations.

#include <cstddef>
#include <cstdint>

#include "support/edit_mutations_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tavvel_test::edit_mutations_fuzz_one(data, size);
}
