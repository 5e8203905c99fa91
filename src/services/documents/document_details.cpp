/*
 * Reads a document's properties, memory and counts for display, and writes the user's edits back
 * into its front matter. Reading goes from read_text through parse_document to DocumentDetails,
 * with property values turned into strings by scalar_to_string. An update runs inside
 * update_frontmatter: the text is parsed, apply_update changes the record, and
 * edit_frontmatter_record produces the new text from the record before and after. A rename for a
 * new title follows only after the write has succeeded. The two directions depend on each other,
 * since merged_value recognises an unedited property by comparing it with its displayed string.
 */
#include "services/documents/document_details.hpp"
#include "services/documents/text_count.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tavvel_lib::services::document_details {

namespace fs = std::filesystem;
namespace yaml = util::yaml;
namespace fm = filesystem::frontmatter;
using memory_block::DocumentMemoryBlock;
using yaml::Node;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::string_view kPropertyVariantError =
    "data did not match any variant of untagged enum PropertyValue";

// RFC 3339 in UTC with the offset written "+00:00" and a fraction only when it is not zero.
std::string rfc3339_offset(util::SystemTime t) {
    // Only the trailing "Z" is replaced, so 10:00:00Z becomes 10:00:00+00:00; any fraction before
    // it stays.
    std::string text = util::format_rfc3339_precise(t);
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

util::SystemTime from_timespec(const struct statx_timestamp& ts) {
    // Seconds and nanoseconds are added first and then cast to the clock's own unit, which may be
    // coarser than a nanosecond.
    return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The file's creation and modification times, each "" when the file system cannot say.
std::pair<std::string, std::string> file_times(const fs::path& path) {
    struct statx st {};
    // The flags value 0 follows symbolic links, so the times are those of the target. A successful
    // call does not promise both times: stx_mask tells which were filled in, and creation time in
    // particular is missing on some file systems.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return {};
    std::string created =
        (st.stx_mask & STATX_BTIME) ? rfc3339_offset(from_timespec(st.stx_btime)) : std::string();
    std::string modified =
        (st.stx_mask & STATX_MTIME) ? rfc3339_offset(from_timespec(st.stx_mtime)) : std::string();
    return {std::move(created), std::move(modified)};
}

// The front matter's own mapping, read once: the record fills a missing time with the
// present moment, which the details must not show as the document's own.
std::optional<util::yaml::Node> frontmatter_mapping(std::string_view text) {
    const auto bounds = fm::frontmatter_bounds(text::trim_start_space(text));
    if (!bounds) return std::nullopt;
    auto node = util::yaml::parse(bounds->yaml);
    if (!node || !node->is_mapping()) return std::nullopt;
    return std::move(*node);
}

Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Result<std::string> read_text(const fs::path& path) {
    auto text = filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes);
    if (!text) return fail(text.error().prefixed("Failed to read file: "));
    // Checked for the whole file before any parsing, so the later steps work on valid UTF-8.
    if (!util::valid_utf8(*text)) {
        return fail(std::string("Failed to read file: The file is not valid UTF-8 text."));
    }
    return std::move(*text);
}

Node sequence_of_strings(const std::vector<std::string>& items) {
    Node seq = Node::sequence();
    // Items stay strings whatever they look like: "42" in a list is stored as a string, while a
    // single value "42" goes through parse_user_scalar and becomes an integer.
    for (const auto& item : items) seq.push_back(Node::string(item));
    return seq;
}

Node value_node(const PropertyValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return parse_user_scalar(*text);
    return sequence_of_strings(std::get<std::vector<std::string>>(value));
}

// The new value of a displayable property the user sent back; an unedited value stays as
// it was written, a list of numbers included.
Node merged_value(const Node& current, const PropertyValue& given) {
    if (const auto* text = std::get_if<std::string>(&given)) {
        // Compares with the string the user was shown. A stored string "42" sent back as "42"
        // keeps its node and stays a string; without this test parse_user_scalar would turn it
        // into an integer on a save that never touched it.
        if (current.is_scalar() && scalar_to_string(current) == *text) return current;
        return parse_user_scalar(*text);
    }
    const auto& items = std::get<std::vector<std::string>>(given);
    // The list counts as unedited only with the same length and the same shown items in the same
    // order. The list 1, 2 sent back as "1", "2" stays numeric; adding "3" rewrites the whole list
    // as three strings.
    if (current.is_sequence() && current.items().size() == items.size()) {
        bool same = true;
        for (std::size_t i = 0; i < items.size() && same; ++i) {
            same = scalar_to_string(current.items()[i]) == items[i];
        }
        if (same) return current;
    }
    return sequence_of_strings(items);
}

std::optional<std::string> set_or_clear(const std::string& value) {
    // In an update an empty string means clear the field. Nothing is trimmed here, so a single
    // blank is a value unless the caller trims first.
    if (value.empty()) return std::nullopt;
    return value;
}

bool has_own_tag(const Node& node) {
    const std::string& tag = node.tag();
    // The bare "!" and the standard YAML tags, in short or long form, do not count. So "!!str" is
    // ordinary, while a tag such as "!custom" makes a value one that is_displayable turns down.
    return !tag.empty() && tag != "!" && !tag.starts_with("!!") &&
           !tag.starts_with("tag:yaml.org,2002:");
}

bool ascii_digits(std::string_view s) {
    // The empty case matters to the callers: it rejects a lone sign in parse_user_scalar and an
    // exponent without digits, such as "1e", in decimal_float_syntax.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool decimal_float_syntax(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    }
    // At least one digit is needed on either side of the point: "1." and ".5" pass, while "." and
    // "-.e5" do not.
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!ascii_digits(s.substr(i))) return false;
        i = s.size();
    }
    return i == s.size();
}

