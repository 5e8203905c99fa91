#include "services/chat/tool_mutations.hpp"

#include <string.h>

#include <algorithm>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "util/verify.hpp"

namespace tavvel_lib::services::chat::tools {

namespace {

using types::TextMutation;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool on_boundary(std::string_view text, std::size_t i) {
    return i == text.size() || (i < text.size() && !is_continuation(text[i]));
}

// The character boundary before `i` (a malformed text steps back one byte at most four).
std::size_t previous_boundary(std::string_view text, std::size_t i) {
    std::size_t j = i - 1;
    for (int k = 0; k < 3 && j > 0 && is_continuation(text[j]); ++k) --j;
    return j;
}

// The character boundary after `i`.
std::size_t next_boundary(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    for (int k = 0; k < 3 && j < text.size() && is_continuation(text[j]); ++k) ++j;
    return j;
}

// The byte positions reached by stepping one character at a time from `from` towards the
// start (`left`) or the end of the text, filled only as far as asked.
class Steps {
  public:
    Steps(std::string_view text, std::size_t from, bool left)
        : text_(text), left_(left), positions_{from} {}

    // The position `k` characters away, or the text's bound when there are fewer.
    std::size_t at(std::size_t k) {
        while (positions_.size() <= k && !at_bound(positions_.back())) {
            const std::size_t p = positions_.back();
            positions_.push_back(left_ ? previous_boundary(text_, p) : next_boundary(text_, p));
        }
        return positions_[std::min(k, positions_.size() - 1)];
    }
    // How many characters lie between `from` and the bound, counted as far as `limit`.
    std::size_t available(std::size_t limit) {
        at(limit);
        return std::min(limit, positions_.size() - 1);
    }

  private:
    bool at_bound(std::size_t p) const { return left_ ? p == 0 : p >= text_.size(); }

