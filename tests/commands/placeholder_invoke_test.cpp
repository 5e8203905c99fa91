// The one-command runner reads its JSON arguments from standard input when given "-": a
// placeholder extraction too long for a command line comes back as from the bridge.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;

tavvel_test::ProcessResult invoke_with_stdin(const std::string& data_dir,
                                             const std::string& command,
                                             const std::string& input_file) {
    const int fd = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    tavvel_test::BackgroundProcess::Options options;
    options.stdin_fd = fd;
    auto p = tavvel_test::BackgroundProcess::start(tavvel_test::bin_path("tavvel-invoke"),
                                                   {"--data-dir", data_dir, command, "-"}, options);
    ::close(fd);
    return p.finish(std::chrono::seconds(120));
}

TEST(PlaceholderInvoke, ArgumentsComeFromStandardInput) {
    tavvel_test::TempDir dir("tavvel-ph-invoke");
    // Longer than one command-line argument may be.
    std::string text(200'000, 'x');
    text += " [LAST:date]";
    tavvel_test::write_file(dir / "args.json", Json({{"text", text}}).dump());
    const auto r = invoke_with_stdin((dir / "home").string(), "extract_placeholders",
                                     (dir / "args.json").string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto start = r.out.find('[');
    ASSERT_NE(start, std::string::npos) << r.out;
    EXPECT_EQ(
        Json::parse(r.out.substr(start)).dump(),
        R"([{"name":"LAST","placeholderType":"date","occurrences":[{"format":"bracket","start":200001,"end":200012}]}])");

    tavvel_test::write_file(dir / "bad.json", "{\"text\":");
    const auto bad = invoke_with_stdin((dir / "home").string(), "extract_placeholders",
                                       (dir / "bad.json").string());
    EXPECT_EQ(bad.exit_code, 2) << bad.out;
}

}  // namespace
