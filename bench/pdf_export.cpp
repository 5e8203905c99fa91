// `export_to_pdf` through the headless bridge on a generated 100-page document (headings,
// prose, lists, tables, code and a few images), beside weasyprint rendering the cmark-gfm
// HTML of the same Markdown on A4 with the same margins and font, in the same run. The peer's
// time includes its start and the HTML conversion; ours includes the bridge's argument
// decoding, the image checks and staging, the text passes and the render. Prints the median
// of each and the ratio.
//
//   build/bin/bench_pdf_export [--runs N]

#include <cairo.h>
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
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using Clock = std::chrono::steady_clock;

// Cairo's write callback for make_png. `closure` is the std::string being filled; cairo may
// deliver the PNG in several pieces, so each one is appended.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A gradient picture, so it does not compress to nothing.
std::string make_png(int w, int h, double hue) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, h);
    // `hue` is the red of the first stop and the green of the second, so main's values 0, 0.2, 0.4
    // and 0.6 give four different pictures.
    cairo_pattern_add_color_stop_rgb(p, 0, hue, 0.3, 0.7);
    cairo_pattern_add_color_stop_rgb(p, 1, 0.9, hue, 0.2);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    // The painting is finished, so the pattern and the context can go; the surface has to live
    // until the PNG has been written from it.
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(s, append, &out);
    cairo_surface_destroy(s);
    return out;
}

// About 100 printed pages; `image(i)` gives the destination of picture i.
template <class F>
std::string make_document(F&& image) {
    const char* words[] = {"agreement", "party", "clause", "term",   "notice", "payment",
                           "zażółć",    "gęślą", "termin", "данные", "a & b",  "value"};
    // The seed is fixed and local, so two calls differ only in what `image` returns. That lets
    // both programs render the same text with their own image destinations.
    unsigned seed = 11;
    auto word = [&] {
        seed = seed * 1103515245u + 12345u;
        return words[(seed >> 8) % 12];
    };
    std::string s;
    for (int page = 1; page <= 100; ++page) {
        s += fmt::format("# Section {}\n\n", page);
        for (int para = 0; para < 3; ++para) {
            for (int i = 0; i < 70; ++i) {
                s += word();
                // The emphasis test comes first: of the 70 words, 8 are followed by it (i = 3, 12,
                // ... 66), and 4 by a link (5, 18, 31, 44), since 57 meets both tests.
                s += i % 9 == 3    ? " *stressed* "
                     : i % 13 == 5 ? " [a link](https://example.com/p?q=1&r=2) "
                                   : " ";
            }
            s += "\n\n";
        }
        s += "## Points\n\n";
        for (int i = 0; i < 4; ++i) s += fmt::format("- point {} with `code` and **bold**\n", i);
        s += "\n| name | amount | note |\n|:--|--:|:-:|\n";
        for (int i = 0; i < 6; ++i)
            s += fmt::format("| row {} | {}.00 | ~~old~~ new |\n", i, i * 7);
        s += "\n```cpp\nint main() {\n    return 0;\n}\n```\n\n";
        // Pages 25, 50, 75 and 100 carry Figures 1 to 4 and ask for images 0 to 3, so the caller
        // needs four of them.
        if (page % 25 == 0)
            s += "![Figure " + std::to_string(page / 25) + "](" + image(page / 25 - 1) + ")\n\n";
    }
    return s;
}

