#include "filesystem/frontmatter.hpp"

#include <sys/stat.h>

#include "filesystem/clock_text.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/unicode_space.hpp"
#include "filesystem/write_guard.hpp"
#include "util/file_read.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace fs = std::filesystem;
namespace yaml = util::yaml;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_marker_line(std::string_view line) { return trim_end_space(line) == "---"; }

// Editors that save a byte-order mark put it before everything, the block included.
std::string_view byte_order_mark_of(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark
                                                                   : std::string_view();
}

std::string_view without_byte_order_mark(std::string_view text) {
    return text.substr(byte_order_mark_of(text).size());
}

// The standard finder on a text whose byte-order mark is already skipped.
std::optional<FrontmatterBounds> bounds_of(std::string_view text) {
    if (!is_marker_line(text.substr(0, text.find('\n')))) return std::nullopt;
    const std::size_t first_nl = text.find('\n');
    if (first_nl == std::string_view::npos) return std::nullopt;
    const std::size_t yaml_start = first_nl + 1;
    std::size_t line_start = yaml_start;
    while (line_start < text.size()) {
        const std::size_t nl = text.find('\n', line_start);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
        if (is_marker_line(text.substr(line_start, line_end - line_start))) {
            const std::size_t rest_start = nl == std::string_view::npos ? text.size() : nl + 1;
            return FrontmatterBounds{text.substr(yaml_start, line_start - yaml_start),
                                     text.substr(rest_start)};
        }
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }
    return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The extension after the last dot of the file name; none for a dot-file without another dot.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// An id as a YAML scalar: plain when it reads back as the same string, quoted otherwise, so a
// candidate of any shape survives the round trip.
std::string id_scalar(std::string_view id) {
    return yaml::needs_quotes(id) ? yaml::double_quoted(id) : std::string(id);
}

// The text without the blank lines it starts with; the first line with content keeps its
// indentation (an indented code block stays one).
std::string_view without_leading_blank_lines(std::string_view text) {
    for (;;) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (!trim_space(line).empty()) return text;
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
}

std::string fresh_block(std::string_view id, std::string_view text) {
    const std::string now = utc_now_with_offset();
    std::string out =
        "---\nid: " + id_scalar(id) + "\ncreated: " + now + "\nmodified: " + now + "\n---\n\n";
    out += without_leading_blank_lines(text);
    return out;
}

std::string rewritten_block(std::string_view new_yaml, std::string_view rest) {
    std::string out = "---\n";
    out += trim_end_space(new_yaml);
    out += "\n---\n\n";
    out += without_leading_blank_lines(rest);
    return out;
}

Result<yaml::Node> yaml_mapping(std::string_view text) {
    if (trim_space(text).empty()) return yaml::Node::mapping();
    auto node = yaml::parse(text);
    if (!node) return fail("Invalid YAML frontmatter: " + node.error().message());
    if (node->is_null()) return yaml::Node::mapping();
    if (!node->is_mapping()) return fail("Frontmatter is not a YAML mapping");
    return std::move(*node);
}

Result<std::string> emit_mapping(const yaml::Node& mapping) {
    std::string text = yaml::emit(mapping);
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

// For the two finders that need "---" at the first byte: where the line after the closing
// marker starts. A closing line reads "---" once one line feed and, with `strip_cr`, one CR
// are removed; the first line is never examined.
std::optional<std::size_t> closing_line_end(std::string_view text, bool strip_cr) {
    if (text.substr(0, 3) != "---") return std::nullopt;
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, next - pos);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == "---") return next;
        pos = next;
    }
    return std::nullopt;
}

enum class IdWrite { Ensure, Candidate, Force };

struct IdWriteOutcome {
    std::string id;
    bool existing = false;
};

// The id writers rewrite only a file the write guard admits, judged by the file a link leads
// to, and never one its owner has made read-only.
Status check_id_write(const fs::path& path, const fs::path& target, const WriteScope& scope) {
    if (!scope.guard.is_write_allowed(target, scope.config)) {
        if (target != path) {
            return fail("Refusing to write the document id through the link " + paths::norm(path) +
                        ": it leads to " + paths::norm(target) +
                        ", which is outside the workspace or one of the program's own files.");
        }
        return fail(std::string(write_guard::kRefusalMessage));
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
        return fail("Refusing to write the document id into " + paths::norm(path) +
                    ": the file is read-only.");
    }
    return ok();
}

