#include "filesystem/frontmatter_edit.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace yaml = util::yaml;
using yaml::Node;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kTopLevel = std::string_view::npos;

using Store = std::initializer_list<std::string_view>;

bool in_store(Store store, std::string_view key) {
    return std::find(store.begin(), store.end(), key) != store.end();
}

// Equal values; mappings compare by key, whatever their order.
bool same_value(const Node& a, const Node& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_mapping()) {
        if (a.entries().size() != b.entries().size()) return false;
        for (const auto& [key, value] : a.entries()) {
            const Node* other = b.find(key);
            if (!other || !same_value(value, *other)) return false;
        }
        return true;
    }
    if (a.is_sequence()) {
        if (a.items().size() != b.items().size()) return false;
        for (std::size_t i = 0; i < a.items().size(); ++i) {
            if (!same_value(a.items()[i], b.items()[i])) return false;
        }
        return true;
    }
    return a == b;
}

bool same(const Node* a, const Node* b) { return a && b ? same_value(*a, *b) : a == b; }

enum class Decision { Keep, Remove, Write };

// What happens to one key, from the block's value (nothing when the block lacks the key) and
// the operation's two views of it.
Decision decide(const Node* in_block, const Node* before, const Node* after, bool stored) {
    if (stored && after) {
        return in_block && same_value(*in_block, *after) ? Decision::Keep : Decision::Write;
    }
    if (same(before, after)) return Decision::Keep;
    return after ? Decision::Write : Decision::Remove;
}

// Below a changed key whose values are mappings before and after, only what changed there
// changes.
bool descends(const Node& in_block, const Node* before, const Node& after) {
    return in_block.is_mapping() && after.is_mapping() && before && before->is_mapping();
}

// The keys the block lacks that the operation adds, by slot: slot 0 goes first, slot i + 1
// after the block's entry i.
std::vector<std::vector<std::string>> new_keys(const Node& block, const Node& before,
                                               const Node& after, Store store) {
    std::vector<std::vector<std::string>> slots(block.entries().size() + 1);
    std::size_t slot = 0;
    for (const auto& entry : after.entries()) {
        const auto& [key, value] = entry;
        const auto& entries = block.entries();
        const auto held = std::find_if(entries.begin(), entries.end(),
                                       [&](const auto& e) { return e.first == entry.first; });
        if (held != entries.end()) {
            slot = static_cast<std::size_t>(held - entries.begin()) + 1;
            continue;
        }
        if (decide(nullptr, before.find(key), &value, in_store(store, key)) == Decision::Write) {
            slots[slot].push_back(key);
        }
    }
    return slots;
}

// The mapping the operation means: the block's entries in their order, each kept, dropped or
// changed, and the new keys in their slots.
Node merge(const Node& block, const Node& before, const Node& after, Store store) {
    const auto slots = new_keys(block, before, after, store);
    Node out = Node::mapping();
    const auto put_new = [&](std::size_t slot) {
        for (const auto& key : slots[slot]) out.entries().emplace_back(key, *after.find(key));
    };
    put_new(0);
    for (std::size_t i = 0; i < block.entries().size(); ++i) {
        const auto& [key, value] = block.entries()[i];
        const Node* b = before.find(key);
        const Node* a = after.find(key);
        switch (decide(&value, b, a, in_store(store, key))) {
            case Decision::Keep:
                out.entries().emplace_back(key, value);
                break;
            case Decision::Remove:
                break;
            case Decision::Write:
                out.entries().emplace_back(key,
                                           descends(value, b, *a) ? merge(value, *b, *a, {}) : *a);
                break;
        }
        put_new(i + 1);
    }
    return out;
}

// Line breaks other than LF and CR LF move the parser's line count away from ours.
bool breaks_are_countable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    }
    return text.find("\xC2\x85") == std::string_view::npos &&
           text.find("\xE2\x80\xA8") == std::string_view::npos &&
           text.find("\xE2\x80\xA9") == std::string_view::npos;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

bool is_comment(std::string_view line) {
    const std::size_t at = line.find_first_not_of(" \t");
    return at != std::string_view::npos && line[at] == '#';
}

// A comment that stands left of a value's lines belongs between the entries.
bool is_outer_comment(std::string_view line, std::size_t indent) {
    const std::size_t at = line.find_first_not_of(" \t");
    return at != std::string_view::npos && line[at] == '#' && at <= indent;
}

