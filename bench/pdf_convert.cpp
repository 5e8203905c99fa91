// A text PDF of 200 pages (headings, paragraphs, lists) and a picture-heavy one of 30 pages
// (60 distinct pictures between paragraphs), printed once by LibreOffice headless from
// generated flat ODT files and kept in the build tree, converted by our PDF converter and by
// pdftotext (poppler-utils, plain and -layout) on the same file in the same run. Prints the
// pages per second of each and our time as a multiple of pdftotext's. pdftotext's time
// includes its start-up, which is small beside it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "convert/converted.hpp"
#include "convert/pdf.hpp"
#include "convert/png.hpp"
#include "filesystem/private_files.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace convert = tavvel_lib::convert;

// flat_odt writes this many sections and the pages-per-second figures divide it by time, but
// make_pdf reuses a PDF that is already there. After changing it, delete pages200.pdf, or the
// rates will count pages the old file does not have.
constexpr int kPages = 200;

// A TAVVEL_BIN_DIR of build/bin gives build/bench-pdf, beside the programs rather than among them.
// kPdf and kPicturePdf are built from this path at start-up, so it has to stay declared above
// them.
const fs::path kDir = fs::path(TAVVEL_BIN_DIR).parent_path() / "bench-pdf";
const fs::path kPdf = kDir / "pages200.pdf";
constexpr int kPicturePages = 30;
const fs::path kPicturePdf = kDir / "pictures30.pdf";

// Builds the text corpus as one XML string. Each section has a heading, five paragraphs of 60
// words, three bullets of 8 words and a page break; the fixed seed makes every call return the
// same text.
std::string flat_odt() {
    std::string body;
    const char* words[] = {"agreement", "party", "clause",  "term",   "notice", "payment",
                           "delivery",  "goods", "service", "period", "zażółć", "données"};
    unsigned seed = 11;
    // Takes `seed` by reference, so each sentence carries on the sequence where the last one
    // stopped instead of repeating it.
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            // The unsigned product wraps modulo 2^32, which is well defined. The word is picked
            // from the upper bits because the low bits of such a generator repeat after very few
            // steps.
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
        // The empty Break paragraph ends the page, so the next section starts on a new one. The
        // rates count sections as pages, which holds only while a section fits on a single page.
        body += "</text:list><text:p text:style-name=\"Break\"/>";
    }
    // The header declares the styles H, Break and L that the body refers to by name. The body goes
    // in without XML escaping, so no entry of `words` may contain an ampersand or an angle
    // bracket.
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

// Makes the PDF only when it is absent and tells whether it is there afterwards. A changed `odt`
// has no effect until the old PDF is deleted.
bool make_pdf(const fs::path& pdf, const std::string& odt) {
    if (fs::exists(pdf)) return true;
    fs::create_directories(kDir);
    // LibreOffice names its output after the input's stem, so pages200.fodt has to stand for
    // pages200.pdf or the check after the run would look for the wrong file.
    fs::path source = pdf;
    source.replace_extension(".fodt");
    // The temporary stream closes at the end of this statement, so the whole source is on disk
    // before soffice opens it.
    std::ofstream(source) << odt;
    const std::string cmd = fmt::format(
        "soffice -env:UserInstallation=file://{}/lo-profile --headless --norestore "
        "--convert-to pdf --outdir '{}' '{}' >/dev/null 2>&1",
        kDir.string(), kDir.string(), source.string());
    // Both conditions are needed: an exit status of 0 alone does not prove that the PDF was
    // written.
    const bool made = std::system(cmd.c_str()) == 0 && fs::exists(pdf);
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing; `made` is already settled by
    // then.
    fs::remove_all(kDir / "lo-profile", ec);
    return made;
}

// A picture unlike the others: waves and noise, so that neither the planner takes it for a
// repeated decoration nor PNG packs it to nothing.
std::string picture_png(unsigned seed) {
    const uint32_t w = 640, h = 400;
    std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
    // Multiplying by a large odd number spreads neighbouring seeds far apart, and the added 1
    // keeps seed 0 from starting at zero.
    unsigned noise = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                noise = noise * 1103515245u + 12345u;
                // The seed shifts the phase of the whole wave, while (x + c) % 3 gives the colour
                // channels of one pixel different vertical frequencies.
                const double wave = std::sin(seed + x * 0.013 + y * 0.007 * (1 + (x + c) % 3));
                // Four bytes per pixel, row by row: x = 1, y = 1, c = 2 lands at (640 + 1) * 4 + 2
                // = 2566. Channel 3 is alpha and stays opaque.
                rgba[(std::size_t{y} * w + x) * 4 + c] =
                    c == 3 ? 255 : static_cast<uint8_t>(127 + 100 * wave + ((noise >> 16) & 31));
            }
    const auto png = convert::png::encode_png(rgba, w, h);
    return png ? std::string(png->begin(), png->end()) : std::string();
}

