#pragma once
// Heading anchors and document numbers. The anchor rule is shared by the outline and the
// playbook parser, so a playbook position and a document heading with the same title get
// the same anchor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::markdown::heading_anchor {

// Anchors handed out so far, with the next suffix of each base. Owned by one caller.
using AnchorRegister = std::map<std::string, uint32_t>;

// The title without a closing "#" run, emphasis, strike and code markers, and the white
// space around it.
std::string normalize_title(std::string_view text);

// The number a heading carries: decimal ("1.2.3", "4"), after a section sign ("12a"), after
// an article word ("5b"), or an upper-case roman numeral followed by "." or ")".
std::optional<std::string> parse_doc_number(std::string_view title);

// The anchor of a heading: NFC, full lower-casing, letters, digits, "-" and "_" kept, each
// blank a "-", everything else dropped; "section" when nothing is left; a "-N" suffix when
// the register already holds it. The anchor is recorded in the register.
std::string slug(std::string_view title, AnchorRegister& anchors);

}  // namespace tavvel_lib::markdown::heading_anchor
