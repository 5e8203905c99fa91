#include "support/section_split_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tavvel_test {

using tavvel_lib::services::execution::Chunk;
using tavvel_lib::services::execution::chunk_document;

namespace {

// How many bytes of a chunk may repeat the previous one: the overlap window plus the
// character that a boundary may move it by.
constexpr std::size_t kMaxRepeat = tavvel_lib::services::execution::kOverlapBytes + 4;
// Ends that several readings of repeated text leave open are kept up to this many.
constexpr std::size_t kMaxReadings = 256;

uint32_t ceil_quarter(std::size_t bytes) {
    return static_cast<uint32_t>(std::min<uint64_t>(bytes / 4 + (bytes % 4 != 0), UINT32_MAX));
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string section_split_fault(std::string_view text, const std::vector<Chunk>& chunks) {
    if (chunks.empty()) return "no chunk";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (c.index != i) return "index " + std::to_string(c.index) + " at " + std::to_string(i);
        if (c.total != chunks.size()) return "total " + std::to_string(c.total);
        if (c.tokens != ceil_quarter(c.text.size())) return "tokens of chunk " + std::to_string(i);
        if (c.text.empty() && !text.empty()) return "empty chunk " + std::to_string(i);
    }
    if (text.empty()) return chunks.size() == 1 && chunks[0].text.empty() ? "" : "empty text";

    // Every reading of the chunks as [repeat "\n\n"] + next bytes of the text; the set holds
    // where the text stands after each chunk.
    std::set<std::size_t> ends;
    if (text.substr(0, chunks[0].text.size()) != chunks[0].text) return "chunk 0 is no prefix";
    ends.insert(chunks[0].text.size());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const std::string_view prev = chunks[i - 1].text;
        const std::string_view cur = chunks[i].text;
        std::set<std::size_t> next;
        for (const std::size_t p : ends) {
            auto try_rest = [&](std::size_t skip) {
                const std::string_view rest = cur.substr(skip);
                if (rest.empty() || text.substr(p, rest.size()) != rest) return;
                if (next.size() < kMaxReadings) next.insert(p + rest.size());
            };
            try_rest(0);
            for (std::size_t j = 0; j <= std::min(kMaxRepeat, cur.size()); ++j) {
                if (cur.substr(j, 2) == "\n\n" && ends_with(prev, cur.substr(0, j)) && j > 0)
                    try_rest(j + 2);
            }
        }
        if (next.empty()) return "chunk " + std::to_string(i) + " does not continue the text";
        ends = std::move(next);
    }
    if (!ends.contains(text.size())) return "the chunks stop before the end of the text";
    return "";
}

int section_split_fuzz_one(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Small targets make many sections out of a short input.
    const uint32_t target = (uint32_t{data[0]} << 8 | data[1]) % 512;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::vector<Chunk> chunks = chunk_document(text, target);
    const std::string fault = section_split_fault(text, chunks);
    if (!fault.empty()) {
        std::fprintf(stderr, "section splitter promise broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}

}  // namespace tavvel_test
