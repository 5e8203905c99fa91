// tavvel-invoke --out writes a raw-bytes answer to the file and nothing to standard output;
// a JSON answer is still printed.

#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

TEST(InvokeToolTest, OutWritesARawBytesAnswerToTheFile) {
    tavvel_test::TempDir dir;
    const tavvel_lib::Json args{
        {"content", "# Out\n\nText."}, {"title", "Out"}, {"includeMetadata", false}};
    const auto out = dir / "out.pdf";
    tavvel_test::write_file(out, std::string(100000, 'x'));  // truncated, not appended to
    auto r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                      {"--data-dir", (dir / "app").string(), "--out", out.string(),
                                       "export_to_pdf", args.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string pdf = tavvel_test::read_file(out);
    EXPECT_TRUE(pdf.starts_with("%PDF-"));
    EXPECT_EQ(pdf.find("xxxxxxxx"), std::string::npos);

    // A JSON answer is printed as before.
    r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                 {"--data-dir", (dir / "app").string(), "--out", out.string(),
                                  "export_to_html", args.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("\"<!DOCTYPE html>")) << r.out.substr(0, 100);
    // An empty file name is a usage error.
    r = tavvel_test::run_process(
        tavvel_test::bin_path("tavvel-invoke"),
        {"--data-dir", (dir / "app").string(), "--out=", "export_to_pdf", args.dump()});
    EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
