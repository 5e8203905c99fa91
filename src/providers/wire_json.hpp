#pragma once
// The JSON bodies the providers send: every object with its keys in byte order, written
// without whitespace.

#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tavvel_lib::providers {

// A copy of `value` with the keys of every object in byte order.
Json sorted_keys(const Json& value);

// `value` with sorted keys, compact; invalid UTF-8 in strings becomes U+FFFD. With
// `ascii_only`, every character outside printable ASCII is written as a \u escape.
std::string compact_sorted(const Json& value, bool ascii_only);
// compact_sorted(value, ascii_only) added to the end of `out`.
void append_compact_sorted(std::string& out, const Json& value, bool ascii_only);
// compact_sorted of `object` with one more member, `key`, whose JSON text is `member_text`
// already (it replaces a member of that name): a large member written once is not parsed
// or written again.
std::string compact_sorted_with(const Json& object, std::string_view key,
                                std::string_view member_text, bool ascii_only);

// A member given as its JSON text already.
struct MemberText {
    std::string_view key;
    std::string_view text;
};
// The same with several such members (keys distinct).
std::string compact_sorted_with(const Json& object, const std::vector<MemberText>& members,
                                bool ascii_only);

}  // namespace tavvel_lib::providers
