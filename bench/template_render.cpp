// A tavvel render over a 1 MB document context (content, document facts, a chat of 400
// messages, variables), beside Handlebars.js rendering the same template over the same data
// under node. Both compile the template on every render. Prints the context MB/s of each and
// our share of the peer's speed.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tavvels/tavvel_engine.hpp"
#include "util/json.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;
namespace fs = std::filesystem;

constexpr std::size_t kContentBytes = 1024 * 1024;

// Covers conditions, loops with @index and @last, the lookup helper, a `with` block, bracketed
// keys and triple-brace output. make_context sets variables.summary to true, so the else branch at
// the end is compiled but not rendered.
const char* kTemplate = R"({{#if document}}
Document: {{document.title}} ({{document.word_count}} words)
{{#each document.tags}}
  - tag {{@index}}: {{this}}{{#if @last}} (last){{/if}}
{{/each}}
{{/if}}
Write in a {{variables.tone}} tone, at most {{variables.[max-words]}} words.
{{#if chat}}
Conversation so far ({{chat.message_count}} messages):
{{#each chat.messages}}
{{#if (lookup this "role")}}
- {{role}}: {{content}}
{{/if}}
{{/each}}
Last: {{chat.last_message}}
{{/if}}
{{#with meta}}Today is {{now_date}}, language {{language}}.{{/with}}

Text:
{{{content}}}

{{#if variables.summary}}
Also summarise in {{variables.[target-language]}}.
{{else}}
No summary.
{{/if}}
)";

types::ExecutionContext make_context() {
    types::ExecutionContext c;
    const char* words[] = {"agreement", "party", "clause", "term",   "notice", "payment",
                           "zażółć",    "gęślą", "日本語", "данные", "<tag>",  "a & b"};
    unsigned seed = 7;
    std::string& s = c.content;
    s.reserve(kContentBytes + 256);
    int para = 0;
    while (s.size() < kContentBytes) {
        // `para` is already raised when the number is formed: paragraph 0 gives 1 / 12 + 1 =
        // section 1, paragraph 12 gives 13 / 12 + 1 = section 2.
        if (para++ % 12 == 0) s += fmt::format("\n## Section {}\n\n", para / 12 + 1);
        for (int i = 0; i < 60; ++i) {
            // The fixed seed repeats the same text on each run. Unsigned arithmetic wraps by
            // definition, and the shift below skips the low bits, which repeat with short periods
            // in a generator of this kind.
            seed = seed * 1103515245u + 12345u;
            s += words[(seed >> 8) % 12];
            // The full stop falls after i = 14, 29, 44 and 59, so a paragraph holds four sentences
            // of 15 entries.
            s += i % 15 == 14 ? ". " : " ";
        }
        s += "\n\n";
    }
    c.variables["tone"] = "formal";
    c.variables["max-words"] = 300;
    c.variables["target-language"] = "Polish";
    c.variables["summary"] = true;
    types::DocumentContext d;
    d.id = "doc_0123456789ab";
    d.title = "Master services agreement";
    d.word_count = 170000;
    d.tags = {"contract", "draft", "review", "2025"};
    c.document = d;
    types::ChatContext chat;
    for (int i = 0; i < 400; ++i) {
        chat.messages.push_back(
            {i % 2 ? "assistant" : "user",
             fmt::format("Message {} about clause {} and its notice period.", i, i % 40)});
    }
    // Taken from the list once it is filled, so the count and the last message agree with what the
    // template loops over. The last one is message 399, from the assistant.
    chat.message_count = chat.messages.size();
    chat.last_message = chat.messages.back().content;
    chat.history = "user and assistant talked about the agreement";
    c.chat = chat;
    return c;
}

// One shared instance, so the engine and the data file written for node start from the same
// values.
const types::ExecutionContext& context() {
    static const types::ExecutionContext c = make_context();
    return c;
}

// Size of the context as JSON text, used as the amount of work on both sides. As both rates are
// built on it, their ratio depends on the time per render alone.
std::size_t context_bytes() {
    static const std::size_t n =
        types::execution_context_to_template_data(context())->dump().size();
    return n;
}

std::size_t g_our_output = 0;

void BM_TavvelRender(benchmark::State& state) {
    const TavvelEngine engine = TavvelEngine::create();
    types::Tavvel t;
    t.id = "bench";
    t.template_ = kTemplate;
    for (auto _ : state) {
        auto r = engine.render(t, context());
        if (!r) {
            state.SkipWithError(r.error().full_message().c_str());
            return;
        }
        g_our_output = r->prompt.size();
        benchmark::DoNotOptimize(r);
    }
    // Makes the library add the bytes_per_second counter that Reporter looks for.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(context_bytes()));
}
BENCHMARK(BM_TavvelRender)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the usual console table and picks out the render's speed on the way, for main to set
// beside the peer's.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library reports the single runs first and the aggregates after
            // them. Letting the median through, and not the mean or the deviation, leaves the
            // median in `ours`.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            // Compares the start of the name, as the library appends settings such as the minimum
            // time to it.
            if (it != run.counters.end() && run.benchmark_name().find("BM_TavvelRender") == 0) {
                ours = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ours = 0;
};

// While `ran` is false, `why` holds the reason and the speed and output size are not to be used.
struct Peer {
    bool ran = false;
    std::string why;
    double bytes_per_second = 0;
    std::size_t output = 0;
};

// Handlebars.js over the same data, timed inside node (start-up excluded).
Peer run_peer() {
    Peer p;
    const fs::path root = TAVVEL_SOURCE_DIR;
    const fs::path library = root / "third_party/handlebars/dist/handlebars.js";
    if (!fs::is_regular_file(library)) {
        p.why = "third_party/handlebars is missing (run scripts/setup)";
        return p;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("tavvel-bench-{}", ::getpid());
    fs::create_directories(dir);
    // This stream and the next are unnamed, so they are destroyed at the end of their statements,
    // which flushes and closes both files before node reads them.
    std::ofstream(dir / "template.hbs") << kTemplate;
    std::ofstream(dir / "data.json")
        << types::execution_context_to_template_data(context())->dump();
    constexpr int kRenders = 40;
    // Joining stderr to the pipe brings node's own error text into `why` when it fails.
    const std::string command =
        fmt::format("node '{}' bench '{}' '{}' '{}' {} 2>&1",
                    (root / "tests/support/handlebars_peer.js").string(), library.string(),
                    (dir / "template.hbs").string(), (dir / "data.json").string(), kRenders);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // A shell that cannot find node ends with a nonzero status, so that case lands here. The
        // else branch covers a popen that itself failed.
        if (::pclose(pipe) != 0) p.why = "node failed: " + out;
    } else {
        p.why = "node could not be started";
    }
    // Stands after pclose, which waits for node to end, and before the failure return, so the
    // files go in both cases.
    fs::remove_all(dir);
    if (!p.why.empty()) return p;
    auto parsed = util::json::parse_strict(out);
    if (!parsed || !parsed->contains("seconds")) {
        p.why = "node printed no timing: " + out;
        return p;
    }
    p.ran = true;
    p.output = (*parsed)["bytes"].get<std::size_t>();
    // `seconds` counts as the time of the 40 renders together: for a context of 1,200,000 bytes
    // and 2 s the rate is 1,200,000 * 40 / 2 = 24 MB/s.
    p.bytes_per_second = double(context_bytes()) * kRenders / (*parsed)["seconds"].get<double>();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Runs after the benchmarks, so node does not compete with the timed renders and g_our_output
    // is already set.
    const Peer peer = run_peer();
    if (!peer.ran) {
        fmt::print("Handlebars.js not run: {}\n", peer.why);
    } else if (reporter.ours > 0) {
        fmt::print(
            "context {:.2f} MB: tavvel render {:.1f} MB/s, Handlebars.js {:.1f} MB/s, "
            "ours/peer = {:.2f}; output {} bytes here, {} bytes there{}\n",
            context_bytes() / 1e6, reporter.ours / 1e6, peer.bytes_per_second / 1e6,
            reporter.ours / peer.bytes_per_second, g_our_output, peer.output,
            g_our_output == peer.output ? "" : " (they differ)");
    }
    benchmark::Shutdown();
    return 0;
}