std::optional<double> parse_float(std::string_view text) {
    // Text without a point or exponent is left alone, so an integer too large for int64_t stays a
    // string and is not rounded to a double.
    if (text.find_first_of(".eE") == std::string_view::npos) return std::nullopt;
    if (!decimal_float_syntax(text)) return std::nullopt;
    const bool negative = text[0] == '-';
    std::string_view digits = text;
    // from_chars takes no leading "+", so the sign is removed for both cases and a minus is put
    // back at the end.
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too small to hold is zero; too large has no finite value.
        const std::size_t e = digits.find_first_of("eE");
        // A negative exponent marks the value as too small: "1e-400" becomes 0, whereas "1e400"
        // gives nothing and parse_user_scalar keeps it as text.
        if (e == std::string_view::npos || e + 1 >= digits.size() || digits[e + 1] != '-') {
            return std::nullopt;
        }
        value = 0;
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::string trimmed(std::string_view text) { return std::string(text::trim_space(text)); }

std::vector<std::string> clean_tags(const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (const auto& tag : given) {
        // Lowercasing and trimming come before the duplicate test, so " Draft ", "draft" and ""
        // give the single tag "draft". The first occurrence fixes the order.
        std::string t = trimmed(text::lower_full(tag));
        if (t.empty()) continue;
        if (std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

bool is_reserved_key(std::string_view key) {
    // Names that cannot be used for user properties: merge_properties drops them from an update
    // and get_document_details leaves them out of the list.
    static constexpr std::string_view kReserved[] = {
        "id",       "tags",     "title",     "status",     "source",   "parent",
        "tavvel",   "created",  "summary",   "related",    "modified", "category",
        "entities", "workflow", "converted", "source_file"};
    return std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
}

bool is_valid_property_key(std::string_view key) {
    // The length is in bytes, which equals characters for an accepted key because only ASCII
    // passes. "due-date" is valid; "2nd" and "-x" are not, as the first character must be a letter
    // or an underscore.
    if (key.empty() || key.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(key[0]) && key[0] != '_') return false;
    for (char c : key.substr(1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    }
    return true;
}

// Accepts a scalar or a flat list of scalars, the two shapes PropertyValue can carry. An empty
// list passes; mappings, nested lists and values with their own tag do not, and merge_properties
// keeps those untouched.
bool is_displayable(const Node& value) {
    if (has_own_tag(value)) return false;
    if (value.is_scalar()) return true;
    if (!value.is_sequence()) return false;
    for (const Node& item : value.items()) {
        if (!item.is_scalar() || has_own_tag(item)) return false;
    }
    return true;
}

std::string scalar_to_string(const Node& value) {
    switch (value.kind()) {
        case yaml::Kind::Null:
            // Null is shown as the empty string, and parse_user_scalar turns the empty string back
            // into null.
            return {};
        case yaml::Kind::Bool:
            return value.as_bool() ? "true" : "false";
        case yaml::Kind::Int:
            return std::to_string(value.as_int());
        case yaml::Kind::Float: {
            const double d = value.as_float();
            // parse_user_scalar reads these spellings as plain strings, so it is the unedited
            // check in merged_value that keeps such a value a float on saving.
            if (std::isnan(d)) return ".nan";
            if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
            std::string text = fmt::format("{}", d);
            // Keeps a whole float distinguishable from an integer: 2 is shown as "2.0", which
            // parse_user_scalar reads back as a float. Text that already has a point or an
            // exponent is left as it is.
            if (text.find_first_of(".e") == std::string::npos) text += ".0";
            return text;
        }
        case yaml::Kind::String:
            return value.as_string();
        default:
            return trimmed(yaml::emit(value));
    }
}

Node parse_user_scalar(std::string_view text) {
    // The order of the tests decides the type: empty gives null, then integer, float, the exact
    // words true and false, and last a string. So "+7" is the integer 7, "1e3" the float 1000, and
    // "True" stays text.
    if (text.empty()) return Node::null();
    std::string_view digits = text;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (ascii_digits(digits)) {
        int64_t value = 0;
        // from_chars takes a "-" but no "+".
        const std::string_view number = text[0] == '+' ? digits : text;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // A digit run beyond the int64_t range fails here and falls through the remaining tests,
        // ending as a string with its digits intact.
        if (ec == std::errc() && end == number.data() + number.size()) return Node::integer(value);
    }
    if (auto value = parse_float(text)) return Node::floating(*value);
    if (text == "true") return Node::boolean(true);
    if (text == "false") return Node::boolean(false);
    return Node::string(std::string(text));
}

Result<DocumentProperty> DocumentProperty::from_json(const Json& value) {
    auto reader = TRY(util::json::ObjectReader::open(value, "struct DocumentProperty"));
    DocumentProperty property;
    property.key = TRY(reader.required<std::string>("key"));
    const Json* v = reader.find("value");
    if (!v) return fail(util::json::missing_field("value"));
    // A value must be a string or a list of strings. A JSON number, boolean or null is refused, as
    // is a list with one item of another type; typing happens later, when the text is merged into
    // the record.
    if (v->is_string()) {
        property.value = v->get<std::string>();
    } else if (v->is_array()) {
        std::vector<std::string> items;
        for (const auto& item : *v) {
            if (!item.is_string()) return fail(std::string(kPropertyVariantError));
            items.push_back(item.get<std::string>());
        }
        property.value = std::move(items);
    } else {
        return fail(std::string(kPropertyVariantError));
    }
    return property;
}

Json to_json(const DocumentProperty& property) {
    Json j = Json::object();
    j["key"] = property.key;
    std::visit([&j](const auto& v) { j["value"] = v; }, property.value);
    return j;
}

Json to_json(const DocumentMemoryDetails& memory) {
    Json j = Json::object();
    j["documentType"] = optional_json(memory.document_type);
    j["language"] = optional_json(memory.language);
    j["tone"] = optional_json(memory.tone);
    j["constraints"] = memory.constraints;
    j["focus"] = optional_json(memory.focus);
    return j;
}

Json to_json(const DocumentDetails& d) {
    Json j = Json::object();
    // The keys are written on each call, with null for an absent optional value and "" for an
    // unknown time, so a reader need not test for missing keys.
    j["id"] = d.id;
    j["title"] = optional_json(d.title);
    j["summary"] = optional_json(d.summary);
    j["tags"] = d.tags;
    j["category"] = optional_json(d.category);
    j["source"] = optional_json(d.source);
    j["created"] = d.created;
    j["modified"] = d.modified;
    j["status"] = d.status;
    j["wordCount"] = d.word_count;
    j["characterCount"] = d.character_count;
    j["countUnit"] = d.count_unit;
    j["memory"] = d.memory ? to_json(*d.memory) : Json(nullptr);
    Json properties = Json::array();
    for (const auto& p : d.properties) properties.push_back(to_json(p));
    j["properties"] = std::move(properties);
    return j;
}

Result<DocumentMemoryUpdate> DocumentMemoryUpdate::from_json(const Json& value) {
    auto reader = TRY(util::json::ObjectReader::open(value, "struct DocumentMemoryUpdate"));
    DocumentMemoryUpdate u;
    u.document_type = TRY(reader.optional<std::string>("documentType"));
    u.language = TRY(reader.optional<std::string>("language"));
    u.tone = TRY(reader.optional<std::string>("tone"));
    u.constraints = TRY(reader.optional<std::vector<std::string>>("constraints"));
    u.focus = TRY(reader.optional<std::string>("focus"));
    return u;
}

Result<DocumentDetailsUpdate> DocumentDetailsUpdate::from_json(const Json& value) {
    auto reader = TRY(util::json::ObjectReader::open(value, "struct DocumentDetailsUpdate"));
    DocumentDetailsUpdate u;
    u.title = TRY(reader.optional<std::string>("title"));
    u.summary = TRY(reader.optional<std::string>("summary"));
    u.tags = TRY(reader.optional<std::vector<std::string>>("tags"));
    u.category = TRY(reader.optional<std::string>("category"));
    u.memory = TRY(reader.optional<DocumentMemoryUpdate>("memory"));
    u.properties = TRY(reader.optional<std::vector<DocumentProperty>>("properties"));
    return u;
}

Result<ParsedDocument> parse_document(std::string_view text) {
    auto [record, body] = TRY(fm::parse_frontmatter(text));
    ParsedDocument doc{std::move(record), std::move(body), std::nullopt};
    if (doc.frontmatter.tavvel) {
        // A memory block that does not read fails the whole parse, even when the rest of the front
        // matter is fine. The raw node stays in the record beside the decoded form.
        doc.memory = TRY(memory_block::from_yaml(*doc.frontmatter.tavvel));
    }
    return doc;
}

namespace {

// A text whose block is there but does not read is refused; one without a block starts
// from `fresh`.
template <class Fresh>
Result<ParsedDocument> parse_or(std::string_view text, Fresh fresh) {
    auto parsed = parse_document(text);
    if (parsed) return std::move(*parsed);
    // Finding a block here means it exists but could not be read. Starting from a fresh record
    // would lose its properties or leave the old block inside the body, so the call fails instead.
    // With no block, the whole text becomes the body.
    if (fm::frontmatter_bounds(text::trim_start_space(text))) {
        log::warn("[DocumentDetails] front matter does not read: {}",
                  parsed.error().full_message());
        return fail(std::string(kUnreadablePropertiesMessage));
    }
    return ParsedDocument{fresh(), std::string(text), std::nullopt};
}

}  // namespace

Result<ParsedDocument> parse_or_start(std::string_view text, const fs::path& path) {
    return parse_or(text, [&path] {
        const std::string stem = path.stem().string();
        // The title comes from the file name without its extension, so "notes.md" gives "notes";
        // an empty or non-UTF-8 stem gives "Untitled".
        return fm::DocumentFrontmatter(util::valid_utf8(stem) && !stem.empty() ? stem : "Untitled");
    });
}

std::vector<std::pair<std::string, Node>> merge_properties(
    const std::vector<std::pair<std::string, Node>>& current,
    const std::vector<DocumentProperty>& given) {
    // The given list as an ordered map: a repeated key keeps its first place, its last value.
    std::vector<std::pair<std::string, const PropertyValue*>> wanted;
    // The given list stands for the full set of displayable properties, so one that is left out is
    // removed. With a: 1, b: a mapping and c: 2 stored, sending c "3" and d "x" gives b unchanged,
    // c: 3 and d: x.
    for (const auto& property : given) {
        if (is_reserved_key(property.key)) {
            log::warn("[update_document_details] dropped reserved property key: {}", property.key);
            continue;
        }
        if (!is_valid_property_key(property.key)) {
            log::warn("[update_document_details] dropped invalid property key: {}",
                      util::debug_quoted(property.key));
            continue;
        }
        auto it = std::find_if(wanted.begin(), wanted.end(),
                               [&](const auto& w) { return w.first == property.key; });
        if (it != wanted.end()) {
            it->second = &property.value;
        } else {
            // Stores a pointer into the given list, which outlives this map since both are used
            // only within this call.
            wanted.emplace_back(property.key, &property.value);
        }
    }
    auto find_wanted = [&wanted](std::string_view key) -> const PropertyValue* {
        for (const auto& [k, v] : wanted) {
            if (k == key) return v;
        }
        return nullptr;
    };

    std::vector<std::pair<std::string, Node>> out;
    for (const auto& [key, value] : current) {
        // The user was never shown such a value, so its absence from the given list is no request
        // to delete it.
        if (!is_displayable(value)) {
            out.emplace_back(key, value);
        } else if (const PropertyValue* v = find_wanted(key)) {
            out.emplace_back(key, merged_value(value, *v));
        }
    }
    for (const auto& [key, value] : wanted) {
        // Also true when a value that cannot be shown already holds the key; that value then stays
        // and the given one is ignored.
        const bool present =
            std::any_of(out.begin(), out.end(), [&k = key](const auto& e) { return e.first == k; });
        if (!present) out.emplace_back(key, value_node(*value));
    }
    return out;
}

std::optional<DocumentMemoryBlock> apply_memory_update(std::optional<DocumentMemoryBlock> current,
                                                       const DocumentMemoryUpdate& update) {
    DocumentMemoryBlock block = current ? std::move(*current) : DocumentMemoryBlock{};
    auto edit = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
        // An absent value leaves the field as it is, an empty string clears it, and other text
        // replaces it.
        if (value) field = set_or_clear(*value);
    };
    edit(block.document_type, update.document_type);
    edit(block.language, update.language);
    edit(block.tone, update.tone);
    edit(block.focus, update.focus);
    if (update.constraints) {
        // The list is replaced as a whole, so an empty one removes the constraints. The limits are
        // applied only when constraints were sent.
        block.constraints = *update.constraints;
        block.enforce_limits();
    }
    // An empty block is reported as none, which lets apply_update drop the key from the front
    // matter altogether.
    if (block.nothing_to_store()) return std::nullopt;
    return block;
}

void apply_update(ParsedDocument& doc, const DocumentDetailsUpdate& update) {
    auto& record = doc.frontmatter;
    // The title is trimmed, so one made of blanks clears it. Summary and category are stored as
    // sent and cleared only by "".
    if (update.title) record.title = set_or_clear(trimmed(*update.title));
    if (update.summary) record.summary = set_or_clear(*update.summary);
    if (update.tags) record.tags = clean_tags(*update.tags);
    if (update.category) record.category = set_or_clear(*update.category);
    if (update.properties) record.extra = merge_properties(record.extra, *update.properties);
    if (update.memory) {
        // The decoded memory and the node in the record must change together, because the record
        // is what gets written. Without a memory update the node stays exactly as it was read.
        doc.memory = apply_memory_update(std::move(doc.memory), *update.memory);
        if (doc.memory) {
            record.tavvel = memory_block::to_yaml(*doc.memory);
        } else {
            record.tavvel.reset();
        }
    }
    // Stamped on each call, even when the update carries no field.
    record.modified = std::chrono::system_clock::now();
}

namespace {

void count_into(DocumentDetails& d, std::string_view body) {
    const TextCount count = count_text(body);
    d.word_count = count.words;
    d.character_count = count.characters;
    d.count_unit = std::string(unit_name(count.unit));
}

}  // namespace

Result<DocumentDetails> get_document_details(const fs::path& path) {
    const std::string text = TRY(read_text(path));
    DocumentDetails d;
    auto parsed = parse_document(text);
    // Front matter that is missing or does not read is no error for viewing: the details then have
    // an empty id, the status "draft", times from the file system and counts over the whole text,
    // front matter included. Updating is stricter, see parse_or.
    if (!parsed) {
        d.status = "draft";
        count_into(d, text);
        std::tie(d.created, d.modified) = file_times(path);
        return d;
    }
    const auto& record = parsed->frontmatter;
    d.id = record.id;
    d.title = record.title;
    d.summary = record.summary;
    d.tags = record.tags;
    d.category = record.category;
    d.source = record.source;
    if (const auto mapping = frontmatter_mapping(text)) {
        // A time missing from the front matter itself is left as "" here; the file's own times are
        // not used once the record has been read.
        if (mapping->find("created")) d.created = rfc3339_offset(record.created);
        if (mapping->find("modified")) d.modified = rfc3339_offset(record.modified);
    }
    d.status = std::string(fm::status_name(record.status));
    count_into(d, parsed->body);
    if (parsed->memory) {
        const auto& m = *parsed->memory;
        d.memory =
            DocumentMemoryDetails{m.document_type, m.language, m.tone, m.constraints, m.focus};
    }
    for (const auto& [key, value] : record.extra) {
        if (is_reserved_key(key) || !is_displayable(value)) continue;
        if (value.is_sequence()) {
            std::vector<std::string> items;
            // These strings are what the user sends back, so a change in how they are written also
            // changes what merged_value takes for unedited.
            for (const Node& item : value.items()) items.push_back(scalar_to_string(item));
            d.properties.push_back({key, std::move(items)});
        } else {
            d.properties.push_back({key, scalar_to_string(value)});
        }
    }
    return d;
}

Result<std::string> update_document_details(
    const fs::path& path, const DocumentDetailsUpdate& update,
    const filesystem::write_guard::WriteGuard& guard, const filesystem::TavvelConfig& config,
    const std::function<void(const fs::path&)>& before_write) {
    // Asks the guard before the file is read or anything is computed, so a refused path ends here.
    TRY(guard.check_writes({path}, config));
    std::optional<std::string> old_title;
    std::optional<std::string> new_title;
    auto done = fm::update_frontmatter(
        path, {guard, config},
        [&](const fm::ReadDocument& read) -> Result<std::optional<std::string>> {
            if (!util::valid_utf8(read.text)) {
                return fail(std::string("Failed to read file: The file is not valid UTF-8 text."));
            }
            std::string_view text = read.text;
            // The mark is skipped only for parsing; edit_frontmatter_record below receives the
            // text as read, with the mark still in it.
            if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
            ParsedDocument doc = TRY(parse_or(text, [] { return fm::DocumentFrontmatter(); }));
            // Taken before apply_update overwrites the title, so that the rename below can tell a
            // real change from the same title sent again.
            old_title = doc.frontmatter.title;
            // The block as read, its memory in the form an edited one is written in.
            fm::DocumentFrontmatter before = doc.frontmatter;
            if (update.memory && before.tavvel && doc.memory) {
                // Both records then hold output of to_yaml, so their memory nodes differ where the
                // memory itself changed and not in the way it had been written by hand.
                before.tavvel = memory_block::to_yaml(*doc.memory);
            }
            apply_update(doc, update);
            new_title = doc.frontmatter.title;
            std::string written =
                TRY(fm::edit_frontmatter_record(read.text, before, doc.frontmatter));
            // A document the next read would refuse is never written.
            if (written.size() > filesystem::kMaxDocumentBytes) {
                return fail(std::string(
                    "Failed to write file: The document would be larger than the 64 MiB limit."));
            }
            // Called last, once parsing and the size check have passed, so an update refused by
            // this function does not trigger it.
            if (before_write) before_write(path);
            return std::optional<std::string>(std::move(written));
        });
    if (!done) {
        const auto& [step, error] = done.error();
        switch (step) {
            case fm::UpdateStep::Resolve:
            // Errors from the callback above arrive as Change and already carry their full
            // wording, so they get no further prefix.
            case fm::UpdateStep::Change:
                return fail(error);
            case fm::UpdateStep::Read:
            case fm::UpdateStep::TooLarge:
                return fail(error.prefixed("Failed to read file: "));
            case fm::UpdateStep::Lock:
            case fm::UpdateStep::Write:
                // A file that changed on disk is reported without the write prefix, unlike the
                // other lock and write errors.
                if (error.is(ErrorKind::ChangedOnDisk)) return fail(error);
                return fail(error.prefixed("Failed to write file: "));
        }
    }

    // Renames only for a title that was sent, is not cleared and differs from the old one. The
    // document is already written by now, so a failed rename is logged and the call still succeeds
    // with the old path. Callers must go on with the returned path, since the file may have moved.
    if (update.title && new_title && new_title != old_title) {
        auto renamed = filesystem::operations::rename_document_file(path, *new_title);
        if (!renamed) {
            log::warn("[update_document_details] rename after a new title failed: {}",
                      renamed.error().full_message());
        } else if (*renamed) {
            return filesystem::paths::norm(**renamed);
        }
    }
    return filesystem::paths::norm(path);
}

}  // namespace tavvel_lib::services::document_details
