#pragma once
// The list and heading model of one Word package: list definitions and instances from
// word/numbering.xml, paragraph styles from word/styles.xml, and the running list counters
// of the part being converted.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/converted.hpp"

namespace tavvel_lib::convert::docx_numbering {

enum class NumberFormat : uint8_t {
    Decimal = 0,
    DecimalZero = 1,
    LowerLetter = 2,
    UpperLetter = 3,
    LowerRoman = 4,
    UpperRoman = 5,
    Bullet = 6,
    Blank = 7,
    Other = 8,
};

struct Level {
    std::string num_fmt = "decimal";
    std::string lvl_text = "%1.";
    std::optional<std::string> p_style;
    uint32_t start = 1;
    std::optional<uint8_t> restart;
    bool is_lgl = false;
    NumberFormat format = NumberFormat::Decimal;
};

struct AbstractNum {
    std::optional<std::string> num_style_link;
    std::map<uint8_t, Level> levels;
};

struct LevelOverride {
    std::optional<uint32_t> start_override;
    std::optional<Level> level;
};

struct NumInstance {
    std::string abstract_id;
    std::map<uint8_t, LevelOverride> overrides;
};

struct StyleInfo {
    std::optional<std::string> name;
    std::optional<std::string> based_on;
    std::optional<std::string> num_id;
    std::optional<uint8_t> ilvl;
    // The style's own run properties; unset ones come from the style it is based on.
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<std::string> font;
};

// Run emphasis a character style gives, through its based-on chain.
struct StyleEmphasis {
    bool bold = false;
    bool italic = false;
};

struct DirectNumbering {
    std::string num_id;
    std::optional<uint8_t> ilvl;
};

struct NextLabel {
    enum class Kind { Unresolved, Bullet, Text } kind = Kind::Unresolved;
    std::string text;
};

inline constexpr std::size_t kLevels = 9;

struct Numbering {
    std::vector<std::string> warnings;
    std::map<std::string, AbstractNum> abstracts;
    std::map<std::string, NumInstance> nums;
    std::map<std::string, StyleInfo> styles;
    std::map<std::string, std::array<std::optional<uint32_t>, kLevels>> counters;
    std::set<std::pair<std::string, uint8_t>> started_overrides;
    std::set<std::string> reported_formats;

    // A set cancel flag ends the reading early; the caller checks the flag afterwards.
    static Numbering parse(const std::optional<std::string>& numbering_xml,
                           const std::optional<std::string>& styles_xml,
                           const CancelFlag* cancel = nullptr);

    std::optional<uint8_t> heading_level(std::string_view style_id) const;
    std::optional<std::pair<std::string, uint8_t>> resolve(
        const std::optional<std::string>& style_id,
        const std::optional<DirectNumbering>& direct) const;
    NextLabel next_label(const std::string& num_id, uint8_t level);
    bool is_list_style(std::string_view style_id) const;
    StyleEmphasis emphasis(const std::string& style_id) const;
    // A paragraph style for code: one named so, or one set in a monospace font.
    bool is_code_style(const std::string& style_id) const;
    void reset_counters();

    std::optional<std::string> resolve_abstract(const std::string& num_id) const;
    std::optional<uint8_t> level_for_style(const std::string& num_id,
                                           const std::string& style_id) const;
    // The level itself, not a copy: label templates can be long.
    const Level& effective_level(const std::string& num_id, const std::string& abstract_id,
                                 uint8_t level) const;

    // Answers per style id, so a long chain of based-on styles is walked once, not once per
    // paragraph. The definitions never change after parse, so the answers stay true.
    mutable std::map<std::string, std::optional<uint8_t>> heading_memo;
    mutable std::map<std::string, std::optional<std::string>> num_source_memo;
    mutable std::map<std::string, StyleEmphasis> emphasis_memo;
    mutable std::map<std::string, bool> code_memo;

  private:
    // The first style on the based-on chain of `style_id` that names a numbering instance.
    std::optional<std::string> num_source(const std::string& style_id) const;
};

std::optional<uint8_t> parse_heading_level(std::string_view text);
std::string to_roman(uint32_t n);
// An unsigned decimal of the given width: optional "+", digits only, no overflow.
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint8_t> parse_u8(std::string_view text);

}  // namespace tavvel_lib::convert::docx_numbering
