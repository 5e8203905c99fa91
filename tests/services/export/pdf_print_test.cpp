// What a reader finds in an exported PDF, read back with poppler: every script in a font that
// has it (and one warning for a character no font has), no HTML comments, list numbers whole,
// table columns as wide as their content; and the HTML page's language.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "services/export/html_page.hpp"
#include "services/export/pdf_export.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services;

struct Exported {
    std::string pdf;
    std::vector<std::string> warnings;
};

Exported export_markdown(const tavvel_test::TempDir& dir, const std::string& content) {
    std::filesystem::create_directories(dir.path() / "tmp");
    pdf_export::PdfExportRequest request;
    request.content = content;
    request.title = "T";
    Exported out;
    auto pdf = pdf_export::export_pdf(request, {dir.path() / "tmp", dir.path() / "fonts"},
                                      "2026-01-01", pdf_export::process_style(), &out.warnings);
    EXPECT_TRUE(pdf) << pdf.error().message();
    if (pdf) out.pdf = *pdf;
    return out;
}

// A poppler tool's output on `pdf`.
std::string poppler(const tavvel_test::TempDir& dir, const std::string& tool,
                    std::vector<std::string> args, const std::string& pdf) {
    const auto file = dir / "out.pdf";
    tavvel_test::write_file(file, pdf);
    args.push_back(file.string());
    if (tool == "pdftotext") args.push_back("-");
    const auto r = tavvel_test::run_process("/usr/bin/" + tool, args);
    EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.err;
    return r.out;
}

// Runs of white space as one space, so words that pdftotext splits by lines compare.
std::string squeezed(const std::string& text) {
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

TEST(PdfPrint, EveryScriptIsSetInAFontThatHasIt) {
    struct Case {
        const char* name;
        std::string content;
        std::string text;  // what pdftotext gives back, white space squeezed
        std::string font;  // a font pdffonts lists as embedded
    };
    const Case cases[] = {
        {"japanese", "# 日本語の文書\n\n東京は日本の首都です。ひらがなとカタカナ。\n",
         "東京は日本の首都です。ひらがなとカタカナ。", "DroidSansFallback"},
        {"polish", "# Zażółć gęślą jaźń\n\nŁódź, Świętokrzyskie, źdźbło.\n",
         "Łódź, Świętokrzyskie, źdźbło.", "LiberationSans"},
    };
    for (const Case& c : cases) {
        tavvel_test::TempDir dir;
        const Exported out = export_markdown(dir, c.content);
        EXPECT_TRUE(out.warnings.empty()) << c.name << ": " << out.warnings.front();
        EXPECT_NE(squeezed(poppler(dir, "pdftotext", {}, out.pdf)).find(c.text), std::string::npos)
            << c.name;
        const std::string fonts = poppler(dir, "pdffonts", {}, out.pdf);
        // Each line names a font; its "emb" and "sub" columns say yes.
        const std::regex embedded("[A-Z]{6}\\+" + c.font + "\\S*\\s.*yes\\s+yes");
        EXPECT_TRUE(std::regex_search(fonts, embedded)) << c.name << ":\n" << fonts;
    }
}

TEST(PdfPrint, ACharacterNoFontHasIsNamedInOneWarning) {
    tavvel_test::TempDir dir;
    // Two characters of the private use planes, which no font of the machine has, one twice.
    const Exported out =
        export_markdown(dir, "A \U0010FFFD b \U0010FFFD and `\U000FFFFD` here.\n\nMore text.\n");
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_NE(out.warnings[0].find("U+10FFFD"), std::string::npos) << out.warnings[0];
    EXPECT_NE(out.warnings[0].find("U+FFFFD"), std::string::npos) << out.warnings[0];
    EXPECT_NE(squeezed(poppler(dir, "pdftotext", {}, out.pdf)).find("More text."),
              std::string::npos);
}

TEST(PdfPrint, WhatTheReaderExpects) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> layout_args;
        std::string present;  // a pattern the text must hold
        std::string absent;   // a pattern it must not hold ("" for none)
    };
    const Case cases[] = {
        {"block comment",
         "<!--\nLicensed under the LICENCE TERMS\nof this manual.\n-->\n\nThe manual begins.\n",
         {},
         "The manual begins\\.",
         "LICENCE|Licensed"},
        {"inline comment",
         "Visible <!-- an editor's NOTE --> words.\n",
         {},
         "Visible words\\.",
         "NOTE"},
        {"html kept beside a comment",
         "<div>Shown part</div>\n<!-- HIDDEN part -->\n\nNext.\n",
         {},
         "Shown part",
         "HIDDEN"},
        {"numbers of three digits",
         "151. Ivor Novello\n152. Ivy Benson\n153. Ivor Cutler\n154. Jack Hylton\n",
         {"-layout"},
         "153\\. +Ivor Cutler",
         "153 *Ivor"},
        {"a table sized by its content",
         "| # | What |\n|---|---|\n| 1 | The description of this row runs on well past half of "
         "the page. |\n",
         {"-layout"},
         "The description of this row runs on well past half of the page\\.",
         ""},
    };
    for (const Case& c : cases) {
        tavvel_test::TempDir dir;
        const Exported out = export_markdown(dir, c.content);
        const std::string text = poppler(dir, "pdftotext", c.layout_args, out.pdf);
        const std::string flat = c.layout_args.empty()
                                     ? squeezed(text)
                                     : std::regex_replace(text, std::regex(" +"), " ");
        EXPECT_TRUE(std::regex_search(flat, std::regex(c.present))) << c.name << ":\n" << text;
        if (!c.absent.empty()) {
            EXPECT_FALSE(std::regex_search(text, std::regex(c.absent))) << c.name << ":\n" << text;
        }
    }
}

