// The RTF walks: the preview's body holds only its listed tags; and any bytes, made text as the
// converter makes them, give Markdown that is valid UTF-8 or an error with words; the code page
// named in the input decodes its escapes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "convert/rtf.hpp"
#include "preview_check.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = tavvel_lib::util::lossy_utf8(bytes);
    if (auto body = tavvel_lib::convert::rtf::html_body(
            text, tavvel_lib::convert::rtf::detect_codepage(bytes)))
        fuzz_preview::check_body(*body);
    auto walked = tavvel_lib::convert::rtf::to_markdown(
        text, tavvel_lib::convert::rtf::detect_codepage(bytes));
    if (!walked) {
        FUZZ_REQUIRE(!walked.error().message().empty());
        return 0;
    }
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(walked->markdown));
    return 0;
}
