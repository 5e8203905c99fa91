#pragma once
// The text of an HTML page from its bytes: UTF-8 as it stands; a page that is not UTF-8 is
// read in the character set its byte-order mark or its own declaration names (a "<meta>"
// charset or the XML declaration's encoding, within its first 1024 bytes), transcoded by
// ICU. A page that is not UTF-8 and names no set ICU knows is refused.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::convert::html {

inline constexpr std::string_view kNotUtf8 =
    "The HTML file is not UTF-8 text; save it as UTF-8 and import it again";

// The character set the first 1024 bytes declare, as written ("ISO-8859-1"), if any.
std::optional<std::string> declared_charset(std::string_view bytes);

// The page as UTF-8 without its byte-order mark.
Result<std::string> decode_page(std::string_view bytes);

}  // namespace tavvel_lib::convert::html