    std::string_view text_;
    bool left_;
    std::vector<std::size_t> positions_;
};

// The smallest k in [0, max_k] for which `fits(k)` holds, when fits is monotone and holds
// at max_k: doubling steps, then halving between the last miss and the first hit.
std::size_t smallest_fit(std::size_t max_k, const std::function<bool(std::size_t)>& fits) {
    if (fits(0)) return 0;
    std::size_t miss = 0;
    std::size_t hit = 1;
    while (hit < max_k && !fits(hit)) {
        miss = hit;
        hit = std::min(max_k, hit * 2);
    }
    if (hit >= max_k) hit = max_k;
    while (hit - miss > 1) {
        const std::size_t mid = miss + (hit - miss) / 2;
        (fits(mid) ? hit : miss) = mid;
    }
    return hit;
}

// The window around [start, end) widened by k characters, half to each side (the left first),
// a side at the text's bound giving its share to the other. Both ends move away monotonically
// as k grows, so a window that is unambiguous stays so when widened further.
struct Window {
    std::size_t a;
    std::size_t b;
};

Window widened(Steps& left, Steps& right, std::size_t k) {
    std::size_t l = left.available((k + 1) / 2);
    const std::size_t r = right.available(k - l);
    l = left.available(k - r);
    return {left.at(l), right.at(r)};
}

// What is known of a range's bare text in the settled head of the new text, which only grows:
// no copy starts before `clean_until`, or one was found.
struct Seen {
    std::size_t clean_until = 0;
    bool found = false;
};

// The text after the changes so far: `head` (settled, the new text up to the change) followed
// by `rest` (the old text from the change on). A window is head[a, end) + rest[0, r).
struct Split {
    const std::string& head;
    std::string_view rest;
};

// True when the window's first occurrence in head + rest is at `a`. A bare range text keeps
// what was learnt of the head, so ranges with the same text scan it once between them.
bool first_occurrence_at(const Split& t, std::size_t a, std::size_t r, bool bare,
                         std::unordered_map<std::string, Seen>& seen, EditCost& cost) {
    if (a == 0) return true;
    const std::size_t p = t.head.size();
    std::string window = t.head.substr(a);
    window.append(t.rest.substr(0, r));
    const std::size_t m = window.size();
    cost.searched += m;
    // Copies inside the head: a start before a, an end within the head.
    if (m <= p) {
        if (bare) {
            Seen& s = seen[window];
            if (s.found) return false;
            if (s.clean_until + m <= p) {
                cost.searched += p - s.clean_until;
                if (memmem(t.head.data() + s.clean_until, p - s.clean_until, window.data(), m)) {
                    s.found = true;
                    return false;
                }
                s.clean_until = p - m + 1;
            }
        } else {
            cost.searched += std::min(p, a - 1 + m);
            if (memmem(t.head.data(), std::min(p, a - 1 + m), window.data(), m)) return false;
        }
    }
    // Copies across the end of the head: a start in [p - m + 1, a), an end before a + m - 1.
    const std::size_t lo = p + 1 > m ? p + 1 - m : 0;
    if (lo >= a) return true;
    std::string across = t.head.substr(lo);
    across.append(t.rest.substr(0, r - 1));
    cost.searched += across.size();
    const void* hit = memmem(across.data(), across.size(), window.data(), m);
    return !hit ||
           lo + static_cast<std::size_t>(static_cast<const char*>(hit) - across.data()) >= a;
}

// `head_units`: the UTF-16 length of the head, where the change begins.
TextMutation mutation_for_change(const Split& t, std::size_t length, const std::string& replacement,
                                 std::size_t head_units,
                                 std::unordered_map<std::string, Seen>& seen, EditCost& cost) {
    const std::size_t p = t.head.size();
    Steps left(t.head, p, true);
    Steps right(t.rest, length, false);
    // Widened by as many characters as the text has, the window starts at 0 and fits.
    const std::size_t k = smallest_fit(p + t.rest.size(), [&](std::size_t k) {
        const Window w = widened(left, right, k);
        return first_occurrence_at(t, w.a, w.b, w.a == p && w.b == length, seen, cost);
    });
    const Window w = widened(left, right, k);
    std::string find = t.head.substr(w.a);
    find.append(t.rest.substr(0, w.b));
    // The panel searches as far as the edit's place for it.
    cost.searched += w.a;
    const TextMutation::Span at{head_units - utf16_units(t.head.substr(w.a)),
                                head_units + utf16_units(t.rest.substr(0, w.b))};
    if (replacement.empty() && w.a == p && w.b == length) {
        return TextMutation{TextMutation::Delete{std::move(find)}, at};
    }
    std::string content = t.head.substr(w.a);
    content += replacement;
    content += t.rest.substr(length, w.b - length);
    return TextMutation{TextMutation::Replace{std::move(find), std::move(content)}, at};
}

std::size_t held_bytes(const TextMutation& m) {
    return std::visit(
        [](const auto& edit) {
            using Edit = std::decay_t<decltype(edit)>;
            if constexpr (std::is_same_v<Edit, TextMutation::Replace>) {
                return edit.find.size() + edit.content.size();
            } else if constexpr (std::is_same_v<Edit, TextMutation::Insert>) {
                return edit.after.size() + edit.content.size();
            } else if constexpr (std::is_same_v<Edit, TextMutation::InsertBefore>) {
                return edit.before.size() + edit.content.size();
            } else if constexpr (std::is_same_v<Edit, TextMutation::Delete>) {
                return edit.find.size();
            } else {
                return edit.content.size();
            }
        },
        m.edit);
}

// The changes from `first` on as one: from its start to the end of the last, the text between
// them kept.
TextChange folded(std::string_view text, const std::vector<TextChange>& changes,
                  std::size_t first) {
    TextChange out{changes[first].start, changes.back().end, {}};
    std::size_t at = out.start;
    for (std::size_t i = first; i < changes.size(); ++i) {
        out.replacement.append(text.substr(at, changes[i].start - at));
        out.replacement.append(changes[i].replacement);
        at = changes[i].end;
    }
    return out;
}

// True when the first occurrence of text[a, b) in `text` is at `a`.
bool first_occurrence_at(std::string_view text, std::size_t a, std::size_t b) {
    if (a == 0) return true;
    if (a == b) return false;  // the empty text first occurs at 0
    return memmem(text.data(), b - 1, text.data() + a, b - a) == nullptr;
}

// `after`: text[a, offset) with a at or before `anchor_start`, its first occurrence ending at
// the offset. Stepping left always ends well: the whole head first occurs at 0.
TextMutation insert_after(std::string_view text, std::size_t offset, std::string content,
                          std::size_t anchor_start) {
    anchor_start = std::min(anchor_start, offset);
    Steps left(text, anchor_start, true);
    const std::size_t k = smallest_fit(
        text.size(), [&](std::size_t k) { return first_occurrence_at(text, left.at(k), offset); });
    return TextMutation{TextMutation::Insert{
        std::string(text.substr(left.at(k), offset - left.at(k))), std::move(content)}};
}

// The edit's anchor form of an insertion, by the rule of mutation_for_insert.
TextMutation insert_edit(std::string_view text, std::size_t offset, std::string content,
                         InsertStyle style, std::size_t anchor_start, std::size_t anchor_end);

}  // namespace

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_continuation(c)) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::vector<TextChange> changes_for_ranges(
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::string_view replacement) {
    std::vector<TextChange> out;
    std::size_t last_end = 0;
    for (const auto& [start, end] : ranges) {
        if (end < start || start < last_end) continue;
        out.push_back({start, end, std::string(replacement)});
        last_end = end;
    }
    return out;
}

