// `export_to_html` through the headless bridge on a generated 100-page document (headings,
// lists, tables, code, links), beside the cmark-gfm tool rendering the same text with its
// table, strikethrough and tasklist extensions in the same run. The tool's time includes its
// start and its file read; ours includes the bridge's JSON argument decoding and the page.
// Prints the median of each and our share of the tool's speed.
//
//   build/bin/bench_html_export [--runs N]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "lib/dispatch.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using Clock = std::chrono::steady_clock;

// About 100 printed pages: 100 sections of prose, a list, a task list, a table, code and links.
std::string make_document() {
    const char* words[] = {"agreement", "party", "clause", "term",   "notice", "payment",
                           "zażółć",    "gęślą", "日本語", "данные", "a & b",  "<tag>"};
    // The fixed seed gives the same text on every run, so timings taken at different times can be
    // compared. The multiplication relies on unsigned arithmetic wrapping on overflow.
    unsigned seed = 11;
    auto word = [&] {
        seed = seed * 1103515245u + 12345u;
        // The shift drops the lowest bits, which repeat in short cycles in a generator modulo a
        // power of two. The 12 is the length of the word list and has to change with it.
        return words[(seed >> 8) % 12];
    };
    std::string s;
    for (int page = 1; page <= 100; ++page) {
        s += fmt::format("# Section {}\n\n", page);
        for (int para = 0; para < 4; ++para) {
            for (int i = 0; i < 70; ++i) {
                s += word();
                // The first matching test wins. Of the 70 words, i = 3, 12, 21 and so on up to 66
                // give eight emphases, and i = 5, 18, 31 and 44 give links; 57 passes both tests
                // (57 % 9 = 3, 57 % 13 = 5) and becomes an emphasis.
                s += i % 9 == 3    ? " *stressed* "
                     : i % 13 == 5 ? " [a link](https://example.com/p?q=1&r=2) "
                                   : " ";
            }
            s += "\n\n";
        }
        s += "## Points\n\n";
        for (int i = 0; i < 6; ++i) s += fmt::format("- point {} with `code` and **bold**\n", i);
        s += "\n- [ ] open task\n- [x] done task\n\n";
        s += "| name | amount | note |\n|:--|--:|:-:|\n";
        for (int i = 0; i < 8; ++i)
            s += fmt::format("| row {} | {}.00 | ~~old~~ new |\n", i, i * 7);
        s += "\n```cpp\nint main() {\n    return 0;\n}\n```\n\n";
    }
    return s;
}

// Works on a copy, so sorting leaves the caller's list in run order. The list must not be empty;
// an even count gives the upper of the two middle values, such as the third of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    // The bound keeps argv[i + 1] inside the arguments, so a trailing --runs without a value is
    // ignored. Text that is no number reads as 0 and is raised to 1, which keeps the medians from
    // being taken of empty lists.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    log::set_quiet(true);

    const std::string doc = make_document();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tavvel-bench-html-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto input = dir / "doc.md";
    // The temporary stream closes at the end of this statement, so the whole document is written
    // out before the tool opens it.
    std::ofstream(input, std::ios::binary) << doc;

    // Static storage lets the handler below use the table without capturing it.
    static const CommandTable table = commands::build_table();
    shell::HeadlessApp app(
        shell::Folders::under(dir / "app"), [](std::shared_ptr<shell::Invocation> inv) {
            auto services = std::make_shared<const Services>(services_of(inv->app()));
            handle_invocation(table, std::move(services), std::move(inv));
        });
    const Json args{{"content", doc},
                    {"title", "Bench"},
                    {"includeMetadata", true},
                    {"fontFamily", "liberation-sans"}};

    std::vector<double> ours, tool;
    std::size_t page_bytes = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        const auto response = app.invoke("export_to_html", args);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!response.ok) {
            std::fprintf(stderr, "export_to_html failed: %s\n", response.value.dump().c_str());
            return 1;
        }
        // Taken after the clock has stopped, so it adds nothing to our time.
        page_bytes = response.value.get_ref<const std::string&>().size();

        t0 = Clock::now();
        const std::string command =
            fmt::format("cmark-gfm --unsafe -e table -e strikethrough -e tasklist '{}' >/dev/null",
                        input.string());
        // The call waits for a shell that runs the tool, so the shell's start is timed too. A
        // missing tool also ends in a nonzero status.
        const int status = std::system(command.c_str());
        tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 0) {
            std::fprintf(stderr, "the cmark-gfm tool failed (is it installed?)\n");
            return 1;
        }
    }
    std::filesystem::remove_all(dir);

    // A ratio above 1 means the bridge is faster: 12 ms for the tool against 4 ms for ours prints
    // 3.00.
    const double o = median(ours), t = median(tool);
    std::printf("document: %.1f KB, page: %.1f KB, runs: %d\n", doc.size() / 1024.0,
                page_bytes / 1024.0, runs);
    std::printf("cmark-gfm tool (start, read, render): %8.2f ms  median\n", t);
    std::printf("export_to_html via the bridge:        %8.2f ms  median\n", o);
    std::printf("ratio (tool time / ours): %.2f\n", t / o);
    return 0;
}
