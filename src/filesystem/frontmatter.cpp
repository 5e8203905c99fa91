#include "filesystem/frontmatter.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "filesystem/beneath.hpp"
#include "filesystem/clock_text.hpp"
#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/guarded_replace.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/write_guard.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/ids.hpp"
#include "util/parallel_for.hpp"
#include "util/thread_annotations.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace fs = std::filesystem;
namespace yaml = util::yaml;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_marker_line(std::string_view line) { return text::trim_end_space(line) == "---"; }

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
        if (!text::trim_space(line).empty()) return text;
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
    out += text::trim_end_space(new_yaml);
    out += "\n---\n\n";
    out += without_leading_blank_lines(rest);
    return out;
}

// The block's YAML with "id: <id>" as its first line, ended as the block's lines are; every
// other byte (comments, quoting, flow lists) stays as the user wrote it.
std::string with_id_line(std::string_view region, std::string_view id) {
    const bool crlf = region.find("\r\n") != std::string_view::npos;
    std::string out = "id: " + id_scalar(id) + (crlf ? "\r\n" : "\n");
    out += region;
    return out;
}

bool adds_only_the_id(std::string_view new_yaml, const yaml::Node& before, std::string_view id) {
    auto after = yaml::parse(new_yaml);
    if (!after || !after->is_mapping() || after->entries().size() != before.entries().size() + 1)
        return false;
    const yaml::Node* got = after->find("id");
    return got && got->is_string() && got->as_string() == id &&
           after->entries().front().first == "id";
}

