#pragma once
// HTML pages to Markdown: the page parsed by gumbo within its bounds, then written as
// CommonMark by our own walk. Scripts, styles and embedded frames contribute nothing; links
// keep only web and mail targets; pictures are marked and counted, never fetched.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "convert/converted.hpp"
#include "convert/html_charset.hpp"
#include "convert/html_nesting.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::html {

// The bounds of one page: memory of the parse, and its work as nesting_work counts it.
struct Limits {
    uint64_t parse_bytes = uint64_t{512} << 20;
    uint64_t nesting_work = kMaxNestingWork;
};

// The text between the first "<title>" and the first "</title>" (any letter case), trimmed;
// empty when there is none.
std::string find_title(std::string_view text);

// The Markdown of a page's bytes (decode_page gives its text), its title (find_title) and
// the number of pictures left out.
struct Walked {
    std::string markdown;
    std::string title;
    uint64_t pictures = 0;
};
Result<Walked> to_markdown(std::string_view bytes, const CancelFlag* cancel,
                           const Limits& limits = Limits());

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel);

}  // namespace tavvel_lib::convert::html
