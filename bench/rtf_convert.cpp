// A 16 MB RTF file converted by our converter and by pandoc. LibreOffice writes the 300-page
// document of office_document.hpp as RTF once; its body is repeated until the file holds
// 16 MiB (headings, paragraphs with bold runs, lists, tables and notes as Writer writes
// them). Prints both times and ours as a share of pandoc's (the aim: at most 0.5).

#include <cstdio>
#include <fstream>
#include <sstream>

#include "convert/rtf.hpp"
#include "office_document.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTargetBytes = std::size_t{16} << 20;

const fs::path kBig = bench_office::kDir / "big16.rtf";

// The body runs from the first paragraph's "\pard" to the document's last "}".
bool make_big() {
    if (fs::exists(kBig)) return true;
    if (!bench_office::make("rtf")) return false;
    std::ifstream in(bench_office::file_of("rtf"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string rtf = ss.str();
    const std::size_t body = rtf.find("\\pard");
    const std::size_t end = rtf.rfind('}');
    if (body == std::string::npos || end == std::string::npos || end < body) return false;
    const std::string head = rtf.substr(0, body);
    const std::string part = rtf.substr(body, end - body) + "\\par\n";
    std::string out = head;
    while (out.size() < kTargetBytes) out += part;
    out += "}";
    std::ofstream(kBig, std::ios::binary) << out;
    return fs::exists(kBig);
}

double pandoc_seconds() {
    const std::string cmd =
        fmt::format("pandoc -f rtf -t commonmark '{}' -o /dev/null 2>/dev/null", kBig.string());
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool convert_once(std::size_t* bytes) {
    tavvel_lib::convert::CancelFlag cancel{false};
    auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
        kBig, tavvel_lib::filesystem::private_files::PrivateFiles{});
    if (!opened) return false;
    auto doc = tavvel_lib::convert::rtf::convert({kBig, opened->fd.get()}, "t", "t", cancel);
    if (!doc) {
        std::fprintf(stderr, "conversion failed: %s\n", doc.error().message().c_str());
        return false;
    }
    if (bytes) *bytes = doc->markdown.size();
    benchmark::DoNotOptimize(doc->markdown.data());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!make_big()) {
        std::fprintf(stderr, "LibreOffice could not make the RTF file (scripts/setup)\n");
        return 1;
    }
    benchmark::RegisterBenchmark("BM_TavvelRtf16MB",
                                 [](benchmark::State& state) {
                                     std::size_t bytes = 0;
                                     for (auto _ : state) {
                                         if (!convert_once(&bytes)) {
                                             state.SkipWithError("the conversion failed");
                                             return;
                                         }
                                     }
                                     state.counters["markdown_bytes"] = static_cast<double>(bytes);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ours = bench_office::our_seconds([] { return convert_once(nullptr); }, 3);
    const double theirs = pandoc_seconds();
    if (ours < 0) return 1;
    if (theirs < 0) {
        std::printf("pandoc could not run; no comparison\n");
        return 0;
    }
    std::printf(
        "16 MB RTF (%ju bytes): ours %.2f s, pandoc %.2f s; ours takes %.3f of pandoc's time\n",
        static_cast<uintmax_t>(fs::file_size(kBig)), ours, theirs, ours / theirs);
    return 0;
}
