// The model's reply to a remediation request: for any text, reading it never throws, and a
// read that succeeds keeps one to three suggestions, none with a blank text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "commands/remediation_reply.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tavvel_lib::log::set_quiet(true);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace rm = tavvel_lib::commands::remediation;
    const auto read = rm::parse_remediation_response(text);
    if (!read) {
        FUZZ_REQUIRE(read.error().message() == rm::kInvalidReply ||
                     read.error().message() == rm::kNoUsableReply);
        return 0;
    }
    FUZZ_REQUIRE(!read->empty() && read->size() <= rm::kMaxVariants);
    for (const auto& v : *read) FUZZ_REQUIRE(!tavvel_lib::text::trim_space(v.text).empty());
    return 0;
}
