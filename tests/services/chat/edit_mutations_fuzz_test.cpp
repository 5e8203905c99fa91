// The editing tools' fuzz entry over its seeds and over many generated runs of calls on texts
// that repeat themselves, so the normal test run covers what the fuzzer checks: the reference
// applier turns the starting text into the working copy, always.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/edit_mutations_fuzz.hpp"
#include "support/temp_dir.hpp"

namespace {

void run(const std::string& s) {
    tavvel_test::edit_mutations_fuzz_one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(EditMutationsFuzzEntry, Seeds) {
    const auto dir =
        std::filesystem::path(TAVVEL_SOURCE_DIR) / "fuzz" / "corpus" / "edit_mutations";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        run(tavvel_test::read_file(entry.path()));
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

TEST(EditMutationsFuzzEntry, GeneratedRunsReproduceTheWorkingCopy) {
    const char* words[] = {
        "Note",          "note",          "cat", "cat and dog", " ",    "  ", "\n", "\n\n", "\r\n",
        "Payment Terms", "payment terms", "İ",   "ß",           "żółw", ".",  "ab", "a"};
    constexpr std::size_t kWords = sizeof(words) / sizeof(words[0]);
    std::mt19937 rng(4646);
    auto text_of = [&](int pieces) {
        std::string out;
        for (int i = 0; i < pieces; ++i) out += words[rng() % kWords];
        return out;
    };
    for (int round = 0; round < 1500; ++round) {
        std::string input = text_of(static_cast<int>(rng() % 30));
        input += '\0';
        const int ops = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < ops; ++i) {
            const uint8_t kind = static_cast<uint8_t>(rng());
            input += static_cast<char>(kind);
            // Enough bytes and texts for any kind: offsets, a line number, then texts.
            input += static_cast<char>(rng());
            input += static_cast<char>(rng());
            for (int t = 0; t < 2; ++t) {
                input += text_of(static_cast<int>(rng() % 3));
                input += '\0';
            }
        }
        run(input);
    }
}

}  // namespace
