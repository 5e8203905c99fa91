// Word, OpenDocument, RTF and HTML files made at test time: files LibreOffice wrote from the
// flat ODT sources in fixtures/, checked against their reviewed golden results and beside
// pandoc's reading of the same files; and hostile files, each converted in a child process
// that must give its named outcome within 1 GiB of resident memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_conversion.hpp"
#include "convert/converted.hpp"
#include "convert/dispatch.hpp"
#include "convert/docx.hpp"
#include "support/process.hpp"
#include "support/raw_html.hpp"
#include "support/rendered_markdown.hpp"
#include "support/source_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace convert = tavvel_lib::convert;

// Checks the converters on whole files instead of small snippets. A Python script writes the
// fixtures once per test suite, and the fixture class skips or fails every test when that was not
// possible. Good files are converted in this process and compared in two ways: exactly, against
// golden JSON, and loosely, against pandoc through a script that returns scores. Hostile files go
// through a child process, so that their peak memory can be measured apart from the test program.
// Tables of rows drive nearly all of it, so a new case is usually a new row.
const fs::path kSources = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "convert" / "fixtures";
// Made files go beside the binary directory, not into the source tree, where the flat sources and
// the golden results stay.
const fs::path kMade = fs::path(TAVVEL_BIN_DIR).parent_path() / "convert-fixtures";

// The name is pasted into a shell command unquoted, so pass plain program names only.
bool have(const char* program) {
    return tavvel_test::run_process("/bin/sh", {"-c", std::string("command -v ") + program})
               .exit_code == 0;
}

// Without LibreOffice every test is skipped; with it, a failed script fails every test and shows
// the script's output. The derived fixture inherits this, so its suite runs the script once more
// into the same directory.
class DocxFixtures : public ::testing::Test {
  protected:
    // Runs before the first test of a suite and only records the result in static members, since
    // SetUp is where a single test can be skipped or failed.
    static void SetUpTestSuite() {
        if (!have("soffice") || !have("python3")) return;
        const auto made = tavvel_test::run_process(
            "/usr/bin/env", {"python3", (kSources / "make_fixtures.py").string(), kMade.string()});
        ready_ = made.exit_code == 0;
        if (!ready_) error_ = made.out + made.err;
    }
    void SetUp() override {
        if (!have("soffice")) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup)";
        ASSERT_TRUE(ready_) << "the fixtures could not be made: " << error_;
    }
    static inline bool ready_ = false;
    static inline std::string error_;
};

// File stems: each is joined with a format for the made file and with ".golden.json" for the
// expected result.
const char* const kReal[] = {"structure", "tables", "review"};

// Insertion order is kept, so the keys must be set in the order the golden files use, or the dumps
// differ. The source path is left out because it depends on the build directory.
nlohmann::ordered_json as_json(const convert::ConvertedDocument& doc) {
    nlohmann::ordered_json out;
    out["title"] = doc.title;
    out["source_format"] = doc.source_format;
    out["markdown"] = doc.markdown;
    out["warnings"] = doc.warnings;
    // Made as an array from the start, so that a document without pictures gives [] and not null.
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& a : doc.assets) names.push_back(a.name);
    out["assets"] = names;
    return out;
}

TEST_F(DocxFixtures, LibreOfficePackagesGiveTheirGoldenMarkdown) {
    for (const char* name : kReal) {
        SCOPED_TRACE(name);
        const fs::path file = kMade / "docx" / (std::string(name) + ".docx");
        convert::CancelFlag cancel{false};
        // Calls the Word converter directly, without the dispatch, so a failure here points at the
        // converter itself.
        auto doc = tavvel_test::with_source(file, [&](const convert::SourceFile& s) {
            return convert::docx::convert(s, convert::fallback_title(file),
                                          convert::source_path_text(file), cancel);
        });
        ASSERT_TRUE(doc) << doc.error().message();
        const auto golden = nlohmann::ordered_json::parse(
            tavvel_test::read_file(kSources / (std::string(name) + ".golden.json")));
        // Indented dumps put each field on its own line, which keeps the reported difference
        // readable.
        EXPECT_EQ(as_json(*doc).dump(2), golden.dump(2));
        for (const auto& a : doc->assets) EXPECT_TRUE(convert::assets::is_asset_file_name(a.name));
    }
}

