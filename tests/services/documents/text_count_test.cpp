// The length of a document in its own unit: words for text set apart by spaces (Polish
// included), characters for Japanese and Chinese, and which one was counted.

#include <gtest/gtest.h>

#include <string>

#include "services/documents/text_count.hpp"

namespace {

namespace dd = tavvel_lib::services::document_details;

TEST(TextCount, EachScriptIsCountedInItsUnit) {
    struct Case {
        const char* name;
        std::string text;
        dd::CountUnit unit;
        uint64_t words;
        uint64_t characters;
    };
    const Case cases[] = {
        {"english", "The cat sat.", dd::CountUnit::Words, 3, 9},
        {"polish", "Zażółć gęślą jaźń", dd::CountUnit::Words, 3, 15},
        // 契約書 + は + 三 + ページ + です: kana and kanji, punctuation left out.
        {"japanese", "契約書は三ページです。", dd::CountUnit::Characters, 1, 10},
        {"chinese", "合同共三页。", dd::CountUnit::Characters, 1, 5},
        {"japanese with a latin name", "# 手引き\n\nTavvel の手引きです。",
         dd::CountUnit::Characters, 4, 15},
        {"english quoting one kanji", "The sign 契 means contract.", dd::CountUnit::Words, 5, 21},
        {"korean keeps its spaces", "계약서는 세 쪽입니다", dd::CountUnit::Words, 3, 9},
        {"empty", "", dd::CountUnit::Words, 0, 0},
        {"only marks", "# --- !!", dd::CountUnit::Words, 3, 0},
    };
    for (const Case& c : cases) {
        const auto count = dd::count_text(c.text);
        EXPECT_EQ(count.unit, c.unit) << c.name;
        EXPECT_EQ(count.words, c.words) << c.name;
        EXPECT_EQ(count.characters, c.characters) << c.name;
    }
    EXPECT_EQ(dd::unit_name(dd::CountUnit::Characters), "characters");
    EXPECT_EQ(dd::unit_name(dd::CountUnit::Words), "words");
}

}  // namespace