// Needs at least one value, which main ensures by running at least one round. For an even count it
// takes the upper of the two middle values, the third of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    // Stopping one short of argc guarantees that a value follows the option. Text that is no
    // number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    log::set_quiet(true);

    // The process id keeps two runs at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tavvel-bench-pdf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "app" / "tmp");
    std::vector<std::string> pngs, ids;
    Json images = Json::array();
    // Each picture is stored twice: as a file for weasyprint and as base64 under its id for the
    // bridge. `ids` keeps the order, so image(i) means the same picture in both documents.
    for (int i = 0; i < 4; ++i) {
        pngs.push_back(make_png(640, 360, 0.2 * i));
        ids.push_back(fmt::format("benchimage{:06d}", i));
        std::ofstream(dir / (ids.back() + ".png"), std::ios::binary) << pngs.back();
        images.push_back({{"id", ids.back()},
                          {"mime", "image/png"},
                          {"data", util::base64_encode(pngs.back())}});
    }
    const std::string ours_doc = make_document([&](int i) { return "export-image:" + ids[i]; });
    const std::string peer_doc =
        make_document([&](int i) { return (dir / (ids[i] + ".png")).string(); });
    std::ofstream(dir / "doc.md", std::ios::binary) << peer_doc;
    // Leaves the body open; the shell command adds the converted Markdown and the closing tags
    // after it.
    std::ofstream(dir / "head.html", std::ios::binary)
        << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
           "@page { size: A4 portrait; margin: 27mm 20mm 20mm 20mm; }"
           "body { font-family: 'Liberation Sans'; font-size: 11pt; }"
           "pre, code { font-family: 'Liberation Mono'; font-size: 10pt; }"
           "table { border-collapse: collapse; } th, td { border: 1px solid #ccc; padding: 4pt; }"
           "img { max-width: 100%; }</style></head><body>\n";

    // Static, so the handler below can use it without capturing it.
    static const CommandTable table = commands::build_table();
    shell::HeadlessApp app(
        shell::Folders::under(dir / "app"), [](std::shared_ptr<shell::Invocation> inv) {
            // The services are read from inv->app() in a statement of its own, before `inv` is
            // moved into the call.
            auto services = std::make_shared<const Services>(services_of(inv->app()));
            handle_invocation(table, std::move(services), std::move(inv));
        });
    const Json args{{"content", ours_doc},
                    {"title", "Bench"},
                    {"includeMetadata", true},
                    {"fontFamily", "liberation-sans"},
                    {"images", images}};

    std::vector<double> ours, peer;
    std::size_t pdf_bytes = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        const auto response = app.invoke("export_to_pdf", args, {}, std::chrono::minutes(5));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // An export counts only when it is reported as ok and also carries raw bytes; otherwise
        // the error value is printed and the benchmark ends.
        if (!response.ok || !response.raw) {
            std::fprintf(stderr, "export_to_pdf failed: %s\n", response.value.dump().c_str());
            return 1;
        }
        pdf_bytes = response.raw->size();
        // One copy is enough to count the pages, and it is written after the clock was read, so
        // the disk write is not part of our time.
        if (r == 0) {
            std::ofstream(dir / "ours.pdf", std::ios::binary)
                .write(reinterpret_cast<const char*>(response.raw->data()),
                       static_cast<std::streamsize>(response.raw->size()));
        }

        t0 = Clock::now();
        // The parentheses join the output of all three commands into doc.html. The timer thus
        // covers the shell, the Markdown conversion and weasyprint's start as well as its
        // rendering.
        const std::string command = fmt::format(
            "cd '{0}' && (cat head.html; cmark-gfm -e table -e strikethrough -e tasklist doc.md; "
            "echo '</body></html>') > doc.html && weasyprint -q doc.html peer.pdf",
            dir.string());
        const int status = std::system(command.c_str());
        peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 0) {
            std::fprintf(stderr, "weasyprint failed (is it installed?)\n");
            return 1;
        }
    }
    // Keeps only the number of pdfinfo's Pages line. The text stays empty when the tool prints
    // nothing, which affects the report but not the timings.
    auto pages = [&](const std::string& file) {
        const std::string c =
            fmt::format("pdfinfo '{}' | sed -n 's/^Pages: *//p'", (dir / file).string());
        std::string out;
        if (FILE* p = ::popen(c.c_str(), "r")) {
            char buf[64];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // Has to come before the folder is removed, since pdfinfo reads both PDFs from it.
    const std::string our_pages = pages("ours.pdf"), peer_pages = pages("peer.pdf");
    std::filesystem::remove_all(dir);

    const double o = median(ours), t = median(peer);
    std::printf("document: %.1f KB, 4 images, PDF: %.1f KB, pages: %s (peer %s), runs: %d\n",
                ours_doc.size() / 1024.0, pdf_bytes / 1024.0, our_pages.c_str(), peer_pages.c_str(),
                runs);
    std::printf("weasyprint on the cmark-gfm HTML:  %9.1f ms  median\n", t);
    std::printf("export_to_pdf via the bridge:      %9.1f ms  median\n", o);
    // Above 1 means ours is faster: 1000 ms for the peer against 400 ms for ours prints 2.50.
    std::printf("ratio (peer time / ours): %.2f\n", t / o);
    return 0;
}
