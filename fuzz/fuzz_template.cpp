// The template parser and renderer: any text either fails with a message or renders within
// the output bound, with the same answer every time, in both escape modes; a text that does
// not parse fails the render with the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "tavvels/template/template_engine.hpp"
#include "tavvels/template_helpers.hpp"
#include "util/json.hpp"

using tavvel_lib::Json;
namespace te = tavvel_lib::tavvels::template_engine;

namespace {

const Json& data() {
    static const Json d = Json::parse(R"({
      "content": "<a & b>", "n": 3, "f": 2.5, "t": true, "e": "", "z": null,
      "items": ["x", "y", {"k": [1, 2]}], "map": {"a": 1, "b": {"c": "d"}},
      "variables": {"tone": "dry", "max-words": 50}, "meta": {"now": "2025-03-05T10:00:00+02:00"}
    })");
    return d;
}

te::TemplateEngine make(te::Escape escape) {
    te::TemplateEngine engine(escape);
    tavvel_lib::tavvels::template_helpers::register_tavvel_helpers(engine);
    return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    static const te::TemplateEngine html = make(te::Escape::Html);
    static const te::TemplateEngine plain(te::Escape::None);
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const auto syntax = html.check_syntax(text);
    for (const te::TemplateEngine* engine : {&html, &plain}) {
        auto out = engine->render(text, data());
        if (!syntax) {
            FUZZ_REQUIRE(!out);
            FUZZ_REQUIRE(out.error().message() == syntax.error().message());
            continue;
        }
        if (!out) {
            FUZZ_REQUIRE(!out.error().message().empty());
            continue;
        }
        FUZZ_REQUIRE(out->size() <= te::kMaxOutputBytes);
        auto again = engine->render(text, data());
        FUZZ_REQUIRE(again && *again == *out);
        auto validated = engine->render(text, Json::object(), te::RenderOptions{true});
        FUZZ_REQUIRE(validated || !validated.error().message().empty());
    }
    return 0;
}
