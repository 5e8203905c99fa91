// The test tool the shell-level checks drive: each step over standard input gives what the
// library gives, bytes kept as they are (CR, NUL, bytes that are not UTF-8).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/export/image_filter.hpp"
#include "services/export/math_dollars.hpp"
#include "services/export/soft_breaks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;
using tavvel_test::TempDir;

// Passes the input through a file and a redirection, so NUL and other bytes reach the tool
// unchanged. The arguments are not quoted, so the shell splits them into words, and exec makes the
// exit code the tool's own. Each call overwrites the same input file.
tavvel_test::ProcessResult run_tool(const TempDir& tmp, const std::string& input,
                                    const std::string& args) {
    tavvel_test::write_file(tmp / "input", input);
    return tavvel_test::run_process(
        "/bin/sh", {"-c", "exec '" + tavvel_test::bin_path("export-passes") + "' " + args + " < '" +
                              (tmp / "input").string() + "'"});
}

TEST(ExportPassesTool, StepsOverStandardInput) {
    TempDir tmp;
    // The NUL is added as a string of its own, because inside the literal it would end the text
    // there.
    const std::string doc =
        std::string("one $a\r\ntwo\n```\n$b\n```\n![w](http://w) ![k](/k.png)\n") +
        std::string(1, '\0') + "\xff tail\n";
    struct Row {
        const char* args;
        std::string input;
        std::optional<std::string> out;  // nullopt: the parser's own words, not compared
        int exit_code;
    };
    const std::string text = "a $1\nb ![w](http://w) ![k](/k.png)\n";
    // The first two rows take their expected text from the library, so they compare the tool with
    // it and not with fixed words. An allow option without a path permits no image, so both shrink
    // to their alternative text. For images, null counts as an empty list. Exit code 1 means
    // refused input, and 2 an unknown step.
    const Row rows[] = {
        {"soft-breaks", doc, preserve_soft_line_breaks(doc), 0},
        {"dollars", doc, escape_math_dollars(doc), 0},
        {"filter --allow /k.png", text, "a $1\nb w ![k](/k.png)\n", 0},
        {"filter --allow", text, "a $1\nb w k\n", 0},
        {"filter --allow /k.png", doc, std::nullopt, 1},  // not UTF-8: refused, not passed on
        {"xref", doc, "", 0},
        {"images", "null", "", 0},
        {"images", "[]", "", 0},
        {"images", "{}", "invalid type: map, expected a sequence\n", 1},
        {"images", R"([{"id":"aaaaaaaaaaaaaaaa","mime":"image/png"}])", "missing field `data`\n",
         1},
        {"images", R"([["short","image/png","QQ=="]])", "invalid export image id\n", 1},
        {"nonsense", "", "", 2},
    };
    for (const Row& row : rows) {
        const auto r = run_tool(tmp, row.input, row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.args << ": " << r.err;
        // Where no text is expected, the exit code alone decides.
        if (row.out) EXPECT_EQ(r.out, *row.out) << row.args;
    }
}

}  // namespace
