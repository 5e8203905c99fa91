// The one-command runner reads its JSON arguments from standard input when given "-": a
// placeholder extraction too long for a command line comes back as from the bridge. And a PDF
// series made one command at a time, its bytes moved raw: the export's answer written with
// --out, saved with --body-file and the folder and name in percent-encoded headers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;

tavvel_test::ProcessResult invoke_with_stdin(const std::string& data_dir,
                                             const std::string& command,
                                             const std::string& input_file) {
    // Close-on-exec keeps this descriptor itself from staying open in the started program, which
    // should hold the file only as its standard input. The parent's copy is closed once the
    // program has started.
    const int fd = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    tavvel_test::BackgroundProcess::Options options;
    options.stdin_fd = fd;
    auto p = tavvel_test::BackgroundProcess::start(tavvel_test::bin_path("tavvel-invoke"),
                                                   {"--data-dir", data_dir, command, "-"}, options);
    ::close(fd);
    return p.finish(std::chrono::seconds(120));
}

// A data folder under dir/home whose one workspace root is dir/out, given back.
std::filesystem::path home_with_root(const tavvel_test::TempDir& dir) {
    // The canonical path has no symbolic links left in it, so the path given back can be compared
    // as text with the createdPath the command answers.
    const std::filesystem::path out = std::filesystem::canonical(dir.path()) / "out";
    std::filesystem::create_directories(out);
    const std::filesystem::path data = dir.path() / "home" / "data" / "com.tavvel.app";
    std::filesystem::create_directories(data);
    // Dumping the path as JSON gives a double-quoted string, which YAML reads too, so special
    // characters in the path cannot break the settings file.
    tavvel_test::write_file(data / "settings.yaml", "workspaces:\n  roots:\n    - path: " +
                                                        Json(out.string()).dump() + "\n");
    return out;
}