std::vector<TextMutation> mutations_for_changes(std::string_view text,
                                                const std::vector<TextChange>& changes,
                                                EditCost* spent) {
    std::vector<TextMutation> out;
    std::string head;  // the new text up to `from` of the old one
    std::size_t from = 0;
    std::unordered_map<std::string, Seen> seen;
    EditCost cost;
    std::size_t changed_bytes = text.size();
    for (const TextChange& change : changes) changed_bytes += change.replacement.size();
    const EditCost limit{kEditSearchPerByte * changed_bytes + kEditSearchFloor,
                         kEditHeldPerByte * changed_bytes + kEditHeldFloor};
    std::size_t last_end = 0;
    for (const TextChange& change : changes) {
        TAVVEL_VERIFY(
            change.start >= last_end && change.start <= change.end && change.end <= text.size(),
            "edit changes lie inside the text, ascending and without overlap");
        TAVVEL_VERIFY(on_boundary(text, change.start) && on_boundary(text, change.end),
                      "edit changes begin and end on character boundaries");
        last_end = change.end;
    }
    std::size_t head_units = 0;  // of `head`
    TextChange rest_as_one;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const TextChange* change = &changes[i];
        // Past either bound the changes left become one edit: a text that repeats would
        // otherwise make every later edit name all of it, and each is searched for anew.
        if (i + 1 < changes.size() && (cost.searched > limit.searched || cost.held > limit.held)) {
            rest_as_one = folded(text, changes, i);
            change = &rest_as_one;
            i = changes.size() - 1;
        }
        const std::size_t length = change->end - change->start;
        if (text.substr(change->start, length) == change->replacement) continue;
        head.append(text.substr(from, change->start - from));
        head_units += utf16_units(text.substr(from, change->start - from));
        const Split t{head, text.substr(change->start)};
        if (length == 0) {
            std::string current = head;
            current.append(t.rest);
            cost.searched += current.size();
            out.push_back(mutation_for_insert(current, head.size(), change->replacement,
                                              InsertStyle::After, head.size(), head.size()));
        } else {
            out.push_back(
                mutation_for_change(t, length, change->replacement, head_units, seen, cost));
        }
        cost.held += held_bytes(out.back());
        head.append(change->replacement);
        head_units += utf16_units(change->replacement);
        from = change->end;
    }
    if (spent) *spent = cost;
    return out;
}

TextMutation mutation_for_insert(std::string_view text, std::size_t offset, std::string content,
                                 InsertStyle style, std::size_t anchor_start,
                                 std::size_t anchor_end) {
    offset = std::min(offset, text.size());
    TAVVEL_VERIFY(on_boundary(text, offset), "an insertion point is a character boundary");
    const std::size_t units = utf16_units(text.substr(0, offset));
    TextMutation out =
        insert_edit(text, offset, std::move(content), style, anchor_start, anchor_end);
    out.at = TextMutation::Span{units, units};
    return out;
}

namespace {

TextMutation insert_edit(std::string_view text, std::size_t offset, std::string content,
                         InsertStyle style, std::size_t anchor_start, std::size_t anchor_end) {
    if (style == InsertStyle::End && offset == text.size()) {
        return TextMutation{TextMutation::Append{std::move(content)}};
    }
    if (style == InsertStyle::Before && offset < text.size()) {
        anchor_end = std::clamp(anchor_end, next_boundary(text, offset), text.size());
        Steps right(text, anchor_end, false);
        if (first_occurrence_at(text, offset, text.size())) {
            const std::size_t k = smallest_fit(text.size(), [&](std::size_t k) {
                return first_occurrence_at(text, offset, right.at(k));
            });
            return TextMutation{TextMutation::InsertBefore{
                std::string(text.substr(offset, right.at(k) - offset)), std::move(content)}};
        }
        // Every text starting here also starts earlier (a repeating tail): name what ends here.
        return insert_after(text, offset, std::move(content), offset);
    }
    return insert_after(text, offset, std::move(content),
                        style == InsertStyle::After ? anchor_start : offset);
}

}  // namespace

}  // namespace tavvel_lib::services::chat::tools
