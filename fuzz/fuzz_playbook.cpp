// The playbook parser: any text parses, the content's compact JSON reads back through the
// snapshot reader as the same content, and the hash is the same however it is reached.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "playbook/content_hash.hpp"
#include "playbook/parser.hpp"
#include "util/json.hpp"

namespace pb = tavvel_lib::playbook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const pb::types::Playbook book = pb::parser::parse(text);
    for (const auto& w : book.warnings) FUZZ_REQUIRE(w.kind == pb::types::IssueKind::IgnoredLine);
    for (const auto& e : book.errors) FUZZ_REQUIRE(e.kind != pb::types::IssueKind::IgnoredLine);
    FUZZ_REQUIRE(!book.name.empty() || !book.errors.empty());

    const auto content = pb::types::PlaybookContent::from_playbook(book);
    auto json = tavvel_lib::util::json::parse_strict(pb::types::to_compact_json(content));
    FUZZ_REQUIRE(json.has_value());
    auto back = pb::types::PlaybookContent::from_json(*json);
    FUZZ_REQUIRE(back.has_value());
    FUZZ_REQUIRE(*back == content);

    const std::string hash = pb::canonical_hash(book);
    FUZZ_REQUIRE(pb::is_well_formed_hash(hash));
    FUZZ_REQUIRE(pb::content_hash(*back) == hash);
    FUZZ_REQUIRE(pb::canonical_hash(pb::parser::parse(text)) == hash);
    // The whole reply form is valid JSON too.
    FUZZ_REQUIRE(
        tavvel_lib::util::json::parse_strict(pb::types::to_compact_json(book)).has_value());
    return 0;
}
