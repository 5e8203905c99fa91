/*
 * Turns document text into front matter, a flat list of blocks, a word count and the trimmed body.
 * parse_content first separates the front matter, then feeds the body line by line to a
 * BlockReader, which keeps the open paragraph or code between lines and adds a block when
 * something ends it. finish must follow the last line, or a paragraph or code still open there
 * would be lost. parse_file only adds reading and the UTF-8 check in front.
 */
#include "services/index/document_parser.hpp"

#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::document_parser {

using database::models::FrontmatterDto;
using database::models::ParsedBlockDto;
using text::trim_space;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Holds the state between lines: `paragraph` gathers the open text or quote, `kind` says which of
// the two it is, and `code` gathers lines while `in_code` is set. Opening a fence closes the
// paragraph, so the two buffers do not fill at the same time.
struct BlockReader {
    std::vector<ParsedBlockDto> blocks;
    std::string paragraph;
    std::string kind = "text";
    bool in_code = false;
    std::string code;

    static void add_line(std::string& buffer, std::string_view text) {
        if (!buffer.empty()) buffer.push_back('\n');
        buffer.append(text);
    }

    void close_paragraph() {
        const std::string_view t = trim_space(paragraph);
        // With nothing to store, this returns without resetting `kind`. A lone ">" leaves it at
        // "quote", which is why the heading and list branches set it back to "text" themselves.
        if (t.empty()) return;
        blocks.push_back({kind, std::string(t), 0});
        paragraph.clear();
        kind = "text";
    }

    void line(std::string_view l) {
        const std::string_view s = trim_space(l);
        // Tested on the untrimmed line, so an indented fence does not count, and before the other
        // shapes, so a "#" or "- " inside code stays code. Whatever follows the backticks is
        // dropped.
        if (starts_with(l, "```")) {
            if (in_code) {
                blocks.push_back({"code", std::string(trim_space(code)), 0});
                code.clear();
                in_code = false;
            } else {
                close_paragraph();
                in_code = true;
            }
            return;
        }
        if (in_code) {
            add_line(code, l);
            return;
        }
        if (s.empty()) {
            close_paragraph();
            return;
        }
        // Counted on the trimmed line, and no space is needed after the marks: "## Plan" gives
        // level 2 and "Plan". Seven or more marks fall through to the checks below.
        std::size_t hashes = 0;
        while (hashes < s.size() && s[hashes] == '#') ++hashes;
        if (hashes >= 1 && hashes <= 6) {
            close_paragraph();
            std::string_view rest = s.substr(hashes);
            rest = text::trim_start_space(rest);
            blocks.push_back({"heading", std::string(rest), int32_t(hashes)});
            kind = "text";
            return;
        }
        // Because the line is trimmed, nested items lose their indentation and come out flat.
        if (s.size() >= 2 &&
            (starts_with(s, "- ") || starts_with(s, "* ") || starts_with(s, "+ "))) {
            close_paragraph();
            blocks.push_back({"list_item", std::string(s.substr(2)), 0});
            kind = "text";
            return;
        }
        // Only the first ". " matters, and what stands before it must be digits: "12. Buy milk"
        // gives "Buy milk", while "See p. 4" stays a paragraph.
        if (const auto dot = s.find(". "); dot != std::string_view::npos) {
            bool digits = true;
            for (char c : s.substr(0, dot)) digits = digits && c >= '0' && c <= '9';
            if (digits) {
                close_paragraph();
                blocks.push_back({"list_item", std::string(s.substr(dot + 2)), 0});
                kind = "text";
                return;
            }
        }
        if (starts_with(l, ">")) {
            // A text paragraph directly above the quote is stored first; an open quote is kept, so
            // consecutive quote lines become one block.
            if (!trim_space(paragraph).empty() && kind != "quote") {
                blocks.push_back({kind, std::string(trim_space(paragraph)), 0});
                paragraph.clear();
            }
            // Nested marks are flattened: both "> > a" and ">>a" leave "a".
            std::string_view q = l;
            while (starts_with(q, "> ")) q.remove_prefix(2);
            while (starts_with(q, ">")) q.remove_prefix(1);
            add_line(paragraph, q);
            kind = "quote";
            return;
        }
        // A plain line right after a quote ends it and starts a new text paragraph, even with no
        // blank line between them.
        if (kind == "quote") {
            if (!trim_space(paragraph).empty()) {
                blocks.push_back({"quote", std::string(trim_space(paragraph)), 0});
                paragraph.clear();
            }
            kind = "text";
        }
        add_line(paragraph, l);
    }

    void finish() {
        close_paragraph();
        // A fence that is not closed by the end of the text still gives its code block, unless it
        // holds only whitespace.
        if (in_code && !trim_space(code).empty())
            blocks.push_back({"code", std::string(trim_space(code)), 0});
    }
};

}  // namespace

void to_json(Json& j, const ParsedDocumentDto& v) {
    j = Json::object();
    j["frontmatter"] = v.frontmatter;
    j["blocks"] = v.blocks;
    j["wordCount"] = v.word_count;
    j["rawContent"] = v.raw_content;
}

ParsedDocumentDto parse_content(std::string_view content) {
    const std::string_view whole = trim_space(content);
    std::string_view body = whole;
    std::optional<filesystem::frontmatter::DocumentFrontmatter> record;
    if (const auto bounds = filesystem::frontmatter::frontmatter_bounds(whole)) {
        // If the YAML cannot be read, `body` stays the whole text, so the front matter lines are
        // parsed and counted as body.
        auto read = filesystem::frontmatter::frontmatter_from_yaml(trim_space(bounds->yaml));
        if (read) {
            record = std::move(*read);
            body = trim_space(bounds->rest);
        } else {
            log::warn("Failed to parse frontmatter: {}", read.error().message());
        }
    }
    if (!record) record.emplace();

    ParsedDocumentDto out;
    out.frontmatter = FrontmatterDto::from_full(*record);
    BlockReader reader;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        std::size_t eol = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // Removes the carriage return of CRLF line ends, which splitting at '\n' leaves behind.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        reader.line(line);
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    reader.finish();
    out.blocks = std::move(reader.blocks);
    out.word_count = static_cast<int32_t>(util::count_words(body));
    out.raw_content = std::string(body);
    return out;
}

Result<ParsedDocumentDto> parse_file(const std::filesystem::path& path) {
    auto bytes = TRY(filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes));
    if (!util::valid_utf8(bytes)) {
        return fail("The file " + util::debug_quoted(path.string()) + " is not valid UTF-8.");
    }
    return parse_content(bytes);
}

}  // namespace tavvel_lib::services::document_parser
