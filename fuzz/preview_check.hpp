#pragma once
// The promise of the preview pages: valid UTF-8, and every "<" opens one of the listed tags,
// whose only attribute is a digits-only colspan on a cell.

#include <string_view>

#include "check.hpp"
#include "util/text.hpp"

namespace fuzz_preview {

inline bool allowed_tag(std::string_view tag) {
    static constexpr std::string_view kTags[] = {"p",  "strong", "em", "h1", "h2",
                                                 "h3", "h4",     "h5", "h6", "ul",
                                                 "li", "table",  "tr", "td", "br"};
    if (tag.starts_with("/")) tag.remove_prefix(1);
    if (tag.starts_with("td colspan=\"")) {
        std::string_view n = tag.substr(12);
        if (n.size() < 2 || n.back() != '"') return false;
        n.remove_suffix(1);
        for (char c : n)
            if (c < '0' || c > '9') return false;
        return true;
    }
    for (std::string_view t : kTags)
        if (tag == t) return true;
    return false;
}

inline void check_body(std::string_view body) {
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(body));
    for (std::size_t at = body.find('<'); at != std::string_view::npos;
         at = body.find('<', at + 1)) {
        const std::size_t close = body.find('>', at);
        FUZZ_REQUIRE(close != std::string_view::npos);
        FUZZ_REQUIRE(allowed_tag(body.substr(at + 1, close - at - 1)));
    }
}

}  // namespace fuzz_preview
