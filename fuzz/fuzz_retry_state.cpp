// The retry state a batch result carries and the front end sends back: whatever the text, the
// reader gives a state or a message and never crashes; a state it reads writes back to JSON
// that reads as the same state; the index check and the merge with the kept sections hold for
// any state and section count.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "services/execution/retry_state.hpp"
#include "util/json.hpp"

namespace ex = tavvel_lib::services::execution;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = ex::retry_state_from_text(text);
    if (!state) {
        FUZZ_REQUIRE(!state.error().message().empty());
        return 0;
    }
    const auto json = ex::to_json(*state);
    auto again = ex::BatchRetryState::from_json(json);
    FUZZ_REQUIRE(again.has_value() && *again == *state);
    auto reread = ex::retry_state_from_text(json.dump());
    FUZZ_REQUIRE(reread.has_value() && *reread == *state);
    FUZZ_REQUIRE(ex::ratio_from_state(*state) >= 1000);

    const std::size_t n = state->failed.size() + state->preserved.size();
    if (ex::indices_cover(*state, n)) {
        const auto merged = ex::merge_with_preserved(*state, {});
        FUZZ_REQUIRE(merged.size() == state->preserved.size());
        for (std::size_t i = 1; i < merged.size(); ++i)
            FUZZ_REQUIRE(merged[i - 1].index < merged[i].index);
    }
    FUZZ_REQUIRE(!ex::indices_cover(*state, n + 1));
    return 0;
}
