// Prompt-text safety on any UTF-8 input: one_line gives one line of at most its maximum of
// characters, no framing tag survives neutralize (checked by a scanner of its own here),
// neutralize changes nothing the second time, and the cutting readers never split a
// character; the masker and first_sentence read any content without failing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/compression/first_sentence.hpp"
#include "services/compression/mask_message.hpp"
#include "services/prompt_text/prompt_text.hpp"
#include "util/text.hpp"

namespace pt = tavvel_lib::services::prompt_text;
namespace compression = tavvel_lib::services::compression;
namespace util = tavvel_lib::util;

namespace {

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    util::for_each_scalar(s, [&](uint32_t, std::size_t, std::size_t) { ++n; });
    return n;
}

bool has_line_break(std::string_view s) {
    bool found = false;
    util::for_each_scalar(s, [&](uint32_t cp, std::size_t, std::size_t) {
        found = found || cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x85 ||
                cp == 0x2028 || cp == 0x2029;
    });
    return found;
}

// An independent reading of a live framing tag: "<", an optional "/", a listed name in any
// case, then ">", "/", white space or the end.
bool live_tag_at(std::string_view s, std::size_t i) {
    if (s[i] != '<') return false;
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '/') ++j;
    for (std::string_view tag : pt::FRAME_TAGS) {
        if (s.size() - j < tag.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k) {
            char c = s[j + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            same = c == tag[k];
        }
        if (!same) continue;
        const std::size_t after = j + tag.size();
        if (after == s.size() || s[after] == '>' || s[after] == '/') return true;
        uint32_t cp = 0;
        if (util::decode_utf8_at(s, after, cp) != 0 && util::is_unicode_space(cp)) return true;
    }
    return false;
}

bool is_prefix_on_boundary(std::string_view whole, std::string_view part) {
    return whole.substr(0, part.size()) == part && util::valid_utf8(part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t max = data[0];
    const std::string text =
        util::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    const std::string neutral = pt::neutralize(text);
    FUZZ_REQUIRE(util::valid_utf8(neutral));
    for (std::size_t i = 0; i < neutral.size(); ++i) FUZZ_REQUIRE(!live_tag_at(neutral, i));
    FUZZ_REQUIRE(pt::neutralize(neutral) == neutral);
    FUZZ_REQUIRE(count_chars(neutral) == count_chars(text));

    const std::string line = pt::one_line(text, max);
    FUZZ_REQUIRE(util::valid_utf8(line));
    FUZZ_REQUIRE(!has_line_break(line));
    FUZZ_REQUIRE(count_chars(line) <= (max == 0 ? 1 : max));
    for (std::size_t i = 0; i < line.size(); ++i) FUZZ_REQUIRE(!live_tag_at(line, i));

    FUZZ_REQUIRE(is_prefix_on_boundary(text, pt::utf8_prefix(text, max)));
    FUZZ_REQUIRE(util::valid_utf8(compression::first_sentence(text)));
    for (std::string_view role : {"user", "system", "assistant", "tool"}) {
        FUZZ_REQUIRE(util::valid_utf8(compression::mask_message(role, text)));
    }
    return 0;
}
