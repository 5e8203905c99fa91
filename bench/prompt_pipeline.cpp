// The zoned prompt of a chat turn beside one copy of the same input bytes (the floor of any
// pass that builds the prompt from them): 200 cloud history turns, and the path without
// tools with a 1 MB document cut to an 8192-token window. Then neutralize over 1 MB of
// Markdown beside a bare scan for "<". Rounds of each pair alternate, so a busy machine
// slows both alike; medians and ratios are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/prompt_pipeline/build_prompt.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "util/log.hpp"

namespace {

namespace pp = tavvel_lib::services::prompt_pipeline;
namespace providers = tavvel_lib::providers;

// Runs f once and returns the wall time in milliseconds. The steady clock cannot jump back when
// the system time is set. Objects local to f are destroyed before it returns, so freeing a built
// prompt or a copy counts too.
template <class F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. An even count
// gives the upper of the two middle values: four samples return v[2]. It needs at least one
// sample, which main ensures by running one round or more.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each measured lambda adds a number from its result here. Volatile accesses must be carried out,
// so the compiler cannot discard the work that feeds them.
volatile std::size_t sink = 0;

// About 1 MB of Markdown with a tag-like "<" every few lines.
std::string document() {
    std::string s;
    // The size is tested before each section, so the text ends with the first whole section that
    // reaches 1 MiB. Sections 0, 5, 10 and so on hold three "<" each: two tags and a bare
    // comparison.
    for (int i = 0; s.size() < 1024 * 1024; ++i) {
        s += "## Section " + std::to_string(i) + "\n\nThe parties agree that the fee is due ";
        s += (i % 5 == 0) ? "<b>monthly</b> and a < b holds.\n\n" : "within thirty days.\n\n";
    }
    return s;
}

std::vector<providers::ChatMessage> history(std::size_t n) {
    std::vector<providers::ChatMessage> h;
    for (std::size_t i = 0; i < n; ++i) {
        // Even turns are the user's, so 200 turns end with the assistant and the new message
        // follows naturally. Texts are 414 and 431 bytes, about 84 KB in total.
        h.push_back({i % 2 ? "assistant" : "user",
                     std::string(i % 2 ? "I changed the clause as asked. " : "Please change ") +
                         std::string(400, 'x'),
                     {}});
    }
    return h;
}

std::size_t copy_of(const pp::PromptInputs& in, const std::vector<providers::ChatMessage>& h,
                    const std::string& message) {
    // Named copies force real allocations, and the returned sum depends on all three. That sum
    // only feeds the sink: hc.size() counts turns, not bytes.
    const pp::PromptInputs copy = in;
    const std::vector<providers::ChatMessage> hc = h;
    const std::string mc = message;
    return copy.system_prompt.size() + hc.size() + mc.size() +
           (copy.document_content ? copy.document_content->size() : 0);
}

}  // namespace

int main() {
    tavvel_lib::log::set_quiet(true);
    tavvel_lib::log::set_level(tavvel_lib::log::Level::Warn);
    const char* rounds_env = std::getenv("TAVVEL_BENCH_ROUNDS");
    // atoi yields 0 for text that is no number, and max lifts that to 1, so the medians have a
    // sample. With the default 31, the median is v[15].
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 31;

    pp::PromptInputs cloud_in;
    cloud_in.system_prompt = std::string(12000, 's');
    cloud_in.document_title = "Agreement";
    cloud_in.document_id = "doc_bench";
    cloud_in.capabilities = tavvel_lib::tavvels::capabilities::manifest().capabilities;
    const auto cloud_history = history(200);
    const std::string message = "Tighten the fee clause.";

    // Copied after the shared fields are set, so both paths get the same system prompt, title and
    // capabilities. The document added below stays out of cloud_in.
    pp::PromptInputs local_in = cloud_in;
    local_in.document_content = document();
    local_in.word_count = 150000;

    std::vector<double> cloud_ms, cloud_copy_ms, local_ms, local_copy_ms;
    for (int r = 0; r < rounds; ++r) {
        cloud_ms.push_back(time_ms([&] {
            auto p = pp::build_prompt(providers::ProviderType::Cloud, std::nullopt, std::nullopt,
                                      cloud_in, cloud_history, message);
            sink = sink + p.messages.size();
        }));
        cloud_copy_ms.push_back(
            time_ms([&] { sink = sink + copy_of(cloud_in, cloud_history, message); }));
        local_ms.push_back(time_ms([&] {
            auto p = pp::build_prompt(providers::ProviderType::Local, std::nullopt, 8192, local_in,
                                      {}, message);
            sink = sink + p.system.size();
        }));
        local_copy_ms.push_back(time_ms([&] { sink = sink + copy_of(local_in, {}, message); }));
    }

    const std::string doc = document();
    std::vector<double> neutral_ms, scan_ms;
    for (int r = 0; r < rounds; ++r) {
        neutral_ms.push_back(time_ms(
            [&] { sink = sink + tavvel_lib::services::prompt_text::neutralize(doc).size(); }));
        scan_ms.push_back(time_ms([&] {
            std::size_t n = 0;
            // memchr returns null when no "<" is left, which ends the loop. The ++p steps past a
            // hit; without it the same byte would be found forever. After a hit on the last byte
            // the remaining length is 0, so the search ends there.
            for (const char* p = doc.data();
                 (p = static_cast<const char*>(std::memchr(p, '<', doc.data() + doc.size() - p)));
                 ++p)
                ++n;
            sink = sink + n;
        }));
    }

    const double c = median(cloud_ms), cc = median(cloud_copy_ms);
    const double l = median(local_ms), lc = median(local_copy_ms);
    const double n = median(neutral_ms), s = median(scan_ms);
    // A copy median of zero prints ratio 0 instead of dividing by it. The goals are only printed:
    // the exit status stays 0 whatever the ratios are.
    std::printf(
        "build_prompt, 200 cloud turns (median of %d): %.3f ms, copy of the inputs %.3f "
        "ms, ratio %.2f (goal at most 6)\n",
        rounds, c, cc, cc > 0 ? c / cc : 0);
    std::printf(
        "build_prompt, no tools, 1 MB document on 8192 tokens: %.3f ms, copy of the "
        "inputs %.3f ms, ratio %.2f (goal at most 6)\n",
        l, lc, lc > 0 ? l / lc : 0);
    std::printf(
        "neutralize of %zu bytes: %.3f ms, bare scan for '<' %.3f ms, ratio %.2f (goal "
        "at most 2)\n",
        doc.size(), n, s, s > 0 ? n / s : 0);
    return 0;
}