Result<yaml::Node> yaml_mapping(std::string_view text) {
    if (text::trim_space(text).empty()) return yaml::Node::mapping();
    auto node = yaml::parse(text);
    if (!node) return fail(node.error().prefixed("Invalid YAML frontmatter: "));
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
Status id_write_refusal(const fs::path& path, const fs::path& target, const Error& why) {
    if (target != path && why.is(ErrorKind::Refused)) {
        return fail("Refusing to write the document id through the link " + paths::norm(path) +
                    ": it leads to " + paths::norm(target) +
                    ", which is outside the workspace or one of the program's own files.");
    }
    return fail(why);
}

// The file as opened through the judged folder: its name there, never followed, and only a
// regular file that is none of the program's own (a hard link to one included).
Result<std::pair<std::string, struct stat>> read_judged_leaf(
    const write_guard::WriteTarget& t, const private_files::PrivateFiles& judge) {
    beneath::UniqueFd fd(::openat(t.parent.get(), t.leaf.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(system_error_text(errno));
    struct stat st {};
    if (!beneath::stat_fd(fd.get(), st)) return fail(system_error_text(errno));
    if (judge.is_private_file(st)) return fail(std::string(private_files::kAppPrivateMessage));
    auto text = TRY(util::read_regular_fd(fd.get(), kMaxDocumentBytes));
    return std::pair{std::move(text), st};
}

Error cannot_read(const fs::path& path, const Error& why) {
    return Error("Cannot read file " + paths::norm(path) + ": " + why.message());
}

// An id write worked out from the file's text: either the id the file already holds, or the
// new text that holds the id.
struct IdWritePlan {
    IdWriteOutcome outcome;
    std::string updated;  // set when the file is to be written
};

Result<IdWritePlan> plan_from_text(const fs::path& path, const std::string& content, IdWrite mode,
                                   std::string_view given) {
    if (!valid_utf8(content))
        return fail(cannot_read(path, Error("stream did not contain valid UTF-8")));
    const std::string_view mark = byte_order_mark_of(content);
    const std::string_view whole = std::string_view(content).substr(mark.size());
    const auto bounds = bounds_of(text::trim_start_space(whole));
    IdWritePlan plan;
    if (bounds && mode != IdWrite::Force) {
        if (auto id = read_id_from_yaml(text::trim_space(bounds->yaml))) {
            plan.outcome = {*id, true};
            return plan;
        }
    }
    const std::string id = mode == IdWrite::Ensure ? generate_document_id() : std::string(given);
    std::string updated(mark);
    if (bounds) {
        const std::string_view region = text::trim_space(bounds->yaml);
        const yaml::Node mapping = TRY(yaml_mapping(region));
        if (mapping.find("id") == nullptr) {
            // A block the added line would not keep a mapping of the same entries (a flow
            // mapping, a tag or anchor on the whole block) is written anew instead.
            std::string new_yaml = with_id_line(region, id);
            if (!adds_only_the_id(new_yaml, mapping, id)) {
                new_yaml = TRY(inject_id_into_yaml(region, id));
            }
            updated += rewritten_block(new_yaml, bounds->rest);
        } else {
            const std::string new_yaml = mode == IdWrite::Force
                                             ? TRY(set_id_in_yaml(region, id))
                                             : TRY(inject_id_into_yaml(region, id));
            updated += rewritten_block(new_yaml, bounds->rest);
        }
    } else {
        updated += fresh_block(id, whole);
    }
    plan.outcome = {id, false};
    plan.updated = std::move(updated);
    return plan;
}

Status read_only_refusal(const fs::path& path) {
    return fail("Refusing to write the document id into " + paths::norm(path) +
                ": the file is read-only.");
}

// A file the guard does not let us write: the id it already holds may still be read, from
// one judged descriptor; without one, the refusal.
Result<IdWriteOutcome> id_of_unwritable(const fs::path& path, const fs::path& target,
                                        const Result<write_guard::WriteTarget>& resolved,
                                        IdWrite mode, std::string_view given,
                                        const write_guard::WriteSnapshot& snapshot) {
    auto fd = private_files::open_for_reading(target, snapshot.judge);
    auto content = fd ? util::read_regular_fd(fd->get(), kMaxDocumentBytes)
                      : Result<std::string>(tl::unexpected(fd.error()));
    if (!content) return fail(cannot_read(path, content.error()));
    auto plan = TRY(plan_from_text(path, *content, mode, given));
    if (plan.outcome.existing) return std::move(plan.outcome);
    if (!resolved) return tl::unexpected(id_write_refusal(path, target, resolved.error()).error());
    return fail(write_guard::refusal());
}

// The id write as one update of the front matter: read under the folder's lock, so that two
// writers never both mint an id for one file.
Result<IdWriteOutcome> write_id(const fs::path& path, IdWrite mode, std::string_view given,
                                const WriteScope& scope) {
    TRY(validate_markdown_extension(path));
    // A link is resolved once, so the file read, checked and replaced is one and the same.
    const fs::path target = replace_target(path);
    const auto snapshot = scope.guard.snapshot(scope.config);
    auto resolved = scope.guard.resolve_write(path, snapshot);
    if (!resolved || resolved->parent_missing) {
        return id_of_unwritable(path, target, resolved, mode, given, snapshot);
    }
    IdWriteOutcome outcome;
    auto done = update_frontmatter_at(
        resolved->parent.get(), resolved->leaf, paths::norm(path),
        [&](const ReadDocument& doc) -> Result<std::optional<std::string>> {
            auto plan = TRY(plan_from_text(path, doc.text, mode, given));
            outcome = std::move(plan.outcome);
            if (outcome.existing) return std::optional<std::string>();
            if ((doc.st.st_mode & S_IWUSR) == 0) return fail(read_only_refusal(path).error());
            return std::optional<std::string>(std::move(plan.updated));
        },
        kMaxDocumentBytes, &snapshot.judge);
    if (!done) {
        const auto& failure = done.error();
        if (failure.step == UpdateStep::Read || failure.step == UpdateStep::TooLarge ||
            failure.step == UpdateStep::Resolve) {
            return fail(cannot_read(path, failure.error));
        }
        return fail(failure.error);
    }
    return outcome;
}

// An id write of a batch, read and judged, not yet done.
struct BatchPlan {
    IdWritePlan plan;
    write_guard::WriteTarget target;  // set when the file is to be written
    std::optional<MtimeSnapshot> expected;
};

Result<BatchPlan> plan_batch_write(const fs::path& path, const WriteScope& scope,
                                   const write_guard::WriteSnapshot& snapshot) {
    TRY(validate_markdown_extension(path));
    const fs::path target = replace_target(path);
    auto resolved = scope.guard.resolve_write(path, snapshot);
    if (!resolved || resolved->parent_missing) {
        BatchPlan out;
        out.plan.outcome =
            TRY(id_of_unwritable(path, target, resolved, IdWrite::Ensure, {}, snapshot));
        return out;
    }
    auto read = read_judged_leaf(*resolved, snapshot.judge);
    if (!read) return fail(cannot_read(path, read.error()));
    BatchPlan out;
    out.plan = TRY(plan_from_text(path, read->first, IdWrite::Ensure, {}));
    if (out.plan.outcome.existing) return out;
    if ((read->second.st_mode & S_IWUSR) == 0) return fail(read_only_refusal(path).error());
    out.target = std::move(*resolved);
    out.expected = snapshot_of(read->second);
    return out;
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
    const std::string_view text = text::trim_start_space(without_byte_order_mark(content));
    if (!opens_frontmatter(text)) return fail("Document does not have frontmatter");
    const auto bounds = bounds_of(text);
    if (!bounds) return fail("Frontmatter not properly closed");
    auto record = frontmatter_from_yaml(text::trim_space(bounds->yaml));
    if (!record) return fail(record.error().prefixed("Failed to parse frontmatter YAML: "));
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

namespace {

using Decided = std::optional<std::optional<std::string>>;

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '-'; }

// Plain words the core schema reads as null or a boolean.
bool is_typed_word(std::string_view w) {
    static constexpr std::string_view kWords[] = {"null", "Null",  "NULL",  "true", "True",
                                                  "TRUE", "false", "False", "FALSE"};
    for (const auto k : kWords) {
        if (w == k) return true;
    }
    return false;
}

// Characters a one-line value may hold without a parser's help: printable ASCII but the tab,
// and the printable non-ASCII characters that are not line breaks or a byte-order mark.
bool printable_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const std::size_t len = util::decode_utf8_at(line, i, cp);
        if (len == 0) return false;
        const bool printable = (cp >= 0xA0 && cp <= 0xD7FF && cp != 0x2028 && cp != 0x2029) ||
                               (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) ||
                               (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!printable) return false;
        i += len;
    }
    return true;
}

enum class ValueKind { Empty, Plain, Quoted, Unknown };

struct SimpleValue {
    ValueKind kind = ValueKind::Unknown;
    std::string_view text;  // the string a quoted value stands for, or the plain text
};

// A value on one line that reads the same to any YAML parser: empty, a plain scalar that
// cannot start or hold an indicator, or a quoted text without escapes.
SimpleValue simple_value(std::string_view v) {
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.empty()) return {ValueKind::Empty, v};
    const char first = v.front();
    if (first == '"' || first == '\'') {
        if (v.size() < 2 || v.back() != first) return {};
        const std::string_view inner = v.substr(1, v.size() - 2);
        if (inner.find(first) != std::string_view::npos) return {};
        if (first == '"' && inner.find('\\') != std::string_view::npos) return {};
        return {ValueKind::Quoted, inner};
    }
    if (std::string_view("-?:,[]{}#&*!|>%@`").find(first) != std::string_view::npos) return {};
    if (v.back() == ':' || v.find(": ") != std::string_view::npos ||
        v.find(" #") != std::string_view::npos ||
        v.find_first_of(",[]{}") != std::string_view::npos) {
        return {};
    }
    return {ValueKind::Plain, v};
}

}  // namespace

