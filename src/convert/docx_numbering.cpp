/*
 * Reads Word's numbering and style parts into maps, then answers what list a paragraph belongs to,
 * what its label is, and whether its style is a heading, bold, italic or code. Two readers fill
 * the maps once, and links between instances, abstract definitions and styles are followed only
 * when asked for. The style answers are remembered, so the maps must not change after the first
 * question. Label building is the part with moving state: each call counts one item, so calls must
 * come once for each paragraph and in document order.
 */
#include "convert/docx_numbering.hpp"

#include "convert/markdown_text.hpp"
#include "convert/xml.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::convert::docx_numbering {

namespace {

// Names outside this list become Other, whose numbers are written as digits and reported once by
// next_label.
NumberFormat format_of(std::string_view v) {
    if (v == "decimal") return NumberFormat::Decimal;
    if (v == "decimalZero") return NumberFormat::DecimalZero;
    if (v == "lowerLetter") return NumberFormat::LowerLetter;
    if (v == "upperLetter") return NumberFormat::UpperLetter;
    if (v == "lowerRoman") return NumberFormat::LowerRoman;
    if (v == "upperRoman") return NumberFormat::UpperRoman;
    if (v == "bullet") return NumberFormat::Bullet;
    if (v == "none") return NumberFormat::Blank;
    return NumberFormat::Other;
}

// Letters stop at ten repeats; beyond that the number is written in digits.
constexpr uint32_t kMaxLetterValue = 260;

// Tracks which instance, abstract definition, level and override are open, since a child element
// does not say what it belongs to. A level is built up field by field and stored only at its end
// tag.
class NumberingReader : public xml::Events {
  public:
    explicit NumberingReader(Numbering& n) : n_(n) {}
    bool start(const xml::Element& e) override {
        const std::string name = xml::local_name(e.name());
        const auto val = [&] { return xml::attr(e, "val"); };
        if (name == "num") {
            instance_ = xml::attr(e, "numId").value_or("");
            // The entry is made at once so that the children can find it. A repeated id keeps the
            // first entry, and its children then write into that one.
            n_.nums.try_emplace(*instance_);
        } else if (name == "abstractNum") {
            abstract_ = xml::attr(e, "abstractNumId").value_or("");
            n_.abstracts.try_emplace(*abstract_);
        } else if (name == "lvl") {
            level_ = Level{};
            // A missing or unreadable level index counts as level 0.
            level_index_ = parse_u8(xml::attr(e, "ilvl").value_or("")).value_or(0);
        } else if (level_ && name == "start") {
            // An unreadable start leaves the level's default in place.
            if (const auto v = parse_u32(val().value_or(""))) level_->start = *v;
        } else if (level_ && name == "isLgl") {
            level_->is_lgl = xml::toggle_on(e);
        } else if (level_ && name == "numFmt") {
            level_->num_fmt = val().value_or("");
            level_->format = format_of(level_->num_fmt);
            if (!val()) level_->format = NumberFormat::Other;
        } else if (level_ && name == "pStyle") {
            level_->p_style = val();
        } else if (level_ && name == "lvlText") {
            level_->lvl_text = val().value_or("");
        } else if (level_ && name == "lvlRestart") {
            // An unreadable value leaves this empty, which next_label takes as the usual restart
            // after any shallower level.
            level_->restart = parse_u8(val().value_or(""));
        } else if (name == "lvlOverride") {
            override_level_ = parse_u8(xml::attr(e, "ilvl").value_or("")).value_or(0);
            in_override_ = true;
            if (instance_) {
                auto it = n_.nums.find(*instance_);
                // The start override and a replacement level both look this entry up later and are
                // dropped if it does not exist.
                if (it != n_.nums.end()) it->second.overrides.try_emplace(override_level_);
            }
        } else if (name == "startOverride") {
            if (in_override_ && instance_) {
                auto it = n_.nums.find(*instance_);
                if (it != n_.nums.end()) {
                    auto o = it->second.overrides.find(override_level_);
                    if (o != it->second.overrides.end())
                        o->second.start_override = parse_u32(val().value_or(""));
                }
            }
        } else if (name == "abstractNumId") {
            // Here abstractNumId is an element inside an instance that names its definition; on
            // abstractNum the same name is an attribute.
            if (instance_) {
                auto it = n_.nums.find(*instance_);
                if (it != n_.nums.end()) it->second.abstract_id = val().value_or("");
            }
        } else if (name == "numStyleLink") {
            if (abstract_) {
                auto it = n_.abstracts.find(*abstract_);
                if (it != n_.abstracts.end()) it->second.num_style_link = val();
            }
        }
        return true;
    }
    bool end(const xml::Element& e) override {
        const std::string name = xml::local_name(e.name());
        if (name == "lvl") {
            if (!level_) return true;
            Level level = std::move(*level_);
            // The open level is cleared before its place is looked up, so a level with no owner is
            // dropped and cannot take in later elements.
            level_.reset();
            // A level inside an override belongs to that instance alone; any other goes to the
            // open abstract definition, where a repeated index replaces the earlier one.
            if (in_override_) {
                if (!instance_) return true;
                auto it = n_.nums.find(*instance_);
                if (it == n_.nums.end()) return true;
                auto o = it->second.overrides.find(override_level_);
                if (o != it->second.overrides.end()) o->second.level = std::move(level);
            } else if (abstract_) {
                auto it = n_.abstracts.find(*abstract_);
                if (it != n_.abstracts.end()) it->second.levels[level_index_] = std::move(level);
            }
        } else if (name == "lvlOverride") {
            in_override_ = false;
        } else if (name == "abstractNum") {
            abstract_.reset();
        } else if (name == "num") {
            instance_.reset();
        }
        return true;
    }
    bool text(std::string_view) override { return true; }
    bool reference(std::string_view) override { return true; }

