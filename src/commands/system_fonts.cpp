/*
 * Answers two commands from fontconfig: which font families can be offered for choosing, and
 * whether one named family is installed. Each request builds a pattern and passes it to
 * families_matching, which turns the matching fonts into a flat list of names; the caller keeps
 * ownership of the pattern and destroys it afterwards. For the offered list, pickable_families
 * then filters, removes repeats and sorts. The listing command runs as a blocking command under a
 * time limit, while the check of one family is synchronous.
 */
#include "commands/system_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "commands/args.hpp"
#include "text/case_fold.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::system_fonts {

namespace {

// A listing that has not finished by then is reported instead of waited for.
constexpr std::chrono::seconds kListLimit{60};

std::string lower(const std::string& name) { return text::lower_full(name); }

// Expects the lower-cased name, since the words below are lower case and are looked for anywhere
// in it: "noto color emoji" is caught by "emoji". An empty name counts as hidden, which also keeps
// lowered[0] within the string.
bool hidden_or_symbolic(const std::string& lowered) {
    if (lowered.empty() || lowered[0] == '.' || lowered[0] == '_') return true;
    for (const char* word : {"icon", "symbol", "emoji", "webdings", "wingdings"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

// The fonts fontconfig lists for `pattern`, reduced to their family names.
Result<std::vector<std::string>> families_matching(FcPattern* pattern) {
    FcObjectSet* wanted = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (!wanted) return fail("The font service could not be asked for font families.");
    FcFontSet* fonts = FcFontList(nullptr, pattern, wanted);
    // Needed only for the listing call, so it is released before the result is checked and neither
    // exit leaks it.
    FcObjectSetDestroy(wanted);
    if (!fonts) return fail("The font service could not list the installed fonts.");
    std::vector<std::string> out;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        // A font may carry its family name in several languages; each one is a name.
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch;
             ++n)
            out.emplace_back(reinterpret_cast<const char*>(family));
    }
    // The strings fontconfig returned belong to this set, so they have to be copied into `out`
    // before it is destroyed.
    FcFontSetDestroy(fonts);
    return out;
}

// fontconfig may scan every font folder of the machine: a Blocking command.
Result<Json> list_system_fonts(shell::Invocation& inv) {
    // "mono": the code font's list, fixed-width fonts only.
    const auto spacing = TRY(opt_arg<std::string>(inv, "spacing"));
    // After this check a present value can only be "mono", so has_value() alone stands for
    // monospace below.
    if (spacing && *spacing != "mono") return fail("The font spacing must be \"mono\" when given.");
    auto families = TRY(installed_families(spacing.has_value()));
    return Json(pickable_families(families));
}

Result<Json> is_system_font_available_command(shell::Invocation& inv) {
    auto family = TRY(arg<std::string>(inv, "family"));
    return Json(is_system_font_available(family));
}

}  // namespace

bool is_system_font_available(std::string_view family) {
    if (family.empty()) return false;
    const std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    auto found = families_matching(pattern);
    FcPatternDestroy(pattern);
    return found && !found->empty();
}

Result<std::vector<std::string>> installed_families(bool monospace) {
    FcPattern* all = FcPatternCreate();
    if (!all) return fail("The font service could not be asked for font families.");
    // Without this property the pattern is empty and matches every font.
    if (monospace) FcPatternAddInteger(all, FC_SPACING, FC_MONO);
    auto out = families_matching(all);
    FcPatternDestroy(all);
    return out;
}

std::vector<std::string> pickable_families(const std::vector<std::string>& families) {
    std::set<std::string> kept;
    for (const auto& name : families) {
        // A name that is no text could be neither shown nor asked for again.
        if (util::valid_utf8(name) && !hidden_or_symbolic(lower(name))) kept.insert(name);
    }
    // The lower-cased key is computed once for each name instead of in every comparison.
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const auto& name : kept) keyed.emplace_back(lower(name), name);
    // The set hands over its names in byte order and the stable sort keeps that order for equal
    // keys, so "Arial" comes before "arial" on every call.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [key, name] : keyed) out.push_back(std::move(name));
    return out;
}

}  // namespace tavvel_lib::commands::system_fonts

namespace tavvel_lib::commands {

void register_system_font_commands(CommandTable& table) {
    table.add_blocking("list_system_fonts", Subsystem::Configuration,
                       {.within = system_fonts::kListLimit,
                        .timed_out = "The font listing did not finish in time.",
                        .failed = "The font listing failed: "},
                       system_fonts::list_system_fonts);
    table.add("is_system_font_available", Subsystem::Configuration, CommandMode::Sync,
              system_fonts::is_system_font_available_command);
}

}  // namespace tavvel_lib::commands
