/*
 * Turns the JSON text of the menu model into an AppMenuModel and applies the accelerator rules to
 * shortcut strings. Reading goes down from the root to submenus to items, and each level hands its
 * path to the next, so an error names the place where it arose. The first error ends the parse and
 * no partial model is returned. Rules that concern whole submenus are checked once everything has
 * been read. The accelerator functions stand apart from the parser: they share one tokenizer, keep
 * no state and can be called in any order.
 */
#include "menu/model.hpp"

#include <array>

#include "resources/resources.hpp"
#include "text/trim.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::menu {
namespace {

constexpr std::string_view kModelPath = "menu/app-menu.json";

// The position of a name is the numeric value of its role, because read_role casts the index:
// "hide" at index 2 becomes the role with value 2. Any reordering or insertion here has to match
// the enumerators of shell::MenuRole.
constexpr std::array<std::string_view, 13> kRoleNames = {
    "about", "services", "hide", "hide_others", "show_all",   "quit",    "undo",
    "redo",  "cut",      "copy", "paste",       "select_all", "minimize"};

// A reader's error with the place it was found, so a broken model names its item.
Error at(const std::string& where, const Error& e) { return Error(where + ": " + e.message()); }

// Puts the owner's path in front of the reader's message, which lets callers pass the error on
// with a plain TRY.
template <class T>
Result<T> field(const util::json::ObjectReader& r, std::string_view key, const std::string& where) {
    auto v = r.required<T>(key);
    if (!v) return fail(at(where, v.error()));
    return v;
}

// Errors leave here without a place; read_item adds the path. The match is exact, so "Quit" is an
// unknown variant.
Result<PredefinedRole> read_role(const Json& v) {
    auto name = TRY(util::json::read<std::string>(v));
    for (std::size_t i = 0; i < kRoleNames.size(); ++i)
        if (kRoleNames[i] == name) return static_cast<PredefinedRole>(i);
    return fail(util::json::unknown_variant(name, {kRoleNames.begin(), kRoleNames.end()}));
}

Result<AppMenuItem> read_item(const Json& v, const std::string& where) {
    auto r = util::json::ObjectReader::open(v, "internally tagged enum AppMenuItem");
    if (!r) return fail(at(where, r.error()));
    // The kind is read first because it decides which other keys are looked at: a separator needs
    // none, a predefined item only its role.
    const Json* kind_value = r->find("kind");
    if (!kind_value) return fail(at(where, util::json::missing_field("kind")));
    auto kind = util::json::read<std::string>(*kind_value);
    if (!kind) return fail(at(where, kind.error()));
    if (*kind == "predefined") {
        const Json* role = r->find("role");
        if (!role) return fail(at(where, util::json::missing_field("role")));
        auto parsed = read_role(*role);
        if (!parsed) return fail(at(where, parsed.error()));
        return AppMenuItem{AppMenuItem::Predefined{*parsed}};
    }
    if (*kind == "separator") return AppMenuItem{AppMenuItem::Separator{}};
    if (*kind == "command") {
        AppMenuItem::Command c;
        c.id = TRY(field<std::string>(*r, "id", where));
        c.label = TRY(field<std::string>(*r, "label", where));
        c.accelerator = TRY(field<std::optional<std::string>>(*r, "accelerator", where));
        // An empty optional counts as enabled; only an explicit false greys the command out.
        c.enabled = TRY(field<std::optional<bool>>(*r, "enabled", where)).value_or(true);
        return AppMenuItem{std::move(c)};
    }
    return fail(
        at(where, util::json::unknown_variant(*kind, {"predefined", "separator", "command"})));
}

Result<AppSubmenu> read_submenu(const Json& v, const std::string& where) {
    auto r = util::json::ObjectReader::open(v, "struct AppSubmenu");
    if (!r) return fail(at(where, r.error()));
    AppSubmenu s;
    s.id = TRY(field<std::string>(*r, "id", where));
    s.title = TRY(field<std::string>(*r, "title", where));
    auto source = TRY(field<std::optional<std::string>>(*r, "source", where));
    // A source other than "tavvels" is an error, so a misspelt one cannot pass for a static
    // submenu.
    if (source) {
        if (*source != "tavvels")
            return fail(at(where + ".source", util::json::unknown_variant(*source, {"tavvels"})));
        s.source = DynamicSource::Tavvels;
    }
    // The key is needed even for a dynamic submenu, which has to give an empty array; parse_model
    // checks that later.
    const Json* items = r->find("items");
    if (!items) return fail(at(where, util::json::missing_field("items")));
    if (!items->is_array())
        return fail(at(where + ".items", util::json::invalid_type(*items, "a sequence")));
    // The index becomes part of the path: the fourth item of the second submenu reports its errors
    // under "submenus[1].items[3]".
    for (std::size_t i = 0; i < items->size(); ++i)
        s.items.push_back(TRY(read_item((*items)[i], where + ".items[" + std::to_string(i) + "]")));
    return s;
}

// Bytes of one token outside ASCII, white space around it included.
bool has_non_ascii(std::string_view token) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and never
    // compare as 0x80 or more.
    for (char c : token)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Hands over the pieces between plus signs, untrimmed, until the callback returns false. The
// callback runs before the end check, so the last piece is visited too: "Cmd+" yields "Cmd" and an
// empty token, and an empty text yields one empty token.
template <class F>
void for_each_token(std::string_view text, F&& f) {
    while (true) {
        auto plus = text.find('+');
        if (!f(text.substr(0, plus))) return;
        if (plus == std::string_view::npos) return;
        text.remove_prefix(plus + 1);
    }
}

}  // namespace