  private:
    Numbering& n_;
    std::optional<std::string> instance_;
    std::optional<std::string> abstract_;
    std::optional<Level> level_;
    uint8_t level_index_ = 0;
    uint8_t override_level_ = 0;
    bool in_override_ = false;
};

// Collects each style's name, base, numbering, font and emphasis as written, without following the
// base. The depth tells a style's own run properties from those of parts nested in it.
class StylesReader : public xml::Events {
  public:
    explicit StylesReader(Numbering& n) : n_(n) {}
    bool start(const xml::Element& e) override {
        const std::string name = xml::local_name(e.name());
        // Counted before the element is looked at: the style itself is 1, its direct rPr is 2 and
        // a b inside that is 3.
        if (style_) ++depth_;
        if (name == "style") {
            style_ = xml::attr(e, "styleId").value_or("");
            n_.styles.try_emplace(*style_);
            in_ppr_ = false;
            in_rpr_ = false;
            depth_ = 1;
            return true;
        }
        if (name == "pPr") {
            in_ppr_ = true;
            return true;
        }
        if (!style_) return true;
        StyleInfo& info = n_.styles[*style_];
        // Only the style's own run properties, not those of table parts inside it.
        if (name == "rPr" && depth_ == 2) in_rpr_ = true;
        // Only direct children of the style's own rPr count. In a nested table part the rPr is at
        // depth 3 and its b at depth 4, so that bold does not spread to the whole style.
        if (in_rpr_ && depth_ == 3) {
            if (name == "b")
                info.bold = xml::toggle_on(e);
            else if (name == "i")
                info.italic = xml::toggle_on(e);
            else if (name == "rFonts")
                info.font = xml::attr(e, "ascii");
        }
        if (name == "name")
            info.name = xml::attr(e, "val");
        else if (name == "basedOn")
            info.based_on = xml::attr(e, "val");
        else if (in_ppr_ && name == "ilvl")
            info.ilvl = parse_u8(xml::attr(e, "val").value_or(""));
        else if (in_ppr_ && name == "numId")
            info.num_id = xml::attr(e, "val");
        return true;
    }
    bool end(const xml::Element& e) override {
        const std::string name = xml::local_name(e.name());
        if (name == "pPr")
            in_ppr_ = false;
        else if (name == "rPr" && depth_ == 2)
            in_rpr_ = false;
        else if (name == "style")
            style_.reset();
        // The depth is unsigned, so it must stay at zero for end tags outside a style. It is
        // lowered after the rPr test above, which needs the element's own depth.
        if (depth_) --depth_;
        return true;
    }
    bool text(std::string_view) override { return true; }
    bool reference(std::string_view) override { return true; }