Result<IdWriteOutcome> write_id(const fs::path& path, IdWrite mode, std::string_view given,
                                const WriteScope& scope) {
    TRY(validate_markdown_extension(path));
    // A link is resolved once, so the file read, checked and replaced is one and the same.
    const fs::path target = replace_target(path);
    const auto expected = snapshot_mtime(target);
    auto content = read_whole_file(target, kMaxDocumentBytes);
    if (content && !valid_utf8(*content)) {
        content = tl::unexpected(Error("stream did not contain valid UTF-8"));
    }
    if (!content) {
        return fail("Cannot read file " + paths::norm(path) + ": " + content.error().message());
    }
    const std::string_view mark = byte_order_mark_of(*content);
    const std::string_view whole = std::string_view(*content).substr(mark.size());
    const auto bounds = bounds_of(trim_start_space(whole));
    if (bounds && mode != IdWrite::Force) {
        if (auto id = read_id_from_yaml(trim_space(bounds->yaml))) return IdWriteOutcome{*id, true};
    }
    const std::string id = mode == IdWrite::Ensure ? generate_document_id() : std::string(given);
    std::string updated(mark);
    if (bounds) {
        const std::string_view region = trim_space(bounds->yaml);
        const std::string new_yaml = mode == IdWrite::Force ? TRY(set_id_in_yaml(region, id))
                                                            : TRY(inject_id_into_yaml(region, id));
        updated += rewritten_block(new_yaml, bounds->rest);
    } else {
        updated += fresh_block(id, whole);
    }
    TRY(check_id_write(path, target, scope));
    TRY(replace_file_guarded(target, updated, expected));
    return IdWriteOutcome{id, false};
}

}  // namespace

bool opens_frontmatter(std::string_view text) {
    text = without_byte_order_mark(text);
    return is_marker_line(text.substr(0, text.find('\n')));
}

std::optional<FrontmatterBounds> frontmatter_bounds(std::string_view text) {
    return bounds_of(without_byte_order_mark(text));
}

Result<std::pair<DocumentFrontmatter, std::string>> parse_frontmatter(std::string_view content) {
    const std::string_view text = trim_start_space(without_byte_order_mark(content));
    if (!opens_frontmatter(text)) return fail("Document does not have frontmatter");
    const auto bounds = bounds_of(text);
    if (!bounds) return fail("Frontmatter not properly closed");
    auto record = frontmatter_from_yaml(trim_space(bounds->yaml));
    if (!record) return fail("Failed to parse frontmatter YAML: " + record.error().message());
    return std::pair{std::move(*record), std::string(without_leading_blank_lines(bounds->rest))};
}

