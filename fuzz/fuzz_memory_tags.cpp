// The readers of what a model writes into its answers, on any input: the memory tag, the
// constraint tags and the classification answer never fail, never cut inside a character of
// a valid text, and keep their promises about what they give back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/documents/memory_block.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "text/trim.hpp"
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

// The reading as it is told: take out the first closed tag, search again from the start.
// Quadratic, so only run on short inputs.
mb::ConstraintTags by_the_letter(std::string_view answer) {
    mb::ConstraintTags out;
    std::string text(answer);
    while (true) {
        const std::size_t open = text.find("[CONSTRAINT:");
        if (open == std::string::npos) break;
        const std::size_t close = text.find(']', open + 12);
        if (close == std::string::npos) break;
        std::string rule = tavvel_lib::services::prompt_text::one_line(
            std::string_view(text).substr(open + 12, close - open - 12), 200);
        if (!rule.empty()) out.rules.push_back(std::move(rule));
        std::size_t end = close + 1;
        if (end < text.size() && text[end] == '\n') ++end;
        text.erase(open, end - open);
    }
    for (std::size_t at; (at = text.find("\n\n\n")) != std::string::npos;) text.erase(at, 1);
    out.text = std::string(tavvel_lib::text::trim_end_space(text));
    return out;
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
    if (input.size() <= 16384) {
        const auto expected = by_the_letter(input);
        FUZZ_REQUIRE(tags.rules == expected.rules);
        FUZZ_REQUIRE(tags.text == expected.text);
    }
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
        // The raw answer ends the message, cut at 200 bytes back to a character boundary (the
        // JSON reader's own words before it may quote the bytes it stopped at).
        std::size_t cut = std::min<std::size_t>(input.size(), 200);
        if (cut < input.size()) {
            while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
        }
        FUZZ_REQUIRE(message.ends_with(" \u2014 raw: " + std::string(input.substr(0, cut))));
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