  private:
    Numbering& n_;
    std::optional<std::string> style_;
    bool in_ppr_ = false;
    bool in_rpr_ = false;
    std::size_t depth_ = 0;  // of the element within the open style
};

// A damaged or oversized part is logged and what was read before that point stays in the maps, so
// conversion goes on with partial numbering or styles.
void read_part(const std::string& text, xml::Events& reader, std::string_view part,
               const CancelFlag* cancel) {
    const xml::WalkEnd end = xml::walk(text, reader, cancel);
    if (end.ending == xml::Ending::Malformed || end.ending == xml::Ending::TooLarge)
        log::warn("tavvel_lib::convert::docx_numbering: XML parse error in DOCX {}: {}", part,
                  end.error);
}

// Repeats one letter as the number grows: 1 is "a", 26 is "z", 27 is "aa" and 260 is ten times
// "z". Zero is handled first because v - 1 would wrap around.
std::string letters(uint32_t v, char first) {
    if (v == 0) return "0";
    if (v > kMaxLetterValue) return std::to_string(v);
    const char letter = static_cast<char>(first + (v - 1) % 26);
    return std::string((v - 1) / 26 + 1, letter);
}

}  // namespace

// The whole text must be digits, with at most one plus sign in front; "", "+", "-1" and " 3" give
// nothing.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and
        // cannot overflow 64 bits.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint8_t> parse_u8(std::string_view text) {
    const auto v = parse_u32(text);
    // 255 is accepted and 256 gives nothing; it is not cut down to 0.
    if (!v || *v > UINT8_MAX) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

// Either part may be missing, which leaves its maps empty. The order of the two does not matter,
// because links between them are followed only later.
Numbering Numbering::parse(const std::optional<std::string>& numbering_xml,
                           const std::optional<std::string>& styles_xml, const CancelFlag* cancel) {
    Numbering n;
    if (numbering_xml) {
        NumberingReader reader(n);
        read_part(*numbering_xml, reader, "numbering.xml", cancel);
    }
    if (styles_xml) {
        StylesReader reader(n);
        read_part(*styles_xml, reader, "styles.xml", cancel);
    }
    return n;
}

// Finds the definition that really holds the levels. A definition may instead name a style, whose
// numbering instance names another definition, and so on; a break anywhere in that chain gives
// nothing.
std::optional<std::string> Numbering::resolve_abstract(const std::string& num_id) const {
    const auto inst = nums.find(num_id);
    if (inst == nums.end()) return std::nullopt;
    std::string a = inst->second.abstract_id;
    for (int hops = 0;; ++hops) {
        const auto def = abstracts.find(a);
        if (def == abstracts.end()) return std::nullopt;
        if (!def->second.num_style_link) return a;
        // At most four links are followed. A fifth gives up, which also ends a chain that leads
        // back to itself.
        if (hops == 4) return std::nullopt;
        const auto style = styles.find(*def->second.num_style_link);
        if (style == styles.end() || !style->second.num_id) return std::nullopt;
        const auto linked = nums.find(*style->second.num_id);
        if (linked == nums.end()) return std::nullopt;
        a = linked->second.abstract_id;
    }
}

// Finds the level that names this style as its own. It looks at the abstract definition only, not
// at levels replaced by the instance.
std::optional<uint8_t> Numbering::level_for_style(const std::string& num_id,
                                                  const std::string& style_id) const {
    const auto a = resolve_abstract(num_id);
    if (!a) return std::nullopt;
    const auto def = abstracts.find(*a);
    if (def == abstracts.end()) return std::nullopt;
    for (const auto& [index, level] : def->second.levels) {
        if (level.p_style && *level.p_style == style_id) return index;
    }
    return std::nullopt;
}

// The instance's replacement level wins, then the abstract definition's level, then a default one.
// The result refers into the maps or to a static object, so it holds only while the maps stay
// unchanged.
const Level& Numbering::effective_level(const std::string& num_id, const std::string& abstract_id,
                                        uint8_t level) const {
    static const Level kDefault{};
    if (const auto inst = nums.find(num_id); inst != nums.end()) {
        const auto o = inst->second.overrides.find(level);
        // An override that only changes the start has no level of its own and falls through to the
        // abstract definition.
        if (o != inst->second.overrides.end() && o->second.level) return *o->second.level;
    }
    if (const auto def = abstracts.find(abstract_id); def != abstracts.end()) {
        const auto l = def->second.levels.find(level);
        if (l != def->second.levels.end()) return l->second;
    }
    return kDefault;
}