TEST(PdfPrint, TableColumnsNarrowWhenTheirContentIs) {
    tavvel_test::TempDir dir;
    const Exported out = export_markdown(dir, "| a | b |\n|---|---|\n| x | y |\n");
    // Words with their boxes: short columns leave "b" near "a", not half a page away.
    const std::string boxes = poppler(dir, "pdftotext", {"-bbox"}, out.pdf);
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(boxes, a, std::regex("xMin=\"([0-9.]+)\"[^>]*>a<")));
    ASSERT_TRUE(std::regex_search(boxes, b, std::regex("xMin=\"([0-9.]+)\"[^>]*>b<")));
    EXPECT_LT(std::stod(b[1]) - std::stod(a[1]), 60.0) << boxes;
}

TEST(HtmlPage, TheLanguageIsTheDocuments) {
    struct Case {
        const char* name;
        std::string content;
        std::string lang;
    };
    const Case cases[] = {
        {"japanese",
         "# 日本語の文書\n\n東京は日本の首都です。ひらがなとカタカナを使います。この文書は日本語で"
         "書かれていて、書き出した頁の言葉も日本語です。\n",
         "ja"},
        {"korean",
         "# 한국어 문서\n\n서울은 대한민국의 수도입니다. 이 문서는 한국어로 쓰여 있고, 내보낸 "
         "페이지의 언어도 한국어입니다. 한글만 있습니다.\n",
         "ko"},
        {"chinese",
         "# 中文文件\n\n北京是中国的首都。这个文件是用中文写的，导出的页面的语言也是中文。"
         "这里没有假名，也没有谚文，只有汉字和标点符号。\n",
         "zh"},
        {"language named by the memory block",
         "---\ntavvel:\n  language: pl\n---\n\nA short note.\n", "pl"},
        {"english", "# A document\n\nThis is written in plain English words and sentences.\n",
         "en"},
    };
    for (const Case& c : cases) {
        const auto page = html_export::export_page(c.content, "T", false, {}, "");
        ASSERT_TRUE(page) << c.name;
        EXPECT_NE(page->find("<html lang=\"" + c.lang + "\">"), std::string::npos)
            << c.name << ": " << page->substr(0, 60);
    }
}

}  // namespace