std::string_view command_prefix(DynamicSource) { return "tavvel:"; }

Result<AppMenuModel> parse_model(std::string_view text) {
    auto json = TRY(util::json::parse_strict(text));
    auto r = util::json::ObjectReader::open(json, "struct AppMenuModel");
    if (!r) return fail(r.error());
    const Json* submenus = r->find("submenus");
    if (!submenus) return fail(util::json::missing_field("submenus"));
    if (!submenus->is_array())
        return fail(at("submenus", util::json::invalid_type(*submenus, "a sequence")));
    AppMenuModel model;
    for (std::size_t i = 0; i < submenus->size(); ++i)
        model.submenus.push_back(
            TRY(read_submenu((*submenus)[i], "submenus[" + std::to_string(i) + "]")));
    auto prefix = r->optional<std::string>("tavvelsCommandPrefix");
    if (!prefix) return fail(at("tavvelsCommandPrefix", prefix.error()));
    model.tavvels_command_prefix = std::move(*prefix);

    // These checks come last, so a missing key or wrong type anywhere is reported before them.
    // They make the two kinds of submenu exclusive: build_menu never reads the items of a submenu
    // with a source, and entries given there would silently not appear.
    if (model.submenus.empty()) return fail("app-menu fixture has no submenus");
    for (const auto& s : model.submenus) {
        if (s.source && !s.items.empty())
            return fail("app-menu: dynamic submenu '" + s.id + "' must ship empty items");
        if (!s.source && s.items.empty())
            return fail("app-menu: static submenu '" + s.id + "' without items");
    }
    return model;
}

Result<AppMenuModel> parse_model() {
    auto text = resources::find(kModelPath);
    if (!text) return fail("app-menu: the embedded menu model is missing from this build.");
    return parse_model(*text);
}

// " Cmd + Shift+S" becomes "CmdOrCtrl+Shift+S". Empty tokens are kept, so "Cmd++" becomes
// "CmdOrCtrl++" and suspect_accelerator can still find them in the result.
std::string to_native_accelerator(std::string_view accelerator) {
    std::string out;
    // A flag is used because an empty output does not prove that this is the first token: "+S"
    // starts with an empty one, and its plus sign would be lost.
    bool first = true;
    for_each_token(accelerator, [&](std::string_view token) {
        if (!first) out += '+';
        first = false;
        token = text::trim_space(token);
        out += token == "Cmd" ? std::string_view("CmdOrCtrl") : token;
        return true;
    });
    return out;
}

std::optional<std::string> effective_accelerator(const std::optional<std::string>& model,
                                                 const std::string& id,
                                                 const AcceleratorOverrides& overrides) {
    // This test precedes the lookup, so an override cannot give a shortcut to a command that has
    // none in the model.
    if (!model) return std::nullopt;
    if (auto it = overrides.find(id); it != overrides.end()) {
        // An entry holding no value removes the shortcut, while a missing entry falls through to
        // the model's own.
        if (!it->second) return std::nullopt;
        return to_native_accelerator(*it->second);
    }
    return to_native_accelerator(*model);
}

bool suspect_accelerator(std::string_view accelerator) {
    bool suspect = false;
    for_each_token(accelerator, [&](std::string_view token) {
        // The ASCII test sees the token before trimming, so a non-ASCII space at its edge counts
        // as well. Returning false at the first suspect token keeps a later good one from
        // overwriting the result.
        suspect = has_non_ascii(token) || text::trim_space(token).empty();
        return !suspect;
    });
    return suspect;
}

void warn_on_suspect_accelerator(const std::string& id, const std::string& accelerator) {
    if (!suspect_accelerator(accelerator)) return;
    log::warn(
        "menu accelerator for {} ({}) will likely be dropped by the native parser (empty or "
        "non-ASCII key token)",
        id, util::debug_quoted(accelerator));
}

}  // namespace tavvel_lib::menu
