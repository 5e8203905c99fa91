#include "services/chat/tool_mutations.hpp"

#include <string.h>

#include <algorithm>
#include <functional>

namespace tavvel_lib::services::chat::tools {

namespace {

using types::TextMutation;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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

// True when the first occurrence of text[a, b) in `text` is at `a`: no occurrence starts
// earlier, and one that did would end before b - 1.
bool first_occurrence_at(std::string_view text, std::size_t a, std::size_t b) {
    if (a == 0) return true;
    if (a == b) return false;  // the empty text first occurs at 0
    const std::size_t haystack = b - 1;
    return memmem(text.data(), haystack, text.data() + a, b - a) == nullptr;
}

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

TextMutation mutation_for_change(std::string_view text, const TextChange& change) {
    Steps left(text, change.start, true);
    Steps right(text, change.end, false);
    // Widened by as many characters as the text has, the window starts at 0 and fits.
    const std::size_t k = smallest_fit(text.size(), [&](std::size_t k) {
        const Window w = widened(left, right, k);
        return first_occurrence_at(text, w.a, w.b);
    });
    const Window w = widened(left, right, k);
    std::string find(text.substr(w.a, w.b - w.a));
    if (change.replacement.empty() && w.a == change.start && w.b == change.end) {
        return TextMutation{TextMutation::Delete{std::move(find)}};
    }
    std::string content(text.substr(w.a, change.start - w.a));
    content += change.replacement;
    content += text.substr(change.end, w.b - change.end);
    return TextMutation{TextMutation::Replace{std::move(find), std::move(content)}};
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

}  // namespace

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
                                                const std::vector<TextChange>& changes) {
    std::vector<TextMutation> out;
    // The text as the edits made so far leave it, and how far its positions have moved.
    std::string current(text);
    std::ptrdiff_t shift = 0;
    for (const TextChange& change : changes) {
        const std::size_t length = change.end - change.start;
        if (text.substr(change.start, length) == change.replacement) continue;
        const TextChange moved{change.start + shift, change.end + shift, change.replacement};
        if (length == 0) {
            out.push_back(mutation_for_insert(current, moved.start, moved.replacement,
                                              InsertStyle::After, moved.start, moved.start));
        } else {
            out.push_back(mutation_for_change(current, moved));
        }
        current.replace(moved.start, length, moved.replacement);
        shift += static_cast<std::ptrdiff_t>(change.replacement.size()) -
                 static_cast<std::ptrdiff_t>(length);
    }
    return out;
}

TextMutation mutation_for_insert(std::string_view text, std::size_t offset, std::string content,
                                 InsertStyle style, std::size_t anchor_start,
                                 std::size_t anchor_end) {
    offset = std::min(offset, text.size());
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

}  // namespace tavvel_lib::services::chat::tools
