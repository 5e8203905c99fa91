#pragma once
// The texts the hub client puts into addresses or reads from answers: repository ids,
// revisions and file paths (checked before they enter a path unescaped), the percent-encoding
// of a search text, the part markers of split GGUF files, the next-page link and the gated
// state of a repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::hf_search {

// Letters, digits, '-', '.', '_' and '~' stay; every other byte becomes %XX (upper case).
std::string urlencode(std::string_view text);

// owner/name, each part non-empty, not starting with '.', of letters, digits, '-', '_', '.'.
bool is_valid_repo(std::string_view repo);
// Non-empty, no "..", of letters, digits, '-', '.', '/', '_'.
bool is_valid_revision(std::string_view revision);
// Like a revision, not starting with '/', ending with ".gguf" in any case.
bool is_valid_gguf_file(std::string_view file);

struct SplitInfo {
    uint32_t index = 0;
    uint32_t total = 0;
    bool operator==(const SplitInfo&) const = default;
};
// {"index", "total"}.
Json to_json(const SplitInfo& split);
// "name-00002-of-00004.gguf" gives 2 of 4; both numbers of one width, two digits or more.
std::optional<SplitInfo> detect_split(std::string_view path);

// The URL of the entry marked rel="next" in a Link header value.
std::optional<std::string> parse_next_link(std::string_view link);

enum class GatedState { No, Auto, Manual };
// "no", "auto", "manual".
const char* wire_name(GatedState state);
// The hub's `gated` value: absent, null or false is No, true Manual, "auto" Auto, any other
// text Manual; any other type fails with the hub reader's message.
Result<GatedState> read_gated(const Json* value);

}  // namespace tavvel_lib::engine::hf_search
