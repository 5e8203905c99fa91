// The HTML converter: any bytes give Markdown that is valid UTF-8, or an error with words;
// the bounds of the parse (its memory and its nesting work) hold on any input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "convert/html.hpp"
#include "support/raw_html.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tavvel_lib::convert::CancelFlag cancel{false};
    // A smaller parse budget than the import's keeps the sanitizers' copies of a refused
    // parse within the fuzzer's memory; the bound is reached the same way.
    tavvel_lib::convert::html::Limits limits;
    limits.parse_bytes = uint64_t{64} << 20;
    auto walked = tavvel_lib::convert::html::to_markdown(bytes, &cancel, limits);
    if (!walked) {
        FUZZ_REQUIRE(!walked.error().message().empty());
        return 0;
    }
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(walked->markdown));
    // Read back as Markdown, the only raw HTML is the picture markers, one per picture.
    std::size_t markers = 0;
    for (const std::string& h : tavvel_test::raw_html_of(walked->markdown)) {
        FUZZ_REQUIRE(h == "<!-- [image omitted: linked file] -->");
        ++markers;
    }
    FUZZ_REQUIRE(markers <= walked->pictures);
    return 0;
}
