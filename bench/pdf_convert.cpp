// A text PDF of 200 pages (headings, paragraphs, lists), printed once by LibreOffice
// headless from a generated flat ODT file and kept in the build tree, converted by our PDF
// converter and by pdftotext (poppler-utils, plain and -layout) on the same file in the same
// run. Prints the pages per second of each and our time as a multiple of pdftotext's.
// pdftotext's time includes its start-up, which is small beside it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "convert/converted.hpp"
#include "convert/pdf.hpp"
#include "filesystem/private_files.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace convert = tavvel_lib::convert;

constexpr int kPages = 200;

const fs::path kDir = fs::path(TAVVEL_BIN_DIR).parent_path() / "bench-pdf";
const fs::path kPdf = kDir / "pages200.pdf";

std::string flat_odt() {
    std::string body;
    const char* words[] = {"agreement", "party", "clause",  "term",   "notice", "payment",
                           "delivery",  "goods", "service", "period", "zażółć", "données"};
    unsigned seed = 11;
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            if (i) s += ' ';
            s += words[(seed >> 16) % 12];
        }
        return s;
    };
    for (int page = 0; page < kPages; ++page) {
        body += fmt::format("<text:p text:style-name=\"H\">Section {}</text:p>", page + 1);
        for (int p = 0; p < 5; ++p) body += "<text:p>" + sentence(60) + ".</text:p>";
        body += "<text:list text:style-name=\"L\">";
        for (int i = 0; i < 3; ++i)
            body += "<text:list-item><text:p>" + sentence(8) + "</text:p></text:list-item>";
        body += "</text:list><text:p text:style-name=\"Break\"/>";
    }
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles>
 <style:style style:name="H" style:family="paragraph"><style:text-properties fo:font-size="16pt" fo:font-weight="bold"/></style:style>
 <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-after="page"/></style:style>
 <text:list-style style:name="L"><text:list-level-style-bullet text:level="1" text:bullet-char="•"/></text:list-style>
</office:automatic-styles>
<office:body><office:text>)" +
           body + "</office:text></office:body></office:document>";
}

bool make_pdf() {
    if (fs::exists(kPdf)) return true;
    fs::create_directories(kDir);
    const fs::path source = kDir / "pages200.fodt";
    std::ofstream(source) << flat_odt();
    const std::string cmd = fmt::format(
        "soffice -env:UserInstallation=file://{}/lo-profile --headless --norestore "
        "--convert-to pdf --outdir '{}' '{}' >/dev/null 2>&1",
        kDir.string(), kDir.string(), source.string());
    const bool made = std::system(cmd.c_str()) == 0 && fs::exists(kPdf);
    std::error_code ec;
    fs::remove_all(kDir / "lo-profile", ec);
    return made;
}

// The corpus opened once, as the import commands open a file.
std::optional<tavvel_lib::filesystem::private_files::OpenedFile> open_corpus() {
    auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
        kPdf, tavvel_lib::filesystem::private_files::PrivateFiles{});
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

void BM_TavvelPdf(benchmark::State& state) {
    convert::CancelFlag cancel{false};
    std::size_t bytes = 0;
    const auto opened = open_corpus();
    if (!opened) {
        state.SkipWithError("the corpus cannot be opened");
        return;
    }
    for (auto _ : state) {
        auto doc = convert::pdf::convert({kPdf, opened->fd.get()}, "t", "t", cancel);
        if (!doc) {
            state.SkipWithError(doc.error().message().c_str());
            return;
        }
        bytes = doc->markdown.size();
        benchmark::DoNotOptimize(doc->markdown.data());
    }
    state.counters["markdown_bytes"] = static_cast<double>(bytes);
    state.counters["pages_per_s"] =
        benchmark::Counter(kPages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TavvelPdf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Seconds of one pdftotext run (with `flags`), the best of `runs`; negative when it cannot run.
double pdftotext_seconds(int runs, const char* flags = "") {
    double best = -1;
    const std::string cmd =
        fmt::format("pdftotext {} '{}' /dev/null 2>/dev/null", flags, kPdf.string());
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return -1;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (best < 0 || s < best) best = s;
    }
    return best;
}

double our_seconds(int runs) {
    convert::CancelFlag cancel{false};
    double best = -1;
    const auto opened = open_corpus();
    if (!opened) return -1;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto doc = convert::pdf::convert({kPdf, opened->fd.get()}, "t", "t", cancel);
        if (!doc) return -1;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (best < 0 || s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    tavvel_lib::log::set_quiet(true);
    if (!make_pdf()) {
        std::fprintf(stderr, "LibreOffice could not make the 200-page file (scripts/setup)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ours = our_seconds(5);
    const double theirs = pdftotext_seconds(5);
    const double layout = pdftotext_seconds(5, "-layout");
    if (theirs < 0 || layout < 0 || ours < 0) {
        std::printf("a converter could not run; no comparison\n");
        return 0;
    }
    std::printf(
        "200-page PDF (%ju bytes): ours %.1f ms (%.0f pages/s), pdftotext %.1f ms (%.0f "
        "pages/s), pdftotext -layout %.1f ms; ours takes %.2fx pdftotext's time and %.2fx "
        "pdftotext -layout's (goal: at most 1)\n",
        static_cast<uintmax_t>(fs::file_size(kPdf)), ours * 1e3, kPages / ours, theirs * 1e3,
        kPages / theirs, layout * 1e3, ours / theirs, ours / layout);
    return 0;
}
