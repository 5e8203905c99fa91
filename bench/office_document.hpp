/*
 * Builds one synthetic document, has LibreOffice convert it to the requested format, and measures
 * a converter and pandoc on the result. The generated file has to exist before anything is timed,
 * so the benchmark entry point makes it first and stops if that fails. The same format string then
 * picks the file for the Google Benchmark loop, for the separate best-of runs and for pandoc. Both
 * timing helpers report failure as a negative number of seconds, and the pages per second come
 * from the nominal page count.
 */
#pragma once
// The 300-page document of the import benchmarks: a generated flat ODT file (headings, 3,000
// paragraphs with emphasis and footnotes, lists and tables) that LibreOffice headless writes
// once in the wanted format into the build tree, and the best-of timing of a converter and
// of pandoc (-t commonmark) on the same file.

#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "convert/converted.hpp"
#include "filesystem/private_files.hpp"

namespace bench_office {

namespace fs = std::filesystem;

// A page here is a unit of generated content, not a measured sheet: no page breaks are written.
// The file names carry 300 as plain text and existing files are reused, so changing this count
// also means renaming or deleting them.
inline constexpr int kPages = 300;
inline constexpr int kParagraphsPerPage = 10;

// A sibling of the binary folder: with binaries in build/bin the files go to build/bench-docx.
inline const fs::path kDir = fs::path(TAVVEL_BIN_DIR).parent_path() / "bench-docx";
// The format doubles as file extension, LibreOffice's conversion target and pandoc's reader name,
// so it has to be valid for all three.
inline fs::path file_of(const std::string& format) { return kDir / ("pages300." + format); }

inline std::string flat_odt() {
    std::string body;
    const char* words[] = {"agreement", "party", "clause",  "term",   "notice", "payment",
                           "delivery",  "goods", "service", "period", "zażółć", "données"};
    unsigned seed = 11;
    // Joins n words with single blanks, none at either end. Each call moves the shared seed on, so
    // adding or removing a call changes the text that follows. The words hold no XML special
    // characters and go into the markup unescaped.
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            if (i) s += ' ';
            s += words[(seed >> 16) % 12];
        }
        return s;
    };
    int note = 0;
    for (int page = 0; page < kPages; ++page) {
        // Gives 100 headings whose levels alternate: page 0 gets level 1, page 3 level 2, page 6
        // level 1.
        if (page % 3 == 0)
            body += fmt::format("<text:h text:outline-level=\"{}\">Section {}</text:h>",
                                1 + page % 2, page);
        for (int p = 0; p < kParagraphsPerPage; ++p) {
            body += "<text:p>" + sentence(20) + " <text:span text:style-name=\"B\">" + sentence(4) +
                    "</text:span> " + sentence(25);
            // True for the first paragraph of every third page, just below its heading: page 3
            // gives 3 * 10 + 0 = 30. That makes 100 footnotes out of 3,000 paragraphs. The
            // paragraph is still open here, so the note sits inside it.
            if ((page * kParagraphsPerPage + p) % 30 == 0)
                body += fmt::format(
                    "<text:note text:note-class=\"footnote\"><text:note-citation>{0}"
                    "</text:note-citation><text:note-body><text:p>Note {0}: {1}</text:p>"
                    "</text:note-body></text:note>",
                    ++note, sentence(8));
            body += "</text:p>";
        }
        if (page % 5 == 0) {
            body += "<text:list text:style-name=\"L\">";
            for (int i = 0; i < 5; ++i)
                body += "<text:list-item><text:p>" + sentence(8) + "</text:p></text:list-item>";
            body += "</text:list>";
        }
        if (page % 10 == 0) {
            // The repeat count of 4 must match the number of cells written for each row below.
            body += "<table:table><table:table-column table:number-columns-repeated=\"4\"/>";
            for (int r = 0; r < 6; ++r) {
                body += "<table:table-row>";
                for (int c = 0; c < 4; ++c)
                    body +=
                        "<table:table-cell><text:p>" + sentence(3) + "</text:p></table:table-cell>";
                body += "</table:table-row>";
            }
            body += "</table:table>";
        }
    }
    // The automatic styles define the names B and L that the body refers to, for bold spans and
    // bulleted lists; renaming one means changing both places.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles>
 <style:style style:name="B" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
 <text:list-style style:name="L"><text:list-level-style-bullet text:level="1" text:bullet-char="•"/></text:list-style>
</office:automatic-styles>
<office:body><office:text>)" +
           body + "</office:text></office:body></office:document>";
}