std::optional<std::pair<std::string, uint8_t>> Numbering::resolve(
    const std::optional<std::string>& style_id,
    const std::optional<DirectNumbering>& direct) const {
    if (direct) {
        // Instance "0" on the paragraph switches numbering off, even when the paragraph's style
        // has a list.
        if (direct->num_id == "0") return std::nullopt;
        if (direct->ilvl) return std::pair{direct->num_id, *direct->ilvl};
        // Without a direct level, the level tied to the paragraph's style is used, and failing
        // that level 0.
        if (style_id) {
            if (const auto l = level_for_style(direct->num_id, *style_id))
                return std::pair{direct->num_id, *l};
        }
        return std::pair{direct->num_id, uint8_t{0}};
    }
    if (!style_id) return std::nullopt;
    const std::optional<std::string> source = num_source(*style_id);
    if (!source) return std::nullopt;
    // This lookup cannot miss, and the number below is present, because num_source names only
    // styles it found with an instance.
    const StyleInfo& s = styles.at(*source);
    const std::string& num = *s.num_id;
    if (num == "0") return std::nullopt;
    // The paragraph's own style is tried before the base style that supplied the number. So a
    // derived style tied to level 1 gets level 1, even if its base is tied to level 0.
    if (const auto l = level_for_style(num, *style_id)) return std::pair{num, *l};
    if (const auto l = level_for_style(num, *source)) return std::pair{num, *l};
    return std::pair{num, s.ilvl.value_or(0)};
}

// Gives the nearest style on the chain of bases, itself included, that names a numbering instance.
// Instance "0" counts as an answer too, so a derived style can switch off what its base would
// give.
std::optional<std::string> Numbering::num_source(const std::string& style_id) const {
    // Walk until a style with an instance, a style already answered, a missing style, the
    // end of the chain or a loop; every style on the way shares the answer.
    std::vector<std::string> path;
    std::set<std::string> visited;
    std::optional<std::string> answer;
    std::string current = style_id;
    for (;;) {
        if (const auto memo = num_source_memo.find(current); memo != num_source_memo.end()) {
            answer = memo->second;
            break;
        }
        // A style seen twice means the bases form a loop, which ends with no answer.
        if (!visited.insert(current).second) break;
        path.push_back(current);
        const auto s = styles.find(current);
        if (s == styles.end()) break;
        if (s->second.num_id) {
            answer = current;
            break;
        }
        if (!s->second.based_on) break;
        current = *s->second.based_on;
    }
    // Sharing is right because the styles before the answer have no instance of their own and so
    // inherit the same one.
    for (const std::string& p : path) num_source_memo[p] = answer;
    return answer;
}

