// The readers of what a model writes into its answers, on any input: the memory tag, the
// constraint tags and the classification answer never fail, never cut inside a character of
// a valid text, and keep their promises about what they give back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/documents/memory_block.hpp"
#include "util/text.hpp"

namespace mb = tavvel_lib::services::memory_block;
namespace util = tavvel_lib::util;

namespace {

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    util::for_each_scalar(s, [&](uint32_t, std::size_t, std::size_t) { ++n; });
    return n;
}

bool ends_in_space(std::string_view s) {
    if (s.empty()) return false;
    const char c = s.back();
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool valid = util::valid_utf8(input);

    // The memory tag: the rest is a prefix of the answer, the values are labels and codes.
    if (auto tag = mb::parse_memory_bootstrap_tag(input)) {
        const auto& [block, rest] = *tag;
        FUZZ_REQUIRE(input.starts_with(rest));
        FUZZ_REQUIRE(block.document_type || block.language || block.tone);
        FUZZ_REQUIRE(block.constraints.empty());
        if (block.document_type) FUZZ_REQUIRE(mb::label_value(*block.document_type));
        if (block.tone) FUZZ_REQUIRE(mb::label_value(*block.tone));
        if (block.language) FUZZ_REQUIRE(mb::language_code(*block.language) == block.language);
        FUZZ_REQUIRE(!ends_in_space(rest));
        if (valid) FUZZ_REQUIRE(util::valid_utf8(rest));
    }

    // The constraint tags: short one-line rules, a text without runs of blank lines or a
    // trailing blank, never longer than the answer.
    const auto tags = mb::parse_constraint_tags(input);
    FUZZ_REQUIRE(tags.text.size() <= input.size());
    FUZZ_REQUIRE(tags.text.find("\n\n\n") == std::string::npos);
    FUZZ_REQUIRE(!ends_in_space(tags.text));
    if (valid) FUZZ_REQUIRE(util::valid_utf8(tags.text));
    for (const auto& rule : tags.rules) {
        FUZZ_REQUIRE(!rule.empty());
        FUZZ_REQUIRE(rule.find('\n') == std::string::npos);
        if (valid) {
            FUZZ_REQUIRE(util::valid_utf8(rule));
            FUZZ_REQUIRE(count_chars(rule) <= 200);
        }
    }
    // Reading the cleaned text again finds no closed tag that was left behind.
    if (tags.text.find("[CONSTRAINT:") == std::string::npos) {
        FUZZ_REQUIRE(mb::parse_constraint_tags(tags.text).text == tags.text);
    }

    // The classification: an error names the cut raw answer; a value applies within limits.
    auto value = mb::parse_classification_json(input);
    if (!value) {
        const std::string& message = value.error().message();
        FUZZ_REQUIRE(message.starts_with("Invalid JSON: "));
        if (valid) FUZZ_REQUIRE(util::valid_utf8(message));
        return 0;
    }
    mb::DocumentMemoryBlock stored;
    stored.tone = "formal";
    stored.constraints = {"kept"};
    const auto filled = mb::apply_classification_json(*value, stored, true);
    FUZZ_REQUIRE(filled.block.tone == stored.tone);
    FUZZ_REQUIRE(filled.block.constraints == stored.constraints);
    const auto replaced = mb::apply_classification_json(*value, stored, false);
    FUZZ_REQUIRE(replaced.block.constraints.size() <= mb::kMaxConstraints);
    for (const auto& rule : replaced.block.constraints) FUZZ_REQUIRE(!rule.empty());
    if (replaced.summary) FUZZ_REQUIRE(!replaced.summary->empty());
    return 0;
}
