// A Playbook Check answer as a model wrote it: reading it whole or salvaging its finding
// objects one by one never crashes and never reads past the text; every salvaged finding is
// an object that stood in the text; a whole reading is a complete call, a salvage a partial
// one; and the quote normalisation is settled after one pass.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/execution/playbook_check.hpp"
#include "util/text.hpp"

namespace ex = tavvel_lib::services::execution;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so a read past the end is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto salvaged = ex::salvage_findings(text);
    std::size_t braces = 0;
    for (char c : text) braces += c == '{';
    FUZZ_REQUIRE(salvaged.size() <= braces);
    for (const auto& f : salvaged) {
        for (const std::string* field : {&f.position, &f.verdict, &f.quote, &f.reason})
            FUZZ_REQUIRE(field->size() <= text.size());
    }

    const auto whole = ex::parse_whole(text);
    const auto status = ex::parse_call(ex::ChunkOutcome::success(text, {}, 0, 1));
    if (whole) {
        FUZZ_REQUIRE(status.state == ex::CallState::Complete);
        FUZZ_REQUIRE(status.findings == *whole);
    } else if (!salvaged.empty()) {
        FUZZ_REQUIRE(status.state == ex::CallState::Partial);
        FUZZ_REQUIRE(status.findings == salvaged);
    } else {
        FUZZ_REQUIRE(status.state == ex::CallState::Failed);
    }

    if (tavvel_lib::util::valid_utf8(text)) {
        const std::string once = ex::norm_quote(text);
        FUZZ_REQUIRE(ex::norm_quote(once) == once);
        FUZZ_REQUIRE(once.empty() || (once.front() != ' ' && once.back() != ' '));
    }
    return 0;
}