// Makes the file once; false when LibreOffice could not.
inline bool make(const std::string& format) {
    const fs::path target = file_of(format);
    // An existing file is taken as it is, so a change to the generated text has no effect until
    // the old file is deleted.
    if (fs::exists(target)) return true;
    fs::create_directories(kDir);
    const fs::path source = kDir / "pages300.fodt";
    std::ofstream(source) << flat_odt();
    // A profile folder of its own keeps this run apart from the user's settings and from a
    // LibreOffice that is already open. The output takes the source's base name, so pages300.fodt
    // becomes the pages300 file that the target path expects.
    const std::string cmd = fmt::format(
        "soffice -env:UserInstallation=file://{}/lo-profile --headless --norestore "
        "--convert-to {} --outdir '{}' '{}' >/dev/null 2>&1",
        kDir.string(), format, kDir.string(), source.string());
    // The exit status alone is not enough, since soffice can report success without writing a
    // file.
    const bool made = std::system(cmd.c_str()) == 0 && fs::exists(target);
    std::error_code ec;
    // With the error code passed in, a failed cleanup does not throw and leaves the result
    // unchanged.
    fs::remove_all(kDir / "lo-profile", ec);
    return made;
}

// Seconds of one pandoc run, the best of `runs`; negative when pandoc cannot run.
inline double pandoc_seconds(const std::string& format, int runs) {
    double best = -1;
    // Each timed run includes the start of the shell and of pandoc, as well as reading the file.
    const std::string cmd = fmt::format("pandoc -f {} -t commonmark '{}' -o /dev/null 2>/dev/null",
                                        format, file_of(format).string());
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // One failed run discards the earlier timings, so a returned time means that all the runs
        // succeeded.
        if (std::system(cmd.c_str()) != 0) return -1;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// Seconds of one conversion, the best of `runs`; negative when it fails.
inline double our_seconds(const std::function<bool()>& convert, int runs) {
    // The negative start value marks that nothing has been timed yet; asking for zero runs
    // therefore returns the same value as a failure.
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!convert()) return -1;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// Prints both timings and our speed as a multiple of pandoc's.
inline void print_ratio(const std::string& format, double ours, double theirs) {
    std::string label = format;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (theirs < 0) {
        std::printf("pandoc could not run; no comparison\n");
        return;
    }
    // For example, 0.05 s for ours and 1.5 s for pandoc print 6000 and 200 pages/s and a factor of
    // 30.0.
    std::printf(
        "%d-page %s (%ju bytes): ours %.1f ms (%.0f pages/s), pandoc %.1f ms (%.0f pages/s); "
        "ours is %.1fx pandoc's speed\n",
        kPages, label.c_str(), static_cast<uintmax_t>(fs::file_size(file_of(format))), ours * 1e3,
        kPages / ours, theirs * 1e3, kPages / theirs, theirs / ours);
}

using Converter = tavvel_lib::Result<tavvel_lib::convert::ConvertedDocument> (*)(
    const tavvel_lib::convert::SourceFile&, const std::string&, const std::string&,
    const tavvel_lib::convert::CancelFlag&);

// One conversion of the format's file, opened as the import commands open it, its Markdown
// size in `bytes`; false when it failed.
inline bool convert_once(Converter convert, const std::string& format,
                         std::size_t* bytes = nullptr) {
    tavvel_lib::convert::CancelFlag cancel{false};
    // The converter receives only the raw descriptor, so this object has to stay alive until the
    // conversion returns.
    auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
        file_of(format), tavvel_lib::filesystem::private_files::PrivateFiles{});
    if (!opened) return false;
    auto doc = convert({file_of(format), opened->fd.get()}, "t", "t", cancel);
    if (!doc) return false;
    if (bytes) *bytes = doc->markdown.size();
    // Keeps the compiler from treating the converted text as unused and dropping work from the
    // timed loop.
    benchmark::DoNotOptimize(doc->markdown.data());
    return true;
}

// The whole benchmark program for one format: the file made, our converter timed by Google
// Benchmark (named `name`), then ours and pandoc's best of runs side by side.
inline int run_office_benchmark(int argc, char** argv, const std::string& format,
                                const std::string& name, Converter convert) {
    if (!make(format)) {
        std::fprintf(stderr, "LibreOffice could not make the 300-page file (scripts/setup)\n");
        return 1;
    }
    // The lambda captures by copy because it is only stored here and runs later, in
    // RunSpecifiedBenchmarks.
    benchmark::RegisterBenchmark(name.c_str(),
                                 [convert, format](benchmark::State& state) {
                                     std::size_t bytes = 0;
                                     for (auto _ : state) {
                                         if (!convert_once(convert, format, &bytes)) {
                                             // SkipWithError does not leave the loop by itself,
                                             // hence the return.
                                             state.SkipWithError("the conversion failed");
                                             return;
                                         }
                                     }
                                     state.counters["markdown_bytes"] = static_cast<double>(bytes);
                                     // The flag multiplies the page count by the iterations and
                                     // divides by the elapsed time: 40 conversions in 2 s give 300
                                     // * 40 / 2 = 6000 pages/s.
                                     state.counters["pages_per_s"] = benchmark::Counter(
                                         kPages, benchmark::Counter::kIsIterationInvariantRate);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    // Removes the library's own flags from the arguments and applies them, so it has to come
    // before the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Timed again outside Google Benchmark so that both sides of the ratio are best-of wall times,
    // five runs for ours and three for pandoc. Opening the file counts in ours too.
    const double ours = our_seconds([&] { return convert_once(convert, format); }, 5);
    print_ratio(format, ours, pandoc_seconds(format, 3));
    return 0;
}

}  // namespace bench_office
