#pragma once
// One fuzz input through the chunker, with its promises checked: never a crash, offsets in
// order and inside the text, trimmed non-empty contents, token estimates that match. A
// broken promise aborts, which is what libFuzzer and the tests look for.

#include <cstddef>
#include <cstdint>

namespace tavvel_test {

int chunker_fuzz_one(const uint8_t* data, std::size_t size);

}  // namespace tavvel_test