// Writes `key: value` as block YAML at column `indent`.
Result<std::string> entry_text(const std::string& key, const Node& value, const Node* as_read,
                               std::size_t indent, std::string_view eol) {
    Node v = value;
    if (as_read) yaml::keep_written_forms(v, *as_read);
    Node single = Node::mapping();
    single.entries().emplace_back(key, std::move(v));
    std::string text;
    try {
        text = yaml::emit(single);
    } catch (const std::exception& e) {
        return fail(std::string("The front matter could not be written: ") + e.what() + ".");
    }
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        if (end > pos) out.append(indent, ' ');
        out.append(text, pos, end - pos);
        out += eol;
        pos = end + 1;
    }
    return out;
}

// The region's lines, numbered from 1 as the parser counts them.
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
        if (starts_.back() != text.size()) starts_.push_back(text.size());
    }
    int count() const { return static_cast<int>(starts_.size()) - 1; }
    // Lines `from` to `to` with their line ends; empty when `from` > `to`.
    std::string_view range(int from, int to) const {
        if (from > to) return {};
        return text_.substr(starts_[from - 1], starts_[to] - starts_[from - 1]);
    }
    std::string_view content(int n) const {
        std::string_view line = range(n, n);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

  private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

// Changes a block mapping line by line: what is kept is copied, what changed is written.
class BlockEditor {
  public:
    BlockEditor(std::string_view region, std::string_view eol) : lines_(region), eol_(eol) {}

    int line_count() const { return lines_.count(); }

    // Appends to `out` the lines `from` to `to`, which hold `block` as a block mapping,
    // changed as `meant` says. False when they do not hold it so (nothing is appended then),
    // or an entry cannot be written.
    bool edit(const Node& block, const Node& before, const Node& after, Store store,
              const Node& meant, int from, int to, std::size_t parent_indent, std::string& out) {
        const auto& entries = block.entries();
        const auto slots = new_keys(block, before, after, store);
        std::string text;
        if (entries.empty()) {
            // A block of comments alone takes its first keys after them; an empty mapping
            // below a key stands as "{}" and is written whole.
            if (parent_indent != kTopLevel) return false;
            for (int l = from; l <= to; ++l) {
                if (!is_blank(lines_.content(l)) && !is_comment(lines_.content(l))) return false;
            }
            text += lines_.range(from, to);
            if (!append_new(slots[0], meant, 0, text)) return false;
            out += text;
            return true;
        }
        std::vector<int> key_line(entries.size());
        std::size_t indent = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const yaml::Mark m = block.key_mark(entries[i].first);
            if (m.line < from || m.line > to || (i > 0 && m.line <= key_line[i - 1])) {
                return false;
            }
            const auto column = static_cast<std::size_t>(m.column - 1);
            if (i == 0) {
                indent = column;
                if (parent_indent != kTopLevel && indent <= parent_indent) return false;
            } else if (column != indent) {
                return false;
            }
            const std::string_view line = lines_.content(m.line);
            if (line.size() <= indent || line.find_first_not_of(' ') != indent) return false;
            key_line[i] = m.line;
        }
        for (int l = from; l < key_line[0]; ++l) {
            if (!is_blank(lines_.content(l)) && !is_comment(lines_.content(l))) return false;
        }
        if (!append_new(slots[0], meant, indent, text)) return false;
        text += lines_.range(from, key_line[0] - 1);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [key, value] = entries[i];
            const int next = i + 1 < entries.size() ? key_line[i + 1] - 1 : to;
            // The entry ends at its last line that is not blank or a comment left of it.
            int end = key_line[i];
            for (int l = key_line[i] + 1; l <= next; ++l) {
                const std::string_view line = lines_.content(l);
                if (!is_blank(line) && !is_outer_comment(line, indent)) end = l;
            }
            const Node* b = before.find(key);
            const Node* a = after.find(key);
            switch (decide(&value, b, a, in_store(store, key))) {
                case Decision::Keep:
                    text += lines_.range(key_line[i], end);
                    break;
                case Decision::Remove:
                    break;
                case Decision::Write:
                    if (!write_entry(key, value, b, *a, *meant.find(key), key_line[i], end, indent,
                                     text)) {
                        return false;
                    }
                    break;
            }
            if (!append_new(slots[i + 1], meant, indent, text)) return false;
            text += lines_.range(end + 1, next);
        }
        out += text;
        return true;
    }

  private:
    bool append_new(const std::vector<std::string>& keys, const Node& meant, std::size_t indent,
                    std::string& out) const {
        for (const auto& key : keys) {
            auto written = entry_text(key, *meant.find(key), nullptr, indent, eol_);
            if (!written) return false;
            out += *written;
        }
        return true;
    }

    // A changed entry: only its changed keys when it is a block mapping that stays one, else
    // the whole entry.
    bool write_entry(const std::string& key, const Node& value, const Node* before,
                     const Node& after, const Node& meant, int key_line, int end,
                     std::size_t indent, std::string& out) {
        if (descends(value, before, after) && !value.entries().empty() &&
            value.key_mark(value.entries().front().first).line > key_line) {
            std::string below;
            if (edit(value, *before, after, {}, meant, key_line + 1, end, indent, below)) {
                out += lines_.range(key_line, key_line);
                out += below;
                return true;
            }
        }
        auto written = entry_text(key, meant, &value, indent, eol_);
        if (!written) return false;
        out += *written;
        return true;
    }

    Lines lines_;
    std::string_view eol_;
};

