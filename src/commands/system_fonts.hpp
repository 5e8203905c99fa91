#pragma once
// The fonts installed on this machine, through fontconfig. Nothing is cached: a font
// installed while the program runs is found by the next call.

#include <string>
#include <string_view>
#include <vector>

#include "lib/command_table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::system_fonts {

// True when at least one installed font has this family name; false for an empty name and
// for any failure of the lookup.
bool is_system_font_available(std::string_view family);
// Every family name fontconfig reports, as reported (duplicates included); with `monospace`
// only the families of fixed-width fonts (fontconfig's spacing=mono).
Result<std::vector<std::string>> installed_families(bool monospace = false);
// What the font picker offers: symbol, icon and emoji families and hidden ones (a leading "."
// or "_") left out, each name once, sorted by its lower-case form.
std::vector<std::string> pickable_families(const std::vector<std::string>& families);

}  // namespace tavvel_lib::commands::system_fonts

namespace tavvel_lib::commands {

// Adds list_system_fonts and is_system_font_available.
void register_system_font_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
