#pragma once
// One fuzz input through the tag scanner and chain resolution, with their promises checked:
// the tags found are those a plain reading of the text finds, ids and names are well formed,
// and resolution of tavvels made from the input ends with steps or a known error, never a
// crash, a hang or an unbounded list. A broken promise aborts, which is what libFuzzer and
// the tests look for.

#include <cstddef>
#include <cstdint>

namespace tavvel_test {

int chain_fuzz_one(const uint8_t* data, std::size_t size);

}  // namespace tavvel_test
