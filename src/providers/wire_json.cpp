/*
 * Writes a Json value as compact text by walking it recursively and appending to one output
 * string. append_sorted chooses by type, sending strings to append_string and objects to
 * append_sorted_object, which sorts the members and comes back for their values. The public
 * compact functions are thin entries into that walk, while sorted_keys takes a separate path and
 * builds a reordered Json copy instead of text. Nothing is kept between calls.
 */
#include "providers/wire_json.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace tavvel_lib::providers {

namespace {

constexpr Json::error_handler_t kReplace = Json::error_handler_t::replace;

bool plain_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The library's own escaping for ASCII text, without its byte-by-byte UTF-8 decoder: the
// bodies are mostly long ASCII strings (the document, tool results), and this writes them at
// the speed of a copy. Text with any other byte goes through the library itself.
void append_ascii_escaped(std::string& out, std::string_view text, bool ascii_only) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Start of the run not copied yet; it moves just past each escaped byte. For a"b the quote at
    // index 1 copies a, writes the escape and sets this to 2, and the append after the loop copies
    // b.
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // 0x7F is ASCII, so it reaches this function, but it is not printable and is escaped only
        // under ascii_only.
        const bool escape = c < 0x20 || c == '"' || c == '\\' || (ascii_only && c == 0x7F);
        if (!escape) continue;
        out.append(text.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
        }
    }
    out.append(text.data() + plain_from, text.size() - plain_from);
}

void append_string(std::string& out, std::string_view text, const Json* node, bool ascii_only) {
    if (plain_ascii(text)) {
        out += '"';
        append_ascii_escaped(out, text, ascii_only);
        out += '"';
        return;
    }
    // Any byte of 0x80 or above ends up here. Values pass their own node; object keys have none,
    // so a temporary Json string is built for them.
    out += node ? node->dump(-1, ' ', ascii_only, kReplace)
                : Json(std::string(text)).dump(-1, ' ', ascii_only, kReplace);
}

// Needed ahead of its definition because objects and values recurse into each other.
void append_sorted(std::string& out, const Json& value, bool ascii_only);

// An object's members in key order; a member named in `raw` is the text given there.
void append_sorted_object(std::string& out, const Json& value, bool ascii_only,
                          const std::vector<MemberText>& raw) {
    const auto given = [&](std::string_view key) {
        return std::any_of(raw.begin(), raw.end(),
                           [&](const MemberText& m) { return m.key == key; });
    };
    // The member's JSON, or its text when it has none.
    struct Member {
        // Views into the object's own keys or the caller's MemberText, so both must stay unchanged
        // until the text is written.
        std::string_view key;
        const Json* value;
        std::string_view text;
    };
    std::vector<Member> members;
    members.reserve(value.size() + raw.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Members replaced by raw text are left out here, otherwise the key would appear twice.
        // With {"b":1,"a":2} and raw b as [3], the result is {"a":2,"b":[3]}.
        if (raw.empty() || !given(it.key())) members.push_back({it.key(), &*it, {}});
    }
    for (const MemberText& m : raw) members.push_back({m.key, nullptr, m.text});
    // string_view compares chars as unsigned bytes, so non-ASCII keys sort after ASCII ones. Equal
    // keys would come out in no fixed order, hence the need for distinct raw keys.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    out += '{';
    bool first = true;
    for (const Member& member : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, member.key, nullptr, ascii_only);
        out += ':';
        if (member.value) {
            append_sorted(out, *member.value, ascii_only);
        } else {
            // Copied as it stands, with no check, sorting or escaping: the caller must supply
            // valid JSON that already follows the ascii_only choice.
            out += member.text;
        }
    }
    out += '}';
}

void append_sorted(std::string& out, const Json& value, bool ascii_only) {
    if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>(), &value, ascii_only);
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first) out += ',';
            first = false;
            append_sorted(out, item, ascii_only);
        }
        out += ']';
    } else if (value.is_object()) {
        append_sorted_object(out, value, ascii_only, {});
    } else {
        out += value.dump(-1, ' ', ascii_only, kReplace);
    }
}

}  // namespace

Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    // Inserting in sorted order gives the right order even if the object type keeps insertion
    // order.
    for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
    return out;
}

void append_compact_sorted(std::string& out, const Json& value, bool ascii_only) {
    append_sorted(out, value, ascii_only);
}

std::string compact_sorted(const Json& value, bool ascii_only) {
    std::string out;
    append_sorted(out, value, ascii_only);
    return out;
}

std::string compact_sorted_with(const Json& object, std::string_view key,
                                std::string_view member_text, bool ascii_only) {
    return compact_sorted_with(object, std::vector<MemberText>{{key, member_text}}, ascii_only);
}

std::string compact_sorted_with(const Json& object, const std::vector<MemberText>& members,
                                bool ascii_only) {
    std::string out;
    std::size_t given = 0;
    // The 4 covers two quotes, a colon and a comma: a 5-byte key with 100 bytes of text counts as
    // 109. This only sizes the reserve below, so a short estimate costs a reallocation, not
    // correctness.
    for (const MemberText& m : members) given += m.key.size() + m.text.size() + 4;
    out.reserve(given + 4096);
    append_sorted_object(out, object, ascii_only, members);
    return out;
}

}  // namespace tavvel_lib::providers
