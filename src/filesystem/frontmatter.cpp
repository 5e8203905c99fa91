#include "filesystem/frontmatter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/clock_text.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/unicode_space.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace fs = std::filesystem;
namespace yaml = util::yaml;

namespace {

bool is_marker_line(std::string_view line) { return trim_end_space(line) == "---"; }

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

std::string fresh_block(std::string_view id, std::string_view text) {
    const std::string now = utc_now_with_offset();
    std::string out =
        "---\nid: " + id_scalar(id) + "\ncreated: " + now + "\nmodified: " + now + "\n---\n\n";
    out += trim_start_space(text);
    return out;
}

std::string rewritten_block(std::string_view new_yaml, std::string_view rest) {
    std::string out = "---\n";
    out += trim_end_space(new_yaml);
    out += "\n---\n\n";
    out += trim_start_space(rest);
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

Result<IdWriteOutcome> write_id(const fs::path& path, IdWrite mode, std::string_view given) {
    TRY(validate_markdown_extension(path));
    const auto expected = snapshot_mtime(path);
    auto content = read_whole_file(path);
    if (content && !valid_utf8(*content)) {
        content = tl::unexpected(Error("stream did not contain valid UTF-8"));
    }
    if (!content) {
        return fail("Cannot read file " + path_text(path) + ": " + content.error().message());
    }
    const std::string_view text = trim_start_space(*content);
    const auto bounds = frontmatter_bounds(text);
    if (bounds && mode != IdWrite::Force) {
        if (auto id = read_id_from_yaml(trim_space(bounds->yaml))) return IdWriteOutcome{*id, true};
    }
    const std::string id = mode == IdWrite::Ensure ? generate_document_id() : std::string(given);
    std::string updated;
    if (bounds) {
        const std::string_view region = trim_space(bounds->yaml);
        const std::string new_yaml = mode == IdWrite::Force ? TRY(set_id_in_yaml(region, id))
                                                            : TRY(inject_id_into_yaml(region, id));
        updated = rewritten_block(new_yaml, bounds->rest);
    } else {
        updated = fresh_block(id, text);
    }
    TRY(replace_file_guarded(path, updated, expected));
    return IdWriteOutcome{id, false};
}

}  // namespace

bool opens_frontmatter(std::string_view text) {
    return is_marker_line(text.substr(0, text.find('\n')));
}

std::optional<FrontmatterBounds> frontmatter_bounds(std::string_view text) {
    if (!opens_frontmatter(text)) return std::nullopt;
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

Result<std::pair<DocumentFrontmatter, std::string>> parse_frontmatter(std::string_view content) {
    const std::string_view text = trim_start_space(content);
    if (!opens_frontmatter(text)) return fail("Document does not have frontmatter");
    const auto bounds = frontmatter_bounds(text);
    if (!bounds) return fail("Frontmatter not properly closed");
    auto record = frontmatter_from_yaml(trim_space(bounds->yaml));
    if (!record) return fail("Failed to parse frontmatter YAML: " + record.error().message());
    return std::pair{std::move(*record), std::string(trim_start_space(bounds->rest))};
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
    const auto end = closing_line_end(text, false);
    if (!end) return {0, text};
    std::size_t start = *end;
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head(kIdHeadBytes, '\0');
    std::size_t got = 0;
    while (got < kIdHeadBytes) {
        const ssize_t n = ::read(fd, head.data() + got, kIdHeadBytes - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);

    std::string whole;
    std::string_view text;
    if (got < kIdHeadBytes) {
        whole = lossy_utf8(head);
    } else {
        // A full head: only a file that opens a block is worth reading in full.
        if (trim_start_space(lossy_utf8(head)).substr(0, 3) != "---") return std::nullopt;
        auto all = read_whole_file(path);
        if (!all || !valid_utf8(*all)) return std::nullopt;
        whole = std::move(*all);
    }
    text = trim_start_space(whole);
    const auto bounds = frontmatter_bounds(text);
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
    return fail("Document id helpers refuse non-markdown file: " + path_text(path) +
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

Result<std::string> ensure_frontmatter_id(const fs::path& path) {
    auto outcome = TRY(write_id(path, IdWrite::Ensure, {}));
    return std::move(outcome.id);
}

Result<CandidateIdOutcome> ensure_frontmatter_id_with_candidate(const fs::path& path,
                                                                std::string_view candidate) {
    auto outcome = TRY(write_id(path, IdWrite::Candidate, candidate));
    const bool differs = outcome.existing && outcome.id != candidate;
    return CandidateIdOutcome{std::move(outcome.id), differs};
}

Status force_set_frontmatter_id(const fs::path& path, std::string_view id) {
    TRY(write_id(path, IdWrite::Force, id));
    return ok();
}

}  // namespace tavvel_lib::filesystem::frontmatter
