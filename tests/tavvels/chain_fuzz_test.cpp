// The chain fuzz entry's promises over its seeds, over many templates made of the pieces tags
// are built from, and over hostile ones (unterminated tags, deep nesting, huge texts), so the
// normal test run covers what the fuzzer checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/chain_fuzz.hpp"
#include "support/temp_dir.hpp"

namespace {

void run(const std::string& s) {
    tavvel_test::chain_fuzz_one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string times(const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ChainFuzzEntry, Seeds) {
    const auto dir = std::filesystem::path(TAVVEL_SOURCE_DIR) / "fuzz" / "corpus" / "chain";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        run(tavvel_test::read_file(entry.path()));
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

TEST(ChainFuzzEntry, GeneratedTemplatesKeepEveryPromise) {
    const char* pieces[] = {
        "{{",
        "}}",
        "{{{",
        "}}}",
        "{",
        "}",
        "chain",
        " chain ",
        "\"a\"",
        "\"b\"",
        "\"c\"",
        "\"d\"",
        "\"e\"",
        "\"f\"",
        "\"",
        "\"\"",
        " ",
        "\t",
        "\u3000",
        "#",
        "/",
        "!",
        ">",
        "~",
        "variables.",
        "variables.[",
        "]",
        "x",
        "z",
        "y",
        "-",
        "_",
        ".",
        "=",
        "(",
        ")",
        "content",
        "\n",
        "\xff",
        "\xc3",
        "\u00e9",
        "if ",
        "{{chain \"b\" \"c\"}}",
        "{{chain \"a\"}}",
        "{{variables.x}}",
        "{{variables.y}}",
        "{{#each variables.z}}",
        "{{/each}}",
    };
    constexpr std::size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int doc = 0; doc < 4000; ++doc) {
        std::string s;
        const int n = 1 + int(next() % 120);
        for (int i = 0; i < n; ++i) {
            const uint64_t r = next();
            s += pieces[r % kPieces];
            // A NUL starts the next tavvel's template.
            if (r % 11 == 0) s.push_back('\0');
        }
        SCOPED_TRACE(doc);
        run(s);
    }
}

TEST(ChainFuzzEntry, HostileTemplatesEndWithoutACrashOrAHang) {
    const std::string cases[] = {
        times("{{", 200000),
        times("{{{", 200000),
        "{{" + times("x", 1 << 20),
        times("{{a}}", 200000),
        "{{" + times("variables.[", 100000) + "}}",
        "{{" + times("variables.x", 100000) + "}}",
        "{{chain " + times("\"", 100001) + "}}",
        "{{chain " + times("\"a\" ", 50000) + "}}",
        times("{{chain \"a\"}}", 20000),
        // Every tavvel chains all the others many times over.
        [] {
            std::string s;
            for (int i = 0; i < 6; ++i) {
                s += times("{{chain \"a\" \"b\" \"c\" \"d\" \"e\"}}", 40);
                s.push_back('\0');
            }
            return s;
        }(),
        // a chains b chains c ... with the last a leaf, each step repeated: many steps.
        times("{{chain \"b\" \"b\" \"b\" \"b\" \"b\" \"b\" \"b\" \"b\"}}", 20) + '\0' +
            times("{{chain \"c\" \"c\" \"c\" \"c\" \"c\" \"c\" \"c\" \"c\"}}", 20) + '\0' +
            times("{{chain \"d\"}}", 50) + '\0' + "leaf",
        times(std::string(1, '\0'), 100),
        times("\xff\xfe{{\xc3}}", 100000),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.substr(0, 40));
        run(c);
    }
}

}  // namespace