std::optional<std::pair<DocumentFrontmatter, std::string>> try_parse_frontmatter(
    std::string_view content) {
    auto parsed = parse_frontmatter(content);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Result<std::string> combine_frontmatter_and_body(const DocumentFrontmatter& record,
                                                 std::string_view body) {
    std::string out = TRY(serialize_frontmatter(record));
    out += '\n';
    out += body;
    return out;
}

std::optional<std::string> body_without_frontmatter(std::string_view text) {
    text = without_byte_order_mark(text);
    const auto end = closing_line_end(text, true);
    if (!end) return std::nullopt;
    std::string_view body = text.substr(*end);
    if (body.substr(0, 2) == "\r\n") {
        body.remove_prefix(2);
    } else if (!body.empty() && body.front() == '\n') {
        body.remove_prefix(1);
    }
    return std::string(body);
}

EditorBody strip_frontmatter_matching_editor(std::string_view text) {
    const std::size_t mark = byte_order_mark_of(text).size();
    const auto end = closing_line_end(text.substr(mark), false);
    if (!end) return {0, text};
    std::size_t start = mark + *end;
    if (start < text.size() && text[start] == '\n') ++start;
    return {start, text.substr(start)};
}

std::optional<std::string> read_id_from_yaml(std::string_view text) {
    auto node = yaml::parse(text);
    if (!node || !node->is_mapping()) return std::nullopt;
    const yaml::Node* id = node->find("id");
    if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
    return id->as_string();
}

std::optional<std::string> read_frontmatter_id(const fs::path& path) {
    auto head = util::read_regular_file_head(path, kIdHeadBytes, kMaxDocumentBytes);
    if (!head) return std::nullopt;

    std::string whole;
    if (head->size() < kIdHeadBytes) {
        whole = lossy_utf8(*head);
    } else {
        // A full head: only a file that opens a block is worth reading in full.
        const std::string start = lossy_utf8(*head);
        if (trim_start_space(without_byte_order_mark(start)).substr(0, 3) != "---") {
            return std::nullopt;
        }
        auto all = read_whole_file(path, kMaxDocumentBytes);
        if (!all || !valid_utf8(*all)) return std::nullopt;
        whole = std::move(*all);
    }
    const std::string_view text = trim_start_space(without_byte_order_mark(whole));
    const auto bounds = bounds_of(text);
    if (!bounds) return std::nullopt;
    return read_id_from_yaml(trim_space(bounds->yaml));
}

std::string generate_document_id() {
    std::string uuid = util::uuid_v4();
    std::string hex;
    hex.reserve(12);
    for (const char c : uuid) {
        if (c == '-') continue;
        hex += c;
        if (hex.size() == 12) break;
    }
    return "doc_" + hex;
}

bool is_remintable_id(std::string_view id) {
    if (id.size() != 16 || id.substr(0, 4) != "doc_") return false;
    for (const char c : id.substr(4)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool can_have_frontmatter(const fs::path& path) {
    const auto ext = extension_of(path);
    if (!ext || !valid_utf8(*ext)) return false;
    const std::string lower = ascii_lower(*ext);
    return lower == "md" || lower == "markdown" || lower == "txt";
}

Status validate_markdown_extension(const fs::path& path) {
    if (can_have_frontmatter(path)) return ok();
    const auto ext = extension_of(path);
    const std::string shown = ext && valid_utf8(*ext) ? ascii_lower(*ext) : std::string();
    return fail("Document id helpers refuse non-markdown file: " + paths::norm(path) +
                " (ext=" + quote_path(fs::path(shown)) + ").");
}

Result<std::string> set_id_in_yaml(std::string_view text, std::string_view id) {
    // The mapping is changed where it stands, so every other key and value is written back
    // as it was written.
    yaml::Node mapping = TRY(yaml_mapping(text));
    yaml::Node value = yaml::Node::string(std::string(id));
    if (const yaml::Node* old = mapping.find("id")) yaml::keep_written_forms(value, *old);
    mapping.insert(0, "id", std::move(value));
    return emit_mapping(mapping);
}

Result<std::string> inject_id_into_yaml(std::string_view text, std::string_view id) {
    // Only called when the block has no usable id, so an `id` key present here holds a number,
    // an empty text or another non-id value: it gives way to the new id where it stands.
    return set_id_in_yaml(text, id);
}

Result<std::string> ensure_frontmatter_id(const fs::path& path, const WriteScope& scope) {
    auto outcome = TRY(write_id(path, IdWrite::Ensure, {}, scope));
    return std::move(outcome.id);
}

Result<CandidateIdOutcome> ensure_frontmatter_id_with_candidate(const fs::path& path,
                                                                std::string_view candidate,
                                                                const WriteScope& scope) {
    auto outcome = TRY(write_id(path, IdWrite::Candidate, candidate, scope));
    const bool differs = outcome.existing && outcome.id != candidate;
    return CandidateIdOutcome{std::move(outcome.id), differs};
}

Status force_set_frontmatter_id(const fs::path& path, std::string_view id,
                                const WriteScope& scope) {
    TRY(write_id(path, IdWrite::Force, id, scope));
    return ok();
}

}  // namespace tavvel_lib::filesystem::frontmatter
