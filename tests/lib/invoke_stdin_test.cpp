// tavvel-invoke with "-" for its arguments reads them from standard input, so a document
// too long for one argument still reaches a command.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;

TEST(InvokeToolTest, ReadsArgumentsFromStandardInputForDash) {
    tavvel_test::TempDir dir;
    // Past what one argument of a process may hold (128 KiB on Linux).
    std::string content;
    while (content.size() < (std::size_t{1} << 20)) content += "Paragraph *with* text.\n\n";
    content += "LAST";
    const tavvel_lib::Json args{
        {"content", content}, {"title", "Long"}, {"includeMetadata", false}};
    const auto file = dir / "args.json";
    tavvel_test::write_file(file, args.dump());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tavvel_test::BackgroundProcess::Options options;
    options.stdin_fd = fd;
    auto p = tavvel_test::BackgroundProcess::start(
        tavvel_test::bin_path("tavvel-invoke"),
        {"--data-dir", (dir / "app").string(), "export_to_html", "-"}, options);
    ::close(fd);
    const auto r = p.finish(120s);
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 500);
    auto page = tavvel_lib::util::json::parse_strict(r.out);
    ASSERT_TRUE(page && page->is_string()) << r.out.substr(0, 500);
    const std::string text = page->get<std::string>();
    EXPECT_NE(text.find("<p>LAST</p>\n\n</body>\n</html>"), std::string::npos);
    EXPECT_NE(text.find("<p>Paragraph <em>with</em> text.</p>"), std::string::npos);

    // Without standard input the arguments are an empty text, which is no JSON.
    auto empty = tavvel_test::BackgroundProcess::start(
        tavvel_test::bin_path("tavvel-invoke"),
        {"--data-dir", (dir / "app").string(), "export_to_html", "-"});
    const auto e = empty.finish(120s);
    EXPECT_EQ(e.exit_code, 2) << e.out;
}

}  // namespace
