/*
 * Turns menu descriptions into the forms a GTK desktop expects. An accelerator is split at its
 * plus signs, the last token is looked up as the key and those before it as modifiers, and one
 * unknown token voids the whole. "CmdOrCtrl+Shift+S" thus becomes "<Control><Shift>s". Labels for
 * standard items and the escaping of underscores are separate helpers that share no state.
 */
#include "shell/menu_bar.hpp"

#include <cctype>
#include <string_view>

namespace tavvel_lib::shell {

namespace {

// Returns a view into the caller's text, so that text must outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> modifier(std::string_view token) {
    struct Name {
        std::string_view token, desktop;
    };
    // Names match by exact case, and several share one result: the Cmd names become Control here,
    // while Super and Meta stay apart.
    static constexpr Name kModifiers[] = {
        {"CmdOrCtrl", "<Control>"}, {"CommandOrControl", "<Control>"},
        {"Cmd", "<Control>"},       {"Command", "<Control>"},
        {"Ctrl", "<Control>"},      {"Control", "<Control>"},
        {"Alt", "<Alt>"},           {"Option", "<Alt>"},
        {"AltGr", "<Alt>"},         {"Shift", "<Shift>"},
        {"Super", "<Super>"},       {"Meta", "<Super>"},
    };
    for (const auto& m : kModifiers)
        if (m.token == token) return m.desktop;
    return std::nullopt;
}

std::optional<std::string> key(std::string_view token) {
    struct Name {
        std::string_view token, desktop;
    };
    static constexpr Name kKeys[] = {
        {",", "comma"},
        {".", "period"},
        {"/", "slash"},
        {";", "semicolon"},
        {"'", "apostrophe"},
        {"[", "bracketleft"},
        {"]", "bracketright"},
        {"\\", "backslash"},
        {"-", "minus"},
        {"=", "equal"},
        {"`", "grave"},
        {"Plus", "plus"},
        {"Space", "space"},
        {"Tab", "Tab"},
        {"Enter", "Return"},
        {"Return", "Return"},
        {"Escape", "Escape"},
        {"Esc", "Escape"},
        {"Backspace", "BackSpace"},
        {"Delete", "Delete"},
        {"Insert", "Insert"},
        {"Home", "Home"},
        {"End", "End"},
        {"PageUp", "Page_Up"},
        {"PageDown", "Page_Down"},
        {"Up", "Up"},
        {"Down", "Down"},
        {"Left", "Left"},
        {"Right", "Right"},
    };
    for (const auto& k : kKeys)
        if (k.token == token) return std::string(k.desktop);
    // Punctuation was found in the table, so a single character counts here only as a letter or
    // digit. Letters are lowered, so "S" gives "s" and does not imply Shift.
    if (token.size() == 1) {
        const auto c = static_cast<unsigned char>(token[0]);
        if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
        return std::nullopt;
    }
    // "F12" builds n as 1, then 12. The length limit keeps n to two digits, and F0 or F25 fall
    // through to no key. A lone "F" was already taken as the letter.
    if (token.size() <= 3 && token[0] == 'F') {
        int n = 0;
        for (char c : token.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_accelerator(const std::string& accelerator) {
    std::vector<std::string_view> tokens;
    std::string_view rest = accelerator;
    while (true) {
        auto plus = rest.find('+');
        tokens.push_back(trim(rest.substr(0, plus)));
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // "Cmd++" names the plus key: two empty tokens at the end stand for it.
    if (tokens.size() >= 3 && tokens.back().empty() && tokens[tokens.size() - 2].empty()) {
        // "Cmd++" splits into "Cmd", "" and ""; dropping one and renaming the other gives "Cmd",
        // "Plus", hence "<Control>plus". A bare "+" yields just two tokens, is left alone and
        // fails as an unknown modifier.
        tokens.pop_back();
        tokens.back() = "Plus";
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        auto m = modifier(tokens[i]);
        if (!m) return std::nullopt;
        // A modifier named twice is written once: "Cmd+Ctrl+K" gives "<Control>k". The angle
        // brackets keep one name from matching inside another.
        if (out.find(*m) == std::string::npos) out += *m;
    }
    auto k = key(tokens.back());
    if (!k) return std::nullopt;
    return out + *k;
}

std::string standard_item_label(MenuRole role, const std::string& program) {
    switch (role) {
        case MenuRole::About:
            return "About " + program;
        case MenuRole::Hide:
            return "Hide " + program;
        case MenuRole::Quit:
            return "Quit " + program;
        case MenuRole::Undo:
            return "Undo";
        case MenuRole::Redo:
            return "Redo";
        case MenuRole::Cut:
            return "Cut";
        case MenuRole::Copy:
            return "Copy";
        case MenuRole::Paste:
            return "Paste";
        case MenuRole::SelectAll:
            return "Select All";
        case MenuRole::Minimize:
            return "Minimize";
        case MenuRole::Services:
        case MenuRole::HideOthers:
        case MenuRole::ShowAll:
            return "";
    }
    // Reached only by a value outside the listed roles. With no default case, a compiler that
    // checks switches can point out a role added later.
    return "";
}

std::string literal_menu_label(const std::string& label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out += c;
        // GTK reads a single underscore as the mark of a mnemonic and a double one as a plain
        // underscore, so "my_file" becomes "my__file". Apply this once per label, since a second
        // pass would double them again.
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace tavvel_lib::shell