// The block read as parse_frontmatter reads it.
Result<Node> block_mapping(std::string_view region) {
    auto node = yaml::parse(text::trim_space(region));
    if (!node) return fail(node.error().prefixed("Invalid YAML frontmatter: "));
    if (node->is_null()) return Node::mapping();
    if (!node->is_mapping()) return fail(std::string("Frontmatter is not a YAML mapping"));
    return std::move(*node);
}

bool reads_as(std::string_view region, const Node& meant) {
    auto node = block_mapping(region);
    return node && same_value(*node, meant);
}

// The region changed line by line, or nothing when that does not give what was meant.
std::optional<std::string> edited_in_place(std::string_view region, const Node& block,
                                           const Node& before, const Node& after, Store store,
                                           const Node& meant, std::string_view eol) {
    if (!breaks_are_countable(region)) return std::nullopt;
    // Parsed untrimmed, so that its marks count the region's own lines.
    auto in_place = yaml::parse(region);
    if (!in_place || !(in_place->is_mapping() || in_place->is_null())) return std::nullopt;
    const Node mapping = in_place->is_null() ? Node::mapping() : std::move(*in_place);
    if (!same_value(mapping, block)) return std::nullopt;
    BlockEditor editor(region, eol);
    std::string out;
    if (!editor.edit(mapping, before, after, store, meant, 1, editor.line_count(), kTopLevel,
                     out)) {
        return std::nullopt;
    }
    if (!reads_as(out, meant)) return std::nullopt;
    return out;
}

// The whole mapping anew, its untouched values in their written forms.
Result<std::string> whole_block(const Node& meant, const Node& block, std::string_view eol) {
    if (meant.entries().empty()) return std::string();
    Node mapping = meant;
    yaml::keep_written_forms(mapping, block);
    std::string text;
    try {
        text = yaml::emit(mapping);
    } catch (const std::exception& e) {
        return fail(std::string("The front matter could not be written: ") + e.what() + ".");
    }
    if (eol == "\n") return text;
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

Result<std::string> edit_frontmatter(std::string_view text, const Node& before, const Node& after,
                                     Store store) {
    const std::size_t mark = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    const std::string_view opened = text::trim_start_space(text.substr(mark));
    const auto bounds = frontmatter_bounds(opened);
    if (!opened.starts_with("---") || !bounds) {
        return fail(std::string("Document does not have frontmatter"));
    }
    const std::string_view region = bounds->yaml;
    const auto region_at = static_cast<std::size_t>(region.data() - text.data());
    const Node block = TRY(block_mapping(region));
    const Node meant = merge(block, before, after, store);
    // Nothing to change: not even a block the lines cannot carry is written anew.
    if (same_value(meant, block)) return std::string(text);
    const std::string_view eol = region.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string new_region;
    if (auto in_place = edited_in_place(region, block, before, after, store, meant, eol)) {
        new_region = std::move(*in_place);
    } else {
        new_region = TRY(whole_block(meant, block, eol));
        // A key the emitter writes in a form it cannot read back would be lost on the next read.
        if (!reads_as(new_region, meant)) {
            return fail(std::string(
                "The front matter could not be written so that it reads back as it is meant; "
                "nothing was written."));
        }
    }
    std::string out(text.substr(0, region_at));
    out += new_region;
    out += text.substr(region_at + region.size());
    return out;
}

Result<std::string> edit_frontmatter_record(std::string_view text,
                                            const DocumentFrontmatter& before,
                                            const DocumentFrontmatter& after, Store store) {
    const std::size_t mark = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    if (!frontmatter_bounds(text::trim_start_space(text.substr(mark)))) {
        std::string out(text.substr(0, mark));
        out += TRY(combine_frontmatter_and_body(after, text.substr(mark)));
        return out;
    }
    return edit_frontmatter(text, frontmatter_to_node(before), frontmatter_to_node(after), store);
}

}  // namespace tavvel_lib::filesystem::frontmatter