// Each page gets a heading and two pairs of paragraph and picture. The picture seed is page * 2 +
// k, which runs from 0 to 59 over 30 pages, so no two pictures share one.
std::string picture_odt() {
    std::string body;
    unsigned seed = 5;
    for (int page = 0; page < kPicturePages; ++page) {
        body += fmt::format("<text:p text:style-name=\"H\">Section {}</text:p>", page + 1);
        for (int k = 0; k < 2; ++k) {
            seed = seed * 1103515245u + 12345u;
            // Gives 15 to 89 words, so the pictures sit at varying heights on their pages.
            const int words = 15 + static_cast<int>((seed >> 16) % 75);
            std::string para;
            for (int i = 0; i < words; ++i) para += i ? " term" : "The";
            // Gives 8.0 to 13.9 cm in steps of a millimetre. The height is 0.62 of it, close to
            // the 400 to 640 shape of the pixels, so the picture is hardly distorted.
            const double width = 8.0 + static_cast<double>((seed >> 8) % 60) / 10.0;
            body += "<text:p>" + para + ".</text:p>";
            body += fmt::format(
                "<text:p><draw:frame draw:name=\"f{}\" text:anchor-type=\"as-char\" "
                "svg:width=\"{:.1f}cm\" svg:height=\"{:.1f}cm\"><draw:image><office:binary-data>{}"
                "</office:binary-data></draw:image></draw:frame></text:p>",
                page * 2 + k, width, width * 0.62,
                tavvel_lib::util::base64_encode(picture_png(static_cast<unsigned>(page * 2 + k))));
        }
        body += "<text:p text:style-name=\"Break\"/>";
    }
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles>
 <style:style style:name="H" style:family="paragraph"><style:text-properties fo:font-size="16pt" fo:font-weight="bold"/></style:style>
 <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-after="page"/></style:style>
</office:automatic-styles>
<office:body><office:text>)" +
           body + "</office:text></office:body></office:document>";
}

// The corpus opened once, as the import commands open a file.
std::optional<tavvel_lib::filesystem::private_files::OpenedFile> open_corpus(
    const fs::path& pdf = kPdf) {
    // An open error is dropped and becomes an empty optional; the callers only need to know that
    // there is no file.
    auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
        pdf, tavvel_lib::filesystem::private_files::PrivateFiles{});
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

void BM_TavvelPdf(benchmark::State& state) {
    convert::CancelFlag cancel{false};
    std::size_t bytes = 0;
    // Opened once before the timed loop, so opening is not measured. `opened` has to outlive the
    // loop because each conversion is handed its descriptor.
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
        // Makes the compiler treat the Markdown as used, so it cannot drop work whose result
        // nobody reads.
        benchmark::DoNotOptimize(doc->markdown.data());
    }
    state.counters["markdown_bytes"] = static_cast<double>(bytes);
    // The library multiplies this by the iterations and divides by the elapsed time: 10 iterations
    // in 4 s give 200 * 10 / 4 = 500 pages per second.
    state.counters["pages_per_s"] =
        benchmark::Counter(kPages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TavvelPdf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Seconds of one pdftotext run (with `flags`), the best of `runs`; negative when it cannot run.
double pdftotext_seconds(int runs, const char* flags = "", const fs::path& pdf = kPdf) {
    double best = -1;
    const std::string cmd =
        fmt::format("pdftotext {} '{}' /dev/null 2>/dev/null", flags, pdf.string());
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // One failed run makes the whole result negative, even when earlier runs gave a time.
        if (std::system(cmd.c_str()) != 0) return -1;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A negative `best` means that nothing has been timed yet. The minimum is kept because
        // other load on the machine can only lengthen a run.
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// The counterpart of pdftotext_seconds for our converter, with the same best-of-runs rule and
// negative result on failure. It runs inside this process with the file already open, so no
// process start is in its time.
double our_seconds(int runs, const fs::path& pdf = kPdf) {
    convert::CancelFlag cancel{false};
    double best = -1;
    const auto opened = open_corpus(pdf);
    if (!opened) return -1;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto doc = convert::pdf::convert({pdf, opened->fd.get()}, "t", "t", cancel);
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
    // The arguments are evaluated before make_pdf looks for the file, so the ODT text is generated
    // even when the PDF is kept from an earlier run. The picture document is built only if the
    // first file succeeded.
    if (!make_pdf(kPdf, flat_odt()) || !make_pdf(kPicturePdf, picture_odt())) {
        std::fprintf(stderr, "LibreOffice could not make the benchmark's files (scripts/setup)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // These direct timings, not the figures of the benchmark library, feed the comparison, so both
    // sides are measured by the same best-of-five rule.
    const double ours = our_seconds(5);
    const double theirs = pdftotext_seconds(5);
    const double layout = pdftotext_seconds(5, "-layout");
    // A missing pdftotext is not an error of the benchmark: it exits 0 without a comparison, and
    // the check keeps the negative markers out of the divisions below.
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
    const double ours_pictures = our_seconds(3, kPicturePdf);
    const double layout_pictures = pdftotext_seconds(5, "-layout", kPicturePdf);
    if (ours_pictures < 0 || layout_pictures < 0) {
        std::printf("a converter could not read the picture file; no comparison\n");
        return 0;
    }
    // A ratio above 1 means ours is slower: 900 ms against 300 ms prints 3.0x.
    std::printf(
        "30-page PDF with 60 pictures (%ju bytes): ours %.1f ms, pdftotext -layout %.1f ms; ours "
        "takes %.1fx pdftotext -layout's time (it renders and encodes every picture)\n",
        static_cast<uintmax_t>(fs::file_size(kPicturePdf)), ours_pictures * 1e3,
        layout_pictures * 1e3, ours_pictures / layout_pictures);
    return 0;
}
