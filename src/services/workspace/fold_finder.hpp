#pragma once
// Finds a lower-cased query in text without lower-casing the text first. Lines of ASCII, the
// common case, are searched in place, ASCII case ignored; a line holding any other character
// is lowered whole (full Unicode lower-casing) as before, so every answer is the one a search
// of the lowered line gives.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::services::workspace_search {

bool is_ascii(std::string_view text);

class FoldFinder {
  public:
    // `lowered` is the query already lower-cased.
    explicit FoldFinder(std::string lowered);

    // Where the query starts in the lower-cased `line` (for an ASCII line, in the line itself),
    // or nothing. An empty query is found at 0. `scratch` is reused from line to line.
    std::optional<std::size_t> find(std::string_view line, std::string& scratch) const;

    // False only when no line of `text` can hold the query; true when it may.
    bool may_occur(std::string_view text) const;

  private:
    std::optional<std::size_t> find_ascii(std::string_view hay) const;

    std::string lowered_;
    bool ascii_query_ = true;
    // The query's least common byte in ordinary text and its offset: candidates are found by
    // scanning for it (both cases of a letter), which runs far faster than a byte-wise loop.
    std::size_t rare_at_ = 0;
    char rare_lower_ = 0;
    char rare_upper_ = 0;
};

// The lower-case form of `text`: ASCII in place, anything else through the Unicode tables.
void lower_into(std::string_view text, std::string& out);

}  // namespace tavvel_lib::services::workspace_search