// The floors of the agreement with pandoc; README.md in fixtures/ holds the measured table.
struct Floor {
    const char* name;
    // The lowest score accepted for each measure; a run passes when it reaches the floor exactly.
    double words, headings, cells, notes;
};
constexpr Floor kFloors[] = {
    {"structure", 0.97, 1.0, 1.0, 1.0},
    {"tables", 0.97, 1.0, 0.8, 1.0},
    {"review", 0.9, 1.0, 1.0, 1.0},
};

// The agreement scores (fixtures/agreement.py) of our Markdown with pandoc's reading of
// `file` as `format`; null when either program failed.
nlohmann::json pandoc_agreement(const tavvel_test::TempDir& dir, const std::string& ours,
                                const fs::path& file, const char* format) {
    // Both texts go to fixed names in the directory and are overwritten by the next call, so calls
    // sharing a directory must not overlap.
    tavvel_test::write_file(dir / "ours.md", ours);
    const auto theirs = tavvel_test::run_process(
        "/usr/bin/env", {"pandoc", "-f", format, "-t", "commonmark", file.string()});
    EXPECT_EQ(theirs.exit_code, 0) << theirs.err;
    // The failure is already recorded; the null tells the caller to stop before it reads any
    // score.
    if (theirs.exit_code != 0) return nullptr;
    tavvel_test::write_file(dir / "pandoc.md", theirs.out);
    const auto compared = tavvel_test::run_process(
        "/usr/bin/env", {"python3", (kSources / "agreement.py").string(),
                         (dir / "ours.md").string(), (dir / "pandoc.md").string()});
    EXPECT_EQ(compared.exit_code, 0) << compared.err;
    if (compared.exit_code != 0) return nullptr;
    // Throws when the script succeeds but prints something that is not JSON.
    return nlohmann::json::parse(compared.out);
}

TEST_F(DocxFixtures, TextAgreesWithPandocAboveTheFloors) {
    if (!have("pandoc")) GTEST_SKIP() << "pandoc is not installed (scripts/setup)";
    tavvel_test::TempDir dir("docx-agreement");
    for (const Floor& f : kFloors) {
        SCOPED_TRACE(f.name);
        const fs::path file = kMade / "docx" / (std::string(f.name) + ".docx");
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::with_source(file, [&](const convert::SourceFile& s) {
            // Title and path are placeholders, since only the Markdown is compared.
            return convert::docx::convert(s, "t", "t", cancel);
        });
        ASSERT_TRUE(doc) << doc.error().message();
        const auto scores = pandoc_agreement(dir, doc->markdown, file, "docx");
        // Must come before the reads below, because at() throws on null.
        ASSERT_TRUE(scores.is_object());
        // Printed on success too, so the measured scores can be seen when a floor is to be moved.
        std::printf("agreement %-10s %s\n", f.name, scores.dump().c_str());
        EXPECT_GE(scores.at("words").get<double>(), f.words);
        EXPECT_GE(scores.at("headings").get<double>(), f.headings);
        EXPECT_GE(scores.at("cells").get<double>(), f.cells);
        EXPECT_GE(scores.at("notes").get<double>(), f.notes);
    }
}

// Rows may stop early: trailing lists left out are empty. A refusal therefore needs only the file
// and its message.
struct Hostile {
    const char* file;
    std::string error;                  // the refusal, or empty for a conversion
    std::vector<std::string> contains;  // in the Markdown
    std::vector<std::string> absent;    // not in the Markdown
    // The complete list in order, not a selection, so an extra warning fails the row. It is
    // compared only when the file converted.
    std::vector<std::string> warnings;
};

