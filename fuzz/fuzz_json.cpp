// The strict JSON reader: whatever it accepts is nested within the limit, holds no NUL,
// writes back to text that reads as the same value and is what the library's own reader
// makes of it; what it refuses as bad syntax the library's reader refuses too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "util/json.hpp"

using tavvel_lib::Json;
namespace json = tavvel_lib::util::json;

namespace {

// Measured without recursion, so that a too-deep value cannot overflow here.
int depth_of(const Json& root) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

std::string text_of(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse_strict(text);
    if (!parsed) {
        FUZZ_REQUIRE(!parsed.error().message().empty());
        if (parsed.error().message().starts_with("JSON parse error") &&
            text.find('\0') == std::string_view::npos)
            FUZZ_REQUIRE(!Json::accept(text));
        return 0;
    }
    FUZZ_REQUIRE(Json::parse(text) == *parsed);
    FUZZ_REQUIRE(depth_of(*parsed) <= json::kMaxDepth);
    // The parser's own reading ends at a NUL; an accepted text never holds one.
    FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
    const std::string written = text_of(*parsed);
    auto again = json::parse_strict(written);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(text_of(*again) == written);
    (void)json::describe(*parsed);
    (void)json::read<std::vector<int32_t>>(*parsed);
    (void)json::read<std::map<std::string, std::optional<double>>>(*parsed);
    return 0;
}
