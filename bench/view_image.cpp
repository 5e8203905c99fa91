// `view_image` of a 3 MiB PNG that a document embeds (the reference check over the parsed
// document, the path and link checks, the one read beneath the root, the byte check and the
// Base64) beside the floor: a bare read of the same file and its Base64. Prints the ratio; the
// goal is at most 1.3.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "services/chat/view_image.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace vi = tavvel_lib::services::chat::view_image;

// 3u << 20 is 3,145,728 bytes. The image is written at this size, and the bare read counts as
// complete only when it has read exactly this many.
constexpr std::size_t kBytes = 3u << 20;

struct Files {
    fs::path dir;
    fs::path root;
    fs::path document;
    fs::path image;
    std::string text;

    Files() {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp, and the process id keeps two runs at the
        // same time out of each other's folder.
        dir =
            fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavvel-bench-image-{}", ::getpid());
        root = dir / "ws";
        fs::create_directories(root / "docs" / "assets");
        document = root / "docs" / "report.md";
        image = root / "docs" / "assets" / "scan.png";
        // The explicit length is needed because the literal holds zero bytes: without it the
        // string would end at the first one, after 8 of the 24 bytes.
        std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x03\x20\x00\x00\x02\x58",
                        24);
        png.resize(kBytes, '\x5a');
        std::ofstream(image, std::ios::binary) << png;
        for (int i = 0; i < 40; ++i) {
            text += fmt::format("## Part {}\n\nText of part {} with a figure.\n\n", i, i);
            // The link is relative to the document's own folder, docs, and stands about halfway
            // through the 40 parts.
            if (i == 20) text += "![scan](assets/scan.png)\n\n";
        }
        std::ofstream(document) << text;
    }
    ~Files() {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
        fs::remove_all(dir, ec);
    }
};

Files& files() {
    // Built on the first call, which main makes before any benchmark runs, so writing the files is
    // not timed; the folder is removed at normal exit.
    static Files f;
    return f;
}

// These carry the two means to main. The library may call a benchmark several times while it
// settles the iteration count, so the last call's value remains; one that is filtered out leaves
// 0.
double g_tool_ms = 0;
double g_bare_ms = 0;

// Gives the mean wall time of one call in milliseconds, for example 12 ms over 4 runs is 3, or 0
// as soon as a call of f fails.
template <class F>
double time_runs(benchmark::State& state, F&& f) {
    std::size_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!f()) return 0;
        ++runs;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           double(runs ? runs : 1);
}

void BM_ViewImage(benchmark::State& state) {
    Files& f = files();
    const tavvel_lib::Json args = {{"path", "assets/scan.png"}};
    g_tool_ms = time_runs(state, [&] {
        vi::ShownImages shown;  // a fresh turn each time
        auto r = vi::execute_view_image(args, f.text, f.document, {f.root}, shown, "call",
                                        [](const std::string&) { return false; });
        if (!r.image) {
            state.SkipWithError(r.output.c_str());
            return false;
        }
        benchmark::DoNotOptimize(r);
        return true;
    });
}
BENCHMARK(BM_ViewImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareReadAndBase64(benchmark::State& state) {
    Files& f = files();
    g_bare_ms = time_runs(state, [&] {
        // The fastest plain read: one descriptor, one buffer of the file's size.
        const int fd = ::open(f.image.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return false;
        std::string bytes(std::size_t(st.st_size), '\0');
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so it repeats from where the last one
        // ended. End of file or an error leaves got short, and the comparison with kBytes then
        // fails.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        ::close(fd);
        auto encoded = tavvel_lib::util::base64_encode(bytes);
        benchmark::DoNotOptimize(encoded);
        return got == kBytes;
    });
}
BENCHMARK(BM_BareReadAndBase64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)files();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio prints as 0 when the bare read has no time, which avoids a division by zero.
    std::printf(
        "view_image of a %zu-byte PNG: the tool %.2f ms, bare read and Base64 %.2f ms, ratio %.2f "
        "(goal 1.3)\n",
        kBytes, g_tool_ms, g_bare_ms, g_bare_ms > 0 ? g_tool_ms / g_bare_ms : 0);
    return 0;
}