TEST_F(DocxFixtures, HostilePackagesGiveTheirNamedOutcomesInBoundedMemory) {
    const std::string xml_limit =
        "The document's XML is too deeply nested or too large; conversion stopped there";
    // Some rows belong together. One over-wide table is held at 1000 columns, another is refused
    // for being wider. In the list row both items read 4294967295, the largest 32-bit value, so
    // the number stops there and does not wrap to 0. In the two entity rows the reference stays as
    // escaped text, and neither the expansion nor the marker text may appear.
    const std::vector<Hostile> cases = {
        {"grid_span_last.docx", "", {"| first |", "After."}, {}, {}},
        {"grid_span_text_beyond.docx",
         "A table in the document is wider than 1000 columns; the file cannot be converted"},
        {"wide_rows.docx",
         "The document's tables hold more than 4000000 cells; the file cannot be converted"},
        {"label_bomb.docx",
         "The converted document would be larger than 128 MiB; the file cannot be converted"},
        {"link_bomb.docx",
         "The converted document would be larger than 128 MiB; the file cannot be converted"},
        {"letter_start.docx", "", {"4294967295) one\n\n4294967295) two"}, {}, {}},
        {"zeros_document.docx",
         "word/document.xml is larger than 64 MiB; the file cannot be converted"},
        {"many_members.docx", "The file has too many parts to be a document (more than 10000)"},
        {"duplicate_member.docx",
         "The file holds two parts named word/document.xml; it cannot be converted"},
        {"picture_bomb.docx",
         "",
         {"Pictures follow.", "<!-- [image omitted: too large] -->"},
         {},
         {}},
        {"billion_laughs.docx", "", {"Laughs: \\&lol9; end."}, {"lollol"}, {}},
        {"external_entity.docx", "", {"Value: \\&xxe; end."}, {"SECRET-MARKER"}, {}},
        {"deep_nesting.docx", "", {"Before the depths."}, {"After the depths."}, {xml_limit}},
        {"many_nodes.docx", "", {"Before the crowd."}, {}, {xml_limit}},
        {"cut_mid_element.docx",
         "",
         {"Kept paragraph.\n\nCut off in"},
         {},
         {"The document's XML is malformed; conversion stopped at the damaged part"}},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.file);
        const auto converted = tavvel_test::expect_bounded_conversion(
            kMade / "hostile" / c.file, c.error, c.contains, c.absent);
        // Nothing to look at after a refusal or a failed run; the helper has already recorded what
        // was wrong, and the next file still gets its turn.
        if (!converted) continue;
        const nlohmann::json& out = *converted;
        const std::string md = out.at("markdown").get<std::string>();
        // Handled apart because how the pictures split between the two warnings is not fixed. The
        // row's empty warning list is not used, and the loop moves on before the comparison below.
        if (std::string(c.file) == "picture_bomb.docx") {
            // Every picture is refused: first by its ratio, then by the spent budget.
            const auto w = out.at("warnings");
            ASSERT_EQ(w.size(), 2u) << w.dump();
            // Each warning begins with its number, and the conversion stops at the first character
            // that is not a digit: "12 images" gives 12.
            const auto count = [](const std::string& s) { return std::stoul(s); };
            const std::string too_large = w[0].get<std::string>();
            const std::string beyond = w[1].get<std::string>();
            EXPECT_NE(too_large.find("larger than 25 MB"), std::string::npos);
            EXPECT_NE(beyond.find("beyond the import limit"), std::string::npos);
            // The split may shift, but the sum must not: each of the 1000 pictures is counted
            // once, under one reason.
            EXPECT_EQ(count(too_large) + count(beyond), 1000u);
            // Without this the test would pass even if the budget never came into play.
            EXPECT_GT(count(beyond), 0u);
            continue;
        }
        EXPECT_EQ(out.at("warnings").get<std::vector<std::string>>(), c.warnings);
        if (std::string(c.file) == "grid_span_last.docx") {
            const std::string header = md.substr(0, md.find('\n'));
            // A table row has one bar more than it has columns, so 1001 bars mean exactly 1000
            // columns.
            EXPECT_EQ(std::count(header.begin(), header.end(), '|'), 1001);
        }
    }
}

// The same sources written by LibreOffice as ODT, RTF and HTML files, converted through the
// import dispatch.
class WrittenFixtures : public DocxFixtures {};

// Each entry serves as directory name, file extension and expected source_format, so the three
// must stay equal.
const char* const kWrittenFormats[] = {"odt", "rtf", "html"};

TEST_F(WrittenFixtures, LibreOfficeFilesGiveTheirGoldenMarkdown) {
    for (const char* format : kWrittenFormats) {
        for (const char* name : kReal) {
            SCOPED_TRACE(std::string(name) + "." + format);
            const fs::path file = kMade / format / (std::string(name) + "." + format);
            convert::CancelFlag cancel{false};
            auto doc = tavvel_test::convert_path(file, cancel);
            ASSERT_TRUE(doc) << doc.error().message();
            EXPECT_EQ(doc->source_format, format);
            // Every format has golden files of its own, because the same source does not give the
            // same Markdown from each.
            const auto golden = nlohmann::ordered_json::parse(
                tavvel_test::read_file(kSources / format / (std::string(name) + ".golden.json")));
            EXPECT_EQ(as_json(*doc).dump(2), golden.dump(2));
            for (const auto& a : doc->assets)
                EXPECT_TRUE(convert::assets::is_asset_file_name(a.name));
            // The only raw HTML allowed to survive is the marker for a linked picture; any other
            // tag or comment would be markup carried over from the page.
            if (std::string(format) == "html") {
                for (const std::string& h : tavvel_test::raw_html_of(doc->markdown))
                    EXPECT_EQ(h, "<!-- [image omitted: linked file] -->");
            }
        }
    }
}

