// What the image viewer reads from the model and the document: the path argument and the
// document's embedded images, percent-decoding, and the leading bytes of a file. A decoded
// text is the input or valid UTF-8 that is shorter; every destination is trimmed; a size is
// only read from a header long enough to hold it; a path is refused before any file is read
// when the document's root does not exist.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/chat/view_image.hpp"
#include "util/text.hpp"

namespace vi = tavvel_lib::services::chat::view_image;

namespace {

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string path = split == std::string::npos ? input : input.substr(0, split);
    const std::string document = split == std::string::npos ? input : input.substr(split + 1);

    const std::string decoded = vi::percent_decode(path);
    if (decoded != path) {
        FUZZ_REQUIRE(decoded.size() < path.size());
        FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(decoded));
    }

    for (const std::string& target : vi::referenced_image_targets(document)) {
        if (target.empty()) continue;
        FUZZ_REQUIRE(!space(static_cast<unsigned char>(target.front())));
        FUZZ_REQUIRE(!space(static_cast<unsigned char>(target.back())));
    }

    for (const char* type : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"}) {
        const bool match = vi::bytes_match_mime(input, type);
        const auto dims = vi::sniff_dimensions(input, type);
        if (dims) FUZZ_REQUIRE(input.size() >= (std::string_view(type) == "image/png" ? 24u : 10u));
        if (std::string_view(type) == "image/bmp") FUZZ_REQUIRE(!match && !dims);
    }

    vi::ShownImages shown;
    const auto result = vi::execute_view_image(
        tavvel_lib::Json{{"path", tavvel_lib::util::lossy_utf8(path)}}, document,
        std::filesystem::path("/nonexistent-tavvel-root/docs/doc.md"),
        {std::filesystem::path("/nonexistent-tavvel-root")}, shown, "call",
        [](const std::string&) { return true; });
    FUZZ_REQUIRE(result.is_error);
    FUZZ_REQUIRE(!result.image);
    FUZZ_REQUIRE(!result.output.empty());
    FUZZ_REQUIRE(shown.empty());
    return 0;
}