TEST(PlaceholderInvoke, ArgumentsComeFromStandardInput) {
    tavvel_test::TempDir dir("tavvel-ph-invoke");
    // Longer than one command-line argument may be.
    std::string text(200'000, 'x');
    // The 200,000 letters fill offsets 0 to 199,999 and the space sits at 200,000, so the bracket
    // opens at 200,001. "[LAST:date]" is 11 characters long, which puts the exclusive end at
    // 200,012.
    text += " [LAST:date]";
    tavvel_test::write_file(dir / "args.json", Json({{"text", text}}).dump());
    const auto r = invoke_with_stdin((dir / "home").string(), "extract_placeholders",
                                     (dir / "args.json").string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Parsing starts at the first bracket, so anything printed ahead of the array does not disturb
    // it.
    const auto start = r.out.find('[');
    ASSERT_NE(start, std::string::npos) << r.out;
    EXPECT_EQ(
        Json::parse(r.out.substr(start)).dump(),
        R"([{"name":"LAST","placeholderType":"date","occurrences":[{"format":"bracket","start":200001,"end":200012}]}])");

    // The object breaks off after the colon. Arguments that cannot be read end with exit code 2,
    // while a command that ran and refused ends with 1, as in the series test below.
    tavvel_test::write_file(dir / "bad.json", "{\"text\":");
    const auto bad = invoke_with_stdin((dir / "home").string(), "extract_placeholders",
                                       (dir / "bad.json").string());
    EXPECT_EQ(bad.exit_code, 2) << bad.out;
}

TEST(PlaceholderInvoke, APdfSeriesOneCommandAtATime) {
    tavvel_test::TempDir dir("tavvel-ph-series");
    const std::filesystem::path out = home_with_root(dir);
    const std::string home = (dir.path() / "home").string();
    // Each call is a process of its own, so nothing but the files under home and the output folder
    // carries over from one step to the next. The list is taken by value because the data folder
    // option is inserted at its front.
    auto invoke = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--data-dir", home});
        return tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"), args);
    };

    // The repeated client forces a numbered name, and the third has a letter beyond ASCII, spaces
    // and an ampersand, which the header must carry encoded.
    const Json rows = Json::array(
        {{{"CLIENT", "Acme"}}, {{"CLIENT", "Acme"}}, {{"CLIENT", "M\xc3\xbcller & Co"}}});
    const auto plan =
        invoke({"plan_filled_documents",
                Json({{"directory", out.string()}, {"filename", "{{CLIENT}}.pdf"}, {"rows", rows}})
                    .dump()});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    const Json planned = Json::parse(plan.out);
    const std::vector<std::string> want = {"Acme.pdf", "Acme-2.pdf", "M\xc3\xbcller & Co.pdf"};
    // Percent-encoding works on the UTF-8 bytes: ü is C3 BC and becomes %C3%BC, a space becomes
    // %20 and & becomes %26. The order must match `want`, since both are indexed by row.
    const std::vector<std::string> encoded = {"Acme.pdf", "Acme-2.pdf",
                                              "M%C3%BCller%20%26%20Co.pdf"};
    ASSERT_EQ(planned.size(), 3u) << plan.out;
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(planned[i]["filename"], want[i]) << plan.out;
        const std::string client = rows[i]["CLIENT"].get<std::string>();
        const auto filled =
            invoke({"apply_placeholders",
                    Json({{"text", "# Invoice for {{CLIENT}}\n"}, {"values", rows[i]}}).dump()});
        ASSERT_EQ(filled.exit_code, 0) << filled.err;
        // The exported bytes are kept outside the output folder, one file per row, so that the
        // saved copies can be compared with them and row 0 can be sent a second time at the end.
        const std::string pdf = (dir.path() / ("row" + std::to_string(i) + ".bin")).string();
        // apply_placeholders prints its result as a JSON string, so it is parsed back to plain
        // text before it becomes the content. With --out the PDF bytes go to the file and are not
        // mixed with printed text.
        const auto exported = invoke({"--out", pdf, "export_to_pdf",
                                      Json({{"content", Json::parse(filled.out)},
                                            {"title", client},
                                            {"includeMetadata", false}})
                                          .dump()});
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        // The header name is written "Directory" here and "directory" further down; both must be
        // accepted, so the letter case of a header name carries no meaning.
        const auto saved = invoke({"--body-file", pdf, "--header", "Directory:" + out.string(),
                                   "--header", "filename:" + encoded[i], "write_filled_output"});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        EXPECT_EQ(Json::parse(saved.out),
                  Json({{"createdPath", (out / want[i]).string()}, {"filename", want[i]}}));
        EXPECT_EQ(tavvel_test::read_file(out / want[i]), tavvel_test::read_file(pdf));
        const auto text =
            tavvel_test::run_process("/usr/bin/pdftotext", {(out / want[i]).string(), "-"});
        EXPECT_NE(text.out.find("Invoice for " + client), std::string::npos) << text.out;
    }
    // The same name again is refused and the file stays as it was.
    const auto again = invoke({"--body-file", (dir.path() / "row0.bin").string(), "--header",
                               "directory:" + out.string(), "--header", "filename:Acme-2.pdf",
                               "write_filled_output"});
    // Exit code 1 marks a refusal by the command itself, and its message goes to standard error
    // with a single line feed behind it.
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "A file with that name already exists: Acme-2.pdf\n");
    EXPECT_EQ(tavvel_test::read_file(out / "Acme-2.pdf"),
              tavvel_test::read_file(dir.path() / "row1.bin"));
}

// tavvel-invoke with `args`, standard input from `input_file`, and what it used at its peak.
struct Measured {
    // Stays -1 when a file cannot be opened, or when the fork or the wait fails, so such a run
    // cannot pass for an exit code of the program.
    int exit_code = -1;
    std::string err;
    // On Linux ru_maxrss counts KiB, which is why the limits in the test below are written as a
    // number of MiB times 1024.
    long peak_rss_kib = 0;
};