// Footnotes stand where they are cited in ODT, while pandoc gathers them at the end, so that
// measure is not held; fixtures/README.md explains the rest. pandoc's RTF reader finds no
// heading in these files, so the headings of an RTF file are judged by pandoc's reading of
// the same source written as ODT.
struct WrittenFloor {
    const char* format;
    Floor floor;
    // Null means that one reading judges all four measures.
    const char* headings_judge = nullptr;  // the format pandoc reads for headings, if another
};
// A floor of 0.0, as for the notes of the first row, switches that measure off while the score is
// still printed.
constexpr WrittenFloor kWrittenFloors[] = {
    {"odt", {"structure", 0.95, 1.0, 1.0, 0.0}},
    {"odt", {"tables", 0.9, 1.0, 0.85, 1.0}},
    {"odt", {"review", 0.7, 1.0, 1.0, 1.0}},
    {"rtf", {"structure", 0.9, 1.0, 1.0, 1.0}, "odt"},
    {"rtf", {"tables", 0.9, 1.0, 0.75, 1.0}, "odt"},
    {"rtf", {"review", 0.95, 1.0, 1.0, 1.0}, "odt"},
    {"html", {"structure", 0.9, 1.0, 1.0, 1.0}},
    {"html", {"tables", 0.95, 1.0, 0.85, 1.0}},
    {"html", {"review", 0.95, 1.0, 1.0, 1.0}},
};

TEST_F(WrittenFixtures, TextAgreesWithPandocAboveTheFloors) {
    if (!have("pandoc")) GTEST_SKIP() << "pandoc is not installed (scripts/setup)";
    tavvel_test::TempDir dir("written-agreement");
    for (const WrittenFloor& w : kWrittenFloors) {
        const Floor& f = w.floor;
        SCOPED_TRACE(std::string(f.name) + "." + w.format);
        const fs::path file = kMade / w.format / (std::string(f.name) + "." + w.format);
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::convert_path(file, cancel);
        ASSERT_TRUE(doc) << doc.error().message();
        // Scores the one converted text against pandoc's reading of the same stem in any format,
        // which lets an RTF result be judged by the ODT file.
        const auto score = [&](const char* format) {
            const fs::path judged = kMade / format / (std::string(f.name) + "." + format);
            auto scores = pandoc_agreement(dir, doc->markdown, judged, format);
            std::printf("agreement %s %-10s (pandoc -f %s) %s\n", w.format, f.name, format,
                        scores.dump().c_str());
            return scores;
        };
        const auto scores = score(w.format);
        // For RTF this runs pandoc a second time and overwrites the files of the first run; the
        // first scores were returned by value and stay valid.
        const auto heading_scores = w.headings_judge ? score(w.headings_judge) : scores;
        // Both are checked, since either run may have failed and given null.
        ASSERT_TRUE(scores.is_object() && heading_scores.is_object());
        EXPECT_GE(scores.at("words").get<double>(), f.words);
        EXPECT_GE(heading_scores.at("headings").get<double>(), f.headings);
        EXPECT_GE(scores.at("cells").get<double>(), f.cells);
        EXPECT_GE(scores.at("notes").get<double>(), f.notes);
    }
}

TEST_F(WrittenFixtures, HostileFilesGiveTheirNamedOutcomesInBoundedMemory) {
    // As with the Word files, one wide table converts and the other is refused. The XML nested too
    // deeply still yields the text before the depths with a warning, whereas RTF and HTML past
    // their limits are refused outright.
    const std::vector<Hostile> cases = {
        {"repeat.odt", "", {"| x |", "after"}, {}, {}},
        {"repeat_text.odt",
         "A table in the document is wider than 1000 columns; the file cannot be converted"},
        {"deep.odt",
         "",
         {"before"},
         {"deep"},
         {"The document's XML is too deeply nested or too large; conversion stopped there"}},
        {"content_bomb.odt", "content.xml is larger than 64 MiB; the file cannot be converted"},
        {"deep.rtf", "The RTF file nests groups too deeply (more than 1000 levels)"},
        {"cut.rtf", "The RTF file ends before all its groups are closed."},
        {"deep.html", "The HTML file is too large or complex to convert"},
        {"bold.html", "The HTML file is too large or complex to convert"},
        {"flat_bold.html", "The HTML file is too large or complex to convert"},
        {"latin1.html", "The HTML file is not UTF-8 text; save it as UTF-8 and import it again"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.file);
        const auto converted = tavvel_test::expect_bounded_conversion(
            kMade / "hostile" / c.file, c.error, c.contains, c.absent);
        if (!converted) continue;
        const nlohmann::json& out = *converted;
        const std::string md = out.at("markdown").get<std::string>();
        EXPECT_EQ(out.at("warnings").get<std::vector<std::string>>(), c.warnings);
        // The same check as for the Word table: the header is held at 1000 columns, which makes
        // 1001 bars.
        if (std::string(c.file) == "repeat.odt") {
            const std::string header = md.substr(0, md.find('\n'));
            EXPECT_EQ(std::count(header.begin(), header.end(), '|'), 1001);
        }
    }
}

}  // namespace

