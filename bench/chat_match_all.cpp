// The chat's match-all replace whose replacement holds its find ("a" to "10a", "a" to "aa")
// on documents of 10 KB, 100 KB and 1 MB that repeat one letter or a short sentence: the
// time of the edit_document call, the edits it hands the page and the bytes they hold. Goal:
// every case under 2 s, the edits' bytes within 16 times the two texts.

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "services/chat/tools.hpp"
#include "util/json.hpp"

namespace {

namespace tools = tavvel_lib::services::chat::tools;
using tavvel_lib::Json;
using tavvel_lib::services::chat::types::DocumentContext;
using tavvel_lib::services::chat::types::TextMutation;

constexpr double kGoalSeconds = 2.0;
// Measured against the text before and after the edit together: 10,000 letters that each become
// "10a" make 10,000 + 30,000 bytes, so the edits may take up to 640,000.
constexpr std::size_t kGoalBytesPerByte = 16;

// Exactly the given number of bytes, the last copy cut where needed: the 32-byte sentence needs
// 313 copies (10,016 bytes) for 10,000. The unit must not be empty, or the loop would never end,
// and should be ASCII, as the cut ignores character borders.
std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// Counts the serialized JSON, so keys, quotes and escapes weigh in along with the text.
std::size_t held(const std::vector<TextMutation>& ms) {
    std::size_t n = 0;
    for (const auto& m : ms) n += m.to_json().dump().size();
    return n;
}

}  // namespace

int main() {
    fmt::print("{:<10} {:>8} {:<6} {:>10} {:>8} {:>12} {:>10}\n", "text", "bytes", "repl",
               "seconds", "edits", "edit bytes", "per byte");
    // Only changes the closing line; the exit code is 0 either way.
    bool all_met = true;
    for (const std::size_t bytes :
         {std::size_t(10'000), std::size_t(100'000), std::size_t(1'000'000)}) {
        // In "letters" every byte is a match, the densest case. The sentence has 11 matches in 32
        // bytes, as its capital A doesn't count in a case-sensitive search.
        for (const auto& [name, unit] : {std::pair<const char*, std::string>{"letters", "a"},
                                         std::pair<const char*, std::string>{
                                             "sentences", "A banana, a papaya and a guava. "}}) {
            for (const char* replacement : {"10a", "aa"}) {
                // Built anew for each case, so no case starts from the text an earlier one edited.
                DocumentContext context;
                context.content = repeated(unit, bytes);
                // Taken before the call, because the content's size is read again afterwards as
                // the second of the two texts.
                const std::size_t before = context.content.size();
                const Json input{{"operations", Json::array({Json{{"action", "replace"},
                                                                  {"find", "a"},
                                                                  {"replace", replacement},
                                                                  {"match_all", true},
                                                                  {"case_sensitive", true}}})}};
                const auto start = std::chrono::steady_clock::now();
                const auto result = tools::execute_tool("edit_document", input, context, 4000);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Serializing the edits happens after the clock has stopped and isn't part of the
                // seconds.
                const std::size_t edit_bytes = held(result.mutations);
                const double per_byte =
                    double(edit_bytes) / double(before + context.content.size());
                const bool met = seconds <= kGoalSeconds && per_byte <= kGoalBytesPerByte;
                all_met = all_met && met;
                fmt::print("{:<10} {:>8} {:<6} {:>9.4f}s {:>8} {:>12} {:>10.2f}{}\n", name, bytes,
                           replacement, seconds, result.mutations.size(), edit_bytes, per_byte,
                           met ? "" : "  over the goal");
            }
        }
    }
    fmt::print("goal (under {} s, edits within {} bytes per byte): {}\n", kGoalSeconds,
               kGoalBytesPerByte, all_met ? "met" : "NOT met");
    return 0;
}
