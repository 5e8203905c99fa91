// The fuzz entry's promises over its seeds and over many generated documents made of the
// pieces Markdown is built from, so the normal test run covers what the fuzzer checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/chunker_fuzz.hpp"
#include "support/temp_dir.hpp"

namespace {

// Passes pointer and length, so a NUL inside the text does not end it.
void run(const std::string& s) {
    tavvel_test::chunker_fuzz_one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ChunkerFuzzEntry, Seeds) {
    const auto dir = std::filesystem::path(TAVVEL_SOURCE_DIR) / "fuzz" / "corpus" / "chunker";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        run(tavvel_test::read_file(entry.path()));
        ++seen;
    }
    // An empty seed directory would otherwise let the test pass without having run anything.
    EXPECT_GT(seen, 0);
}

TEST(ChunkerFuzzEntry, GeneratedDocumentsKeepEveryPromise) {
    const char* pieces[] = {
        "# ",     "## ",    "###### ", "\n",     "\r\n",       "\r",     "\n\n",   "text ",
        "word. ", "- ",     "  - ",    "1. ",    "> ",         ">>",     "```",    "~~~",
        "    ",   "\t",     "|",       "|---|",  "*",          "**",     "_",      "`",
        "$",      "$$",     "[",       "](u)",   "![a](b)",    "[^1]",   "[^1]: ", "{#id}",
        "{",      "}",      "[!NOTE]", "<b>",    "</b>",       "&amp;",  "&#",     "\\",
        "---",    "+++",    "===",     "\u00e9", "\U0001F600", "\u65e5", "\u3000", "\u00a0",
        "- [ ] ", "- [x] ", "\"q\"",   "--",     "...",        "<!-- ",  " -->",   "\0",
    };
    constexpr std::size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
    // A fixed start value makes each run produce the same 3000 documents, so the number in the
    // trace is enough to find a failing one again. It must not be 0, since the shifts and XORs
    // would then give 0 for ever.
    uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int doc = 0; doc < 3000; ++doc) {
        std::string s;
        const int n = 1 + int(next() % 200);
        for (int i = 0; i < n; ++i) {
            const uint64_t r = next();
            std::string piece = pieces[r % kPieces];
            // The "\0" entry reads as an empty C string, so the NUL byte it stands for is put back
            // here.
            if (piece.empty()) piece.push_back('\0');
            s += piece;
            // About one piece in seven is followed by 1 to 600 letters without a break, which
            // gives the chunker long words to cut. The length uses higher bits of the same random
            // number.
            if (r % 7 == 0) s += std::string(1 + (r >> 8) % 600, 'x');
        }
        SCOPED_TRACE(doc);
        run(s);
    }
    // Broken UTF-8 is refused, not chunked.
    run("ok \xe2\x82 cut");
}

}  // namespace