// writer.fodt as Writer saves it: comments and a tracked deletion, emphasis through character
// and automatic styles, text that looks like Markdown or HTML, and preformatted paragraphs.
struct WriterCase {
    const char* format;
    // How many strong and emphasised runs the rendered text must have. Three fit "strong words",
    // "direct bold" and "bold italic"; two fit "emphasised words" and "bold italic", which counts
    // for both.
    std::size_t strong, emphasis;
};
// Writer saves a character style without the style it inherits from, so "a key term" is
// plain in both; the inheritance is tested on written packages.
constexpr WriterCase kWriterCases[] = {{"docx", 3, 2}, {"odt", 3, 2}};

TEST_F(WrittenFixtures, WriterTextIsShownAsItsWordsWithoutCommentsAndWithItsEmphasis) {
    for (const WriterCase& c : kWriterCases) {
        SCOPED_TRACE(c.format);
        const fs::path file = kMade / c.format / (std::string("writer.") + c.format);
        convert::CancelFlag cancel{false};
        auto doc = tavvel_test::convert_path(file, cancel);
        ASSERT_TRUE(doc) << doc.error().message();
        // The Markdown is rendered first and the result compared, so the test holds what a reader
        // sees and leaves the converter free in how it escapes.
        const tavvel_test::Rendered r = tavvel_test::render_markdown(doc->markdown);
        EXPECT_EQ(r.headings, std::vector<std::string>{"Inserting and Deleting Page Breaks"});
        // The text contains <fontconfig> and <!-- this -->; an empty list shows that both came
        // through as words and not as HTML.
        EXPECT_EQ(r.raw_html, std::vector<std::string>{});
        EXPECT_EQ(r.strong, c.strong) << doc->markdown;
        EXPECT_EQ(r.emphasis, c.emphasis) << doc->markdown;
        // Compared whole and in order. Left unescaped, "# postmap" would turn into a heading, ">
        // not a quote" into a quotation and "1. not numbered" into a list, and each would drop out
        // of this list.
        const std::vector<std::string> paragraphs = {
            "Kept words stay.",
            "A ranged remark.",
            "Writer marks strong words, emphasised words, a key term, a plain term, direct bold "
            "and bold italic.",
            "# postmap hash:/etc/postfix/generic",
            "#",
            "> not a quote",
            "- not a list",
            "1. not numbered",
            "Configure <fontconfig> and keep <!-- this --> as text.",
            "Type set terminal <type> then `quit` or [Enter] and *stars*.",
            "Between the code.",
            "The end."};
        EXPECT_EQ(r.paragraphs, paragraphs) << doc->markdown;
        // Inside code nothing may be escaped, and indentation and empty lines must survive. The
        // neighbouring preformatted lines form one block, the later one a block of its own.
        const std::vector<std::string> code = {"# comment line\n  indented <tag> `x` *y*\n\n#",
                                               "- listing line"};
        EXPECT_EQ(r.code_blocks, code) << doc->markdown;
        // Searched in the Markdown itself, so text hidden in a comment would be found too. The
        // full stop in "range." matters: the kept paragraph says "ranged", which a search for
        // "range" would hit.
        for (const char* gone : {"Withdrawn", "Reviewer", "2026-12-17", "right title", "range."})
            EXPECT_EQ(doc->markdown.find(gone), std::string::npos) << gone;
        // Looks for this one warning among any others, as the full list is not pinned here.
        EXPECT_NE(std::find(doc->warnings.begin(), doc->warnings.end(),
                            "The document has 2 comments; they were not carried over"),
                  doc->warnings.end());
    }
}