std::optional<std::optional<std::string>> read_id_from_simple_yaml(std::string_view text) {
    constexpr std::size_t kMaxKeyBytes = 128;
    constexpr std::size_t kMaxKeys = 64;
    std::string_view keys[kMaxKeys];
    std::size_t key_count = 0;
    bool list_may_follow = false;            // the last key had no value on its line
    std::optional<std::size_t> item_indent;  // of the list being read
    std::optional<SimpleValue> id;

    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!printable_line(line)) return std::nullopt;

        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) continue;  // blank
        if (line[indent] == '#') continue;               // comment
        if (indent > 0 || line[0] == '-') {
            // A list item under the last key, all items of one list at one indentation.
            if (line[indent] != '-' || line.size() < indent + 2 || line[indent + 1] != ' ') {
                return std::nullopt;
            }
            if (item_indent ? *item_indent != indent : !list_may_follow) return std::nullopt;
            const ValueKind item = simple_value(line.substr(indent + 2)).kind;
            if (item == ValueKind::Unknown || item == ValueKind::Empty) return std::nullopt;
            item_indent = indent;
            list_may_follow = false;
            continue;
        }
        std::size_t end = 0;
        if (!is_key_start(line[0])) return std::nullopt;
        while (end < line.size() && is_key_char(line[end])) ++end;
        if (end > kMaxKeyBytes || end >= line.size() || line[end] != ':') return std::nullopt;
        if (end + 1 < line.size() && line[end + 1] != ' ') return std::nullopt;
        const std::string_view key = line.substr(0, end);
        if (is_typed_word(key) || key_count == kMaxKeys) return std::nullopt;
        for (std::size_t k = 0; k < key_count; ++k) {
            if (keys[k] == key) return std::nullopt;  // the parser's own verdict
        }
        keys[key_count++] = key;
        const SimpleValue value = simple_value(line.substr(end + 1));
        if (value.kind == ValueKind::Unknown) return std::nullopt;
        list_may_follow = value.kind == ValueKind::Empty;
        item_indent.reset();
        if (key == "id") id = value;
    }

    using Answer = std::optional<std::string>;
    if (!id || id->kind == ValueKind::Empty || id->text.empty()) return Answer{};
    if (id->kind == ValueKind::Quoted) return Answer{std::string(id->text)};
    // A plain value that opens with a letter is text unless it is one of the typed words;
    // numbers and the rest are the parser's to type.
    if (!is_key_start(id->text.front())) return std::nullopt;
    if (is_typed_word(id->text)) return Answer{};
    return Answer{std::string(id->text)};
}

