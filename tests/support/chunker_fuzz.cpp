/*
 * Chunks one input and checks the outcome against the promises of the chunker. Text that is not
 * UTF-8 must be refused, and the run ends there; for valid text the chunks are walked in order
 * with the end of the previous one remembered. The Markdown parser is then run on the same text
 * and the ranges of its events are checked. Chunk offsets are measured in UTF-16 units, but parser
 * ranges in bytes.
 */
#include "support/chunker_fuzz.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "markdown/document.hpp"
#include "services/index/chunker.hpp"
#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_test {

namespace {

[[noreturn]] void broken(const char* promise) {
    std::fprintf(stderr, "chunker promise broken: %s\n", promise);
    std::abort();
}

// Works from lead bytes alone, so the text must already be known to be valid UTF-8. Characters of
// four bytes take two units, the others one: "a" and a four-byte character are 5 bytes but 3
// units.
uint64_t utf16_length(std::string_view s) {
    uint64_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

}  // namespace

int chunker_fuzz_one(const uint8_t* data, std::size_t size) {
    using namespace tavvel_lib::services::chunking;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto chunks = MarkdownChunker().chunk(text, "Fuzz");
    if (!tavvel_lib::util::valid_utf8(text)) {
        if (chunks) broken("text that is not UTF-8 is refused");
        return 0;
    }
    if (!chunks) broken("UTF-8 text is always chunked");
    const uint64_t total = utf16_length(text);
    uint64_t last_end = 0;
    for (const ChunkResult& c : *chunks) {
        if (c.content.empty()) broken("no empty chunk");
        if (tavvel_lib::text::trim_space(c.content).size() != c.content.size())
            broken("contents are trimmed");
        if (!tavvel_lib::util::valid_utf8(c.content)) broken("contents are UTF-8");
        if (c.start_offset > c.end_offset) broken("a chunk starts before it ends");
        if (c.end_offset > total) broken("offsets stay inside the text");
        // A chunk may start exactly where the last one ended, and gaps are allowed.
        if (c.start_offset < last_end) broken("chunks do not overlap");
        if (c.token_count == 0) broken("a chunk has tokens");
        // Both the reported count and an estimate made afresh from the content's byte length must
        // keep to the ceiling, so a wrong report cannot hide an oversized chunk.
        if (c.token_count > kMaxChunkTokens || estimate_tokens(c.content.size()) > kMaxChunkTokens)
            broken("no chunk passes the token ceiling");
        last_end = c.end_offset;
    }
    // The layer under the chunker keeps every range inside the text as well.
    auto doc = tavvel_lib::markdown::Document::parse(text);
    if (!doc) broken("UTF-8 text always parses");
    tavvel_lib::markdown::Walker walker(*doc);
    tavvel_lib::markdown::Event e;
    // These are byte ranges, hence the comparison with size and not with the UTF-16 total.
    while (walker.next(e))
        if (e.range.begin > e.range.end || e.range.end > size) broken("ranges stay inside");
    return 0;
}

}  // namespace tavvel_test
