// Placeholder extraction, substitution, the removal of identity keys and the file-name check:
// occurrences lie inside the text, outside code, in order; has_placeholders agrees with the
// extraction; filling every name with "" removes exactly the occurrences' bytes; a filled
// copy never keeps an identity line; an accepted file name keeps the rules it was judged by.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "commands/placeholder_fill.hpp"
#include "commands/placeholder_output.hpp"
#include "markdown/document.hpp"
#include "placeholders/parser.hpp"
#include "placeholders/replace.hpp"

namespace parser = tavvel_lib::placeholders::parser;
namespace replace = tavvel_lib::placeholders::replace;
namespace ph = tavvel_lib::commands::placeholders;

namespace {

// Every code span and code block of a plain CommonMark parse, with its range.
std::vector<std::pair<std::size_t, std::size_t>> code_nodes(std::string_view text) {
    namespace md = tavvel_lib::markdown;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto doc = md::Document::parse(text, md::ParseOptions::plain_commonmark());
    if (!doc) return out;
    md::Walker walker(*doc);
    md::Event ev;
    while (walker.next(ev)) {
        if (ev.type != md::EventType::Leaf) continue;
        if (ev.node.kind() == md::NodeKind::Code || ev.node.kind() == md::NodeKind::CodeBlock)
            out.emplace_back(ev.node.range().begin, ev.node.range().end);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The marks hidden from the code scan change no code: both texts have the same code nodes.
    const std::string masked = parser::masked_for_code_ranges(text);
    FUZZ_REQUIRE(masked.size() == text.size());
    FUZZ_REQUIRE(code_nodes(masked) == code_nodes(text));

    const auto code = parser::code_ranges(text);
    for (std::size_t i = 0; i < code.size(); ++i) {
        FUZZ_REQUIRE(code[i].start <= code[i].end && code[i].end <= text.size());
        if (i > 0) FUZZ_REQUIRE(code[i - 1].start <= code[i].start);
    }

    const auto found = parser::extract_placeholders(text);
    FUZZ_REQUIRE(parser::has_placeholders(text) == !found.empty());
    std::set<std::string> names;
    std::size_t covered = 0;
    replace::Values empty_values, marked;
    for (const auto& p : found) {
        FUZZ_REQUIRE(!p.occurrences.empty());
        FUZZ_REQUIRE(names.insert(p.name).second);
        empty_values[p.name] = "";
        marked[p.name] = "[" + p.name + "]";
        std::size_t previous_end = 0;
        for (const auto& o : p.occurrences) {
            FUZZ_REQUIRE(o.start < o.end && o.end <= text.size() && o.start >= previous_end);
            previous_end = o.end;
            FUZZ_REQUIRE(text[o.start] == '{' || text[o.start] == '[');
            FUZZ_REQUIRE(text.substr(o.start, o.end - o.start).find(p.name) != std::string::npos);
            for (const auto& r : code) FUZZ_REQUIRE(!(r.start < o.end && o.start < r.end));
            covered += o.end - o.start;
        }
    }
    FUZZ_REQUIRE(replace::replace_placeholders(text, empty_values).size() == text.size() - covered);
    FUZZ_REQUIRE(replace::replace_placeholders(text, {}) == text);

    const std::string stripped = ph::without_document_id(text);
    FUZZ_REQUIRE(ph::without_document_id(stripped) == stripped);
    const std::string filled = ph::fill(text, marked);
    FUZZ_REQUIRE(ph::without_document_id(filled) == filled);

    // The first line as a file name.
    const std::string_view line = text.substr(0, text.find('\n'));
    if (auto name = ph::check_file_name(line)) {
        FUZZ_REQUIRE(!name->empty() && name->size() <= ph::kMaxFileNameBytes);
        FUZZ_REQUIRE(name->find('/') == std::string::npos && *name != "." && *name != "..");
        FUZZ_REQUIRE(ph::usable_file_name(*name));
    }
    return 0;
}