// The child is forked and waited for by hand because wait4 returns the resource usage of exactly
// that one process.
Measured invoke_measured(const std::vector<std::string>& args, const std::string& input_file,
                         const std::filesystem::path& err_file) {
    const std::string program = tavvel_test::bin_path("tavvel-invoke");
    // The array holds pointers into `program` and `args`, so neither may change or go away before
    // execv has run. It is built before the fork, which leaves the child nothing to allocate, and
    // execv needs the null pointer at its end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int in = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Measured m;
    if (in < 0 || err < 0) return m;
    const pid_t pid = ::fork();
    // dup2 gives descriptors 0, 1 and 2 without the close-on-exec flag, so they survive execv
    // while the originals opened with O_CLOEXEC close by themselves. If execv fails, _exit(127)
    // ends the child at once; returning would run the rest of the tests a second time in the copy.
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(err, 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(err);
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        // A child killed by a signal is reported as 128 plus the signal number, so a kill with
        // signal 9 shows up as 137 and is not taken for a normal exit.
        m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m.peak_rss_kib = usage.ru_maxrss;
    }
    m.err = tavvel_test::read_file(err_file);
    return m;
}

// 40 MiB written out as JSON numbers: reading them as a document of values costs far more
// than the bytes, so they are refused before that and told the way that costs only the bytes.
TEST(PlaceholderInvoke, BytesSentAsNumbersCannotTakeGigabytes) {
    tavvel_test::TempDir dir("tavvel-ph-numbers");
    const std::filesystem::path out = home_with_root(dir);
    // 40 << 20 is 41,943,040, about five times the 8,388,608 values the reader accepts.
    const std::size_t size = std::size_t{40} << 20;
    std::string args =
        R"({"directory":)" + Json(out.string()).dump() + R"(,"filename":"big.pdf","contents":[)";
    // Each number after the first takes two bytes, a comma and a digit, so the text grows to about
    // 80 MiB. Reserving that beforehand avoids growing and copying the string on the way.
    args.reserve(args.size() + 2 * size + 8);
    for (std::size_t i = 0; i < size; ++i) args += i ? ",7" : "7";
    args += "]}";
    tavvel_test::write_file(dir / "args.json", args);
    // Swapping with an empty string gives the memory back, which clear() need not do. The forked
    // child begins as a copy of this process, so 80 MiB still resident here could count toward the
    // peak measured for it.
    std::string().swap(args);
    const std::string home = (dir.path() / "home").string();

    const auto numbers = invoke_measured({"--data-dir", home, "write_filled_output", "-"},
                                         (dir / "args.json").string(), dir / "err.txt");
    // The refusal comes while the arguments are being read, hence exit code 2 and no file in the
    // folder.
    EXPECT_EQ(numbers.exit_code, 2) << numbers.err;
    EXPECT_EQ(numbers.err,
              "The arguments are not valid JSON: the JSON text holds more than 8388608 values; "
              "send large contents as raw bytes with --body-file\n");
    // The text is 80 MiB; its values may cost a few times that, never the sixteen-fold whole.
    EXPECT_LT(numbers.peak_rss_kib, 600 * 1024) << numbers.err;
    EXPECT_FALSE(std::filesystem::exists(out / "big.pdf"));

    // Byte 7 repeated is the same content the numbers spelled out, so both runs ask for the same
    // 40 MiB file and differ only in how it is sent.
    tavvel_test::write_file(dir / "big.bin", std::string(size, '\x07'));
    // Nothing is read from standard input in this run: the folder and the name come from headers
    // and the contents from the file, so /dev/null stands in for the arguments.
    const auto raw = invoke_measured(
        {"--data-dir", home, "--body-file", (dir / "big.bin").string(), "--header",
         "directory:" + out.string(), "--header", "filename:big.pdf", "write_filled_output"},
        "/dev/null", dir / "err.txt");
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(std::filesystem::file_size(out / "big.pdf"), size);
    // The file's bytes, held a few times over on the way, and the program itself.
    EXPECT_LT(raw.peak_rss_kib, 400 * 1024) << raw.err;
}

}  // namespace