// Counts one item and builds its label. An instance without a usable definition gives an empty
// result and counts nothing.
NextLabel Numbering::next_label(const std::string& num_id, uint8_t level) {
    const auto a = resolve_abstract(num_id);
    if (!a) return {};
    // The levels are looked up once and kept as pointers; nothing below changes the maps they
    // point into.
    std::array<const Level*, kLevels> level_of{};
    for (uint8_t k = 0; k < kLevels; ++k) level_of[k] = &effective_level(num_id, *a, k);
    auto levels = [&](std::size_t k) -> const Level& { return *level_of[k]; };
    // A level beyond the last is treated as the last one, which keeps every index below in range.
    const uint8_t i = std::min<uint8_t>(level, kLevels - 1);
    // Counts belong to the abstract definition, so two instances of the same definition go on from
    // each other's numbers unless a start override steps in.
    auto& counts = counters[*a];

    std::optional<uint32_t> start_override;
    if (const auto inst = nums.find(num_id); inst != nums.end()) {
        const auto o = inst->second.overrides.find(i);
        if (o != inst->second.overrides.end()) start_override = o->second.start_override;
    }
    // A start override applies only the first time this instance and level are met. With an
    // override of 1, the first item is 1 whatever was counted before, and the next one is 2.
    if (start_override && !started_overrides.count({num_id, i})) {
        started_overrides.insert({num_id, i});
        counts[i] = *start_override;
    } else if (counts[i]) {
        // The count stays at the largest value and does not wrap to zero.
        if (*counts[i] != UINT32_MAX) ++*counts[i];
    } else {
        // The first item takes the start value as it is, so a start of 5 gives 5, not 6.
        counts[i] = levels(i).start;
    }
    for (std::size_t j = i + 1; j < kLevels; ++j) {
        // The restart value is compared with the zero-based level. With 1, an item at level 0
        // resets level j but one at level 1 does not; with 0 nothing resets it. Without a value
        // every shallower item does.
        if (levels(j).restart && i >= *levels(j).restart) continue;
        counts[j].reset();
    }

    const Level& li = levels(i);
    // These returns come after the counting, so bullets and blank levels still reset the deeper
    // levels.
    if (li.format == NumberFormat::Bullet) return {NextLabel::Kind::Bullet, {}};
    if (li.format == NumberFormat::Blank) return {NextLabel::Kind::Text, {}};

    std::string out;
    const std::string& t = li.lvl_text;
    for (std::size_t p = 0; p < t.size(); ++p) {
        if (t[p] == '%' && p + 1 < t.size() && t[p + 1] >= '0' && t[p + 1] <= '9') {
            const int d = t[p + 1] - '0';
            // Placeholders count from one, so "%1" means level 0; "%0" is read the same way, and
            // the index is kept within the levels.
            const std::size_t r = std::min<std::size_t>(d == 0 ? 0 : d - 1, kLevels - 1);
            const Level& lr = levels(r);
            // A level not counted yet shows its start value, without storing it. With "%1.%2",
            // level 0 unused with start 1 and level 1 at 3, the label is "1.3".
            const uint32_t v = counts[r] ? *counts[r] : lr.start;
            ++p;
            // The flag belongs to the item's own level and turns every placeholder into plain
            // digits, so a label like "II.1" becomes "2.1".
            if (li.is_lgl) {
                out += std::to_string(v);
                continue;
            }
            switch (lr.format) {
                case NumberFormat::DecimalZero:
                    // Only one digit is padded: 7 becomes "07" and 12 stays "12".
                    out += (v < 10 ? "0" : "") + std::to_string(v);
                    break;
                case NumberFormat::LowerLetter:
                    out += letters(v, 'a');
                    break;
                case NumberFormat::UpperLetter:
                    out += letters(v, 'A');
                    break;
                case NumberFormat::LowerRoman: {
                    std::string roman = to_roman(v);
                    // Numbers outside the Roman range come back as digits, which this loop leaves
                    // alone.
                    for (char& c : roman) {
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    }
                    out += roman;
                    break;
                }
                case NumberFormat::UpperRoman:
                    out += to_roman(v);
                    break;
                case NumberFormat::Other:
                    out += std::to_string(v);
                    // The insertion succeeds only for a name not seen before, so a format is
                    // reported once however many items use it.
                    if (reported_formats.insert(lr.num_fmt).second)
                        warnings.push_back("Numbering format \"" + lr.num_fmt +
                                           "\" is not supported; those numbers are shown as "
                                           "plain digits");
                    break;
                // Decimal ends up here, as do bullet and blank levels named by another level's
                // placeholder.
                default:
                    out += std::to_string(v);
                    break;
            }
            continue;
        }
        // A percent sign without a digit after it is ordinary text.
        out += t[p];
    }
    return {NextLabel::Kind::Text, out};
}

// The word may stand anywhere in the style's id or name. An id that is not among the styles can
// still match by itself.
bool Numbering::is_list_style(std::string_view style_id) const {
    auto has_list = [](std::string_view s) {
        return s.find("List") != std::string_view::npos || s.find("list") != std::string_view::npos;
    };
    if (has_list(style_id)) return true;
    const auto s = styles.find(std::string(style_id));
    return s != styles.end() && s->second.name && has_list(*s->second.name);
}

// Both are cleared together: with the counts gone, a start override has to apply again at its next
// use. Warnings and remembered style answers stay.
void Numbering::reset_counters() {
    counters.clear();
    started_overrides.clear();
}