std::optional<std::string> read_frontmatter_id(const fs::path& path) {
    auto head = util::read_regular_file_head(path, kIdHeadBytes, kMaxDocumentBytes);
    if (!head) return std::nullopt;

    std::string whole;
    std::string_view view;
    if (head->size() < kIdHeadBytes) {
        // Most heads are valid text already and need no copy.
        if (valid_utf8(*head)) {
            view = *head;
        } else {
            whole = lossy_utf8(*head);
            view = whole;
        }
    } else {
        // A full head: only a file that opens a block is worth reading in full.
        const std::string start = lossy_utf8(*head);
        if (text::trim_start_space(without_byte_order_mark(start)).substr(0, 3) != "---") {
            return std::nullopt;
        }
        auto all = read_whole_file(path, kMaxDocumentBytes);
        if (!all || !valid_utf8(*all)) return std::nullopt;
        whole = std::move(*all);
        view = whole;
    }
    const std::string_view text = text::trim_start_space(without_byte_order_mark(view));
    const auto bounds = bounds_of(text);
    if (!bounds) return std::nullopt;
    const std::string_view yaml = text::trim_space(bounds->yaml);
    if (auto decided = read_id_from_simple_yaml(yaml)) return std::move(*decided);
    return read_id_from_yaml(yaml);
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

std::vector<Result<std::string>> ensure_frontmatter_ids(const std::vector<fs::path>& paths,
                                                        const WriteScope& scope,
                                                        std::size_t workers) {
    const auto snapshot = scope.guard.snapshot(scope.config);
    std::vector<std::optional<Result<BatchPlan>>> plans(paths.size());
    // Targets in one folder share one of their judged descriptors of it (the same folder
    // by identity), so a batch holds one descriptor per folder rather than one per file.
    util::Mutex folders_mutex;
    std::map<std::pair<dev_t, ino_t>, int> folder_fds;
    std::vector<int> dir_of(paths.size(), -1);
    util::parallel_for(paths.size(), workers, [&](std::size_t i) {
        auto plan = plan_batch_write(paths[i], scope, snapshot);
        if (plan && !plan->plan.outcome.existing) {
            plan->target.grant_fd.reset();
            struct stat st {};
            if (beneath::stat_fd(plan->target.parent.get(), st)) {
                util::MutexLock lock(folders_mutex);
                auto [it, added] =
                    folder_fds.emplace(std::pair{st.st_dev, st.st_ino}, plan->target.parent.get());
                if (!added) plan->target.parent.reset();
                dir_of[i] = it->second;
            } else {
                dir_of[i] = plan->target.parent.get();
            }
        }
        plans[i].emplace(std::move(plan));
    });
    std::vector<GuardedReplace> batch;
    std::vector<std::size_t> written;  // the index in `paths` of each entry of `batch`
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!*plans[i] || (*plans[i])->plan.outcome.existing) continue;
        BatchPlan& plan = **plans[i];
        batch.push_back({dir_of[i], plan.target.leaf, paths::norm(paths[i]),
                         std::move(plan.plan.updated), plan.expected});
        written.push_back(i);
    }
    const auto statuses = replace_files_guarded_at(batch, workers);
    std::vector<Result<std::string>> out;
    out.reserve(paths.size());
    for (auto& plan : plans) {
        if (*plan) {
            out.emplace_back(std::move((*plan)->plan.outcome.id));
        } else {
            out.emplace_back(tl::unexpected(plan->error()));
        }
    }
    for (std::size_t b = 0; b < batch.size(); ++b) {
        if (statuses[b]) continue;
        // Another writer came between the read and the replace: the file is read again under
        // its folder's lock, and keeps the id that writer gave it, if any.
        if (statuses[b].error().is(ErrorKind::ChangedOnDisk)) {
            out[written[b]] = ensure_frontmatter_id(paths[written[b]], scope);
        } else {
            out[written[b]] = tl::unexpected(statuses[b].error());
        }
    }
    return out;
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
