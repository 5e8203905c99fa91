// Salvaging a broken settings.yaml that carries many top-level keys the program does not
// know (left by other tools or later versions), as the recovering read and start-up do.
// The time per call should grow with the number of keys, not with its square.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "filesystem/config_recovery.hpp"
#include "util/log.hpp"

namespace {

// A file the program could have written, one broken section, then `unknown` keys of its
// own.
std::string broken_file(int unknown) {
    std::string text =
        "embeddings_enabled: false\n"
        "editor:\n  theme: dark\n   font_size: 14\n"
        "workspaces:\n  roots:\n    - path: /w/a\n      indexing: true\n    - path: /w/b\n";
    for (int i = 0; i < unknown; ++i) {
        text += fmt::format("unknown_key_{}:\n  value: {}\n", i, i);
    }
    return text;
}

void BM_SalvageWithUnknownKeys(benchmark::State& state) {
    tavvel_lib::log::set_quiet(true);
    const std::string text = broken_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto salvaged = tavvel_lib::filesystem::salvage_user_config(text);
        benchmark::DoNotOptimize(salvaged);
        if (salvaged.config.workspaces.roots.size() != 2) {
            state.SkipWithError("the salvage lost the roots");
            break;
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SalvageWithUnknownKeys)
    ->Arg(1000)
    ->Arg(16000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