// The id alone may settle it, even for a style that is not defined. Otherwise the chain of bases
// is searched, with id and name tried at each step.
std::optional<uint8_t> Numbering::heading_level(std::string_view style_id) const {
    if (const auto l = parse_heading_level(style_id)) return l;
    // As num_source: every style on the walked chain shares the answer.
    std::vector<std::string> path;
    std::set<std::string> visited;
    std::optional<uint8_t> answer;
    std::string current(style_id);
    for (;;) {
        if (const auto memo = heading_memo.find(current); memo != heading_memo.end()) {
            answer = memo->second;
            break;
        }
        if (!visited.insert(current).second) break;
        path.push_back(current);
        const auto s = styles.find(current);
        if (s == styles.end()) break;
        if (const auto l = parse_heading_level(current)) {
            answer = l;
            break;
        }
        // The id need not look like a heading: a style with the id "Custom1" and the name "heading
        // 1" is found by its name.
        if (s->second.name) {
            if (const auto l = parse_heading_level(*s->second.name)) {
                answer = l;
                break;
            }
        }
        if (!s->second.based_on) break;
        current = *s->second.based_on;
    }
    for (const std::string& p : path) heading_memo[p] = answer;
    return answer;
}

// Bold and italic are settled separately, each by the nearest style that sets it. An explicit
// "off" counts, so a derived style can undo its base's bold.
StyleEmphasis Numbering::emphasis(const std::string& style_id) const {
    if (const auto memo = emphasis_memo.find(style_id); memo != emphasis_memo.end())
        return memo->second;
    std::optional<bool> bold, italic;
    std::set<std::string> visited;
    std::string current = style_id;
    while ((!bold || !italic) && visited.insert(current).second) {
        const auto s = styles.find(current);
        if (s == styles.end()) break;
        if (!bold) bold = s->second.bold;
        if (!italic) italic = s->second.italic;
        if (!s->second.based_on) break;
        current = *s->second.based_on;
    }
    const StyleEmphasis answer{bold.value_or(false), italic.value_or(false)};
    // Only the style asked for is remembered. Unlike in num_source, the styles passed on the way
    // may have other answers.
    emphasis_memo[style_id] = answer;
    return answer;
}

// A code-like id or name anywhere on the chain is enough; failing that, the font decides. Missing
// bases and loops just end the search.
bool Numbering::is_code_style(const std::string& style_id) const {
    if (const auto memo = code_memo.find(style_id); memo != code_memo.end()) return memo->second;
    bool answer = false;
    std::optional<std::string> font;
    std::set<std::string> visited;
    std::string current = style_id;
    while (!answer && visited.insert(current).second) {
        const auto s = styles.find(current);
        if (s == styles.end()) break;
        answer = markdown_text::code_style_name(current) ||
                 (s->second.name && markdown_text::code_style_name(*s->second.name));
        // The nearest font decides: a proportional one set over a monospace base is text.
        if (!font) font = s->second.font;
        if (!s->second.based_on) break;
        current = *s->second.based_on;
    }
    // The font is tested only after the whole chain was searched, since a name further up still
    // makes the style code.
    answer = answer || (font && markdown_text::monospace_font(*font));
    code_memo[style_id] = answer;
    return answer;
}

// Accepts "heading" in any case followed by 1 to 6, with or without space between: "Heading 2" is
// lowered, the rest " 2" is trimmed and gives 2. "Heading" alone and "heading 7" give nothing.
std::optional<uint8_t> parse_heading_level(std::string_view text) {
    const std::string lower = text::lower_full(text);
    constexpr std::string_view kPrefix = "heading";
    if (lower.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const auto v = parse_u8(text::trim_space(std::string_view(lower).substr(kPrefix.size())));
    if (!v || *v < 1 || *v > 6) return std::nullopt;
    return v;
}

std::string to_roman(uint32_t n) {
    // Zero has no Roman form and the steps below stop at 1000, so these values are written as
    // digits.
    if (n == 0 || n >= 4000) return std::to_string(n);
    static constexpr std::pair<uint32_t, const char*> kSteps[] = {
        {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
        {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
    std::string out;
    // The steps run from large to small with the subtractive pairs in between, so taking the
    // largest that fits is enough: 1994 gives M, CM, XC and IV.
    for (const auto& [value, numeral] : kSteps) {
        while (n >= value) {
            out += numeral;
            n -= value;
        }
    }
    return out;
}

}  // namespace tavvel_lib::convert::docx_numbering
