// The exports' link judgements and raw-HTML scan over any text: the scan only adds its
// rename prefix before names (or writes the whole text escaped), and a second pass over its
// result changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/export/link_safety.hpp"

namespace links = tavvel_lib::services::export_links;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)links::safe_link_target(text);
    (void)links::safe_image_source(text);

    const std::string once = links::neutralize_raw_html(text);
    FUZZ_REQUIRE(links::neutralize_raw_html(once) == once);
    constexpr std::string_view kPrefix = "data-unsafe-";
    if (text.find('<') == std::string_view::npos || once.find('<') == std::string::npos ||
        text.find(kPrefix) != std::string_view::npos)
        return 0;
    // Not written as text: the input comes back once every added prefix is taken out.
    std::string back;
    for (std::size_t at = 0; at < once.size();) {
        if (once.compare(at, kPrefix.size(), kPrefix) == 0) {
            at += kPrefix.size();
        } else {
            back.push_back(once[at++]);
        }
    }
    FUZZ_REQUIRE(back == text);
    return 0;
}
