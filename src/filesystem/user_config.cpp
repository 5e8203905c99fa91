/*
 * Moves the settings record between YAML text, JSON and memory, and holds the editor's font tables
 * and default placements. On reading, user_config_from_yaml opens a Fields view on each mapping
 * and runs one reader per key, and the first error leaves through TRY with the path of its key. On
 * writing, a node tree is built in a fixed key order and then emitted. The section records have
 * JSON functions with the same keys, so a new setting in a section needs its known-key list, both
 * readers and both writers changed together.
 */
#include "filesystem/user_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <span>

namespace tavvel_lib::filesystem {
namespace yaml = util::yaml;
using yaml::Node;

// read_model compares against these same two words, so changing one here without the other makes a
// saved file unreadable.
std::string_view embedding_model_name(EmbeddingModelType type) {
    return type == EmbeddingModelType::OpenAI ? "open_a_i" : "local";
}

// Also the value of a missing quick_actions key in both the YAML and the JSON reader. All nine ids
// are kept although max_visible is 6; nothing here shortens the list to that number.
PlacementSettings default_quick_actions() {
    return {true,
            {"risk-assessment", "playbook-check", "summarize", "plain-language-notes", "refine",
             "change-tone", "translate", "expand", "simplify"},
            6};
}

PlacementSettings default_selection_toolbar() {
    return {true, {"refine", "translate", "fix-grammar"}, std::nullopt};
}

PlacementSettings default_file_context_menu() {
    return {true, {"summarize", "risk-assessment", "extract-key-points"}, std::nullopt};
}

// ---------------------------------------------------------------------------------------
// Editor accessors and fonts

bool EditorSettings::migrate_defaults() {
    // The last step raises the version, so a second call returns false and leaves later choices
    // alone. A default-constructed record already has the current version and is not touched.
    if (defaults_version >= kEditorDefaultsVersion) return false;
    // All three values must match together: lexend at size 17 stays as it is, because one
    // differing value is enough to skip the change.
    if (font_prose == "lexend" && font_size == 15 && content_width == "default") {
        font_prose = "system";
        font_size = 16;
    }
    // sf-mono is still in the code font table, so picking it again after the migration holds.
    if (font_code == "sf-mono") font_code = "jetbrains-mono";
    // Neither key is in the prose font table. Left in place, font_stack would treat them as names
    // of installed families.
    if (font_prose == "merriweather") {
        font_prose = "georgia";
    } else if (font_prose == "inter") {
        font_prose = "system";
    }
    defaults_version = kEditorDefaultsVersion;
    return true;
}

// Only the returned value falls back; the member keeps its text, so an unknown theme is still
// there when the record is saved.
std::string EditorSettings::theme_or_default() const {
    if (theme == "light" || theme == "dark" || theme == "system") return theme;
    return "system";
}

std::string EditorSettings::content_width_or_default() const {
    if (content_width == "narrow" || content_width == "default" || content_width == "wide" ||
        content_width == "full") {
        return content_width;
    }
    return "default";
}

// font_prose stores these keys, so renaming one sends existing settings down the installed-family
// branch of font_stack.
const std::vector<BuiltinFont>& builtin_prose_fonts() {
    static const std::vector<BuiltinFont> fonts = {
        {"system", "System",
         R"(system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif)"},
        {"liberation-sans", "Liberation Sans (Arial-compatible)", "'Liberation Sans', sans-serif"},
        {"atkinson", "Atkinson Hyperlegible", "'Atkinson Hyperlegible', sans-serif"},
        {"lexend", "Lexend", "'Lexend', sans-serif"},
        {"opendyslexic", "OpenDyslexic", "'OpenDyslexic', sans-serif"},
        {"georgia", "Georgia (serif)", "Georgia, Cambria, serif"},
    };
    return fonts;
}

// system-mono has to stay in this table, as it is the default of font_code. Without its entry
// font_stack would return 'system-mono' in quotes as a family name.
const std::vector<BuiltinFont>& builtin_code_fonts() {
    static const std::vector<BuiltinFont> fonts = {
        {"jetbrains-mono", "JetBrains Mono",
         "'JetBrains Mono', 'SF Mono', Monaco, Consolas, monospace"},
        {"fira-code", "Fira Code", "'Fira Code', 'JetBrains Mono', monospace"},
        {"source-code-pro", "Source Code Pro", "'Source Code Pro', 'SF Mono', monospace"},
        {"cascadia-code", "Cascadia Code", "'Cascadia Code', 'Consolas', monospace"},
        {"sf-mono", "SF Mono / Consolas", "'SF Mono', Menlo, Consolas, monospace"},
        // The desktop's monospace font, whichever is installed: the default.
        {"system-mono", "System monospace", "monospace"},
    };
    return fonts;
}

std::string css_string_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // values below 0x20. Unsigned, it falls through to the last branch, so names outside ASCII
        // keep their bytes.
        const auto u = static_cast<unsigned char>(c);
        // Escaping both kinds of quote and the backslash keeps the text inside its string: O'Neil
        // becomes O\'Neil.
        if (c == '\\' || c == '\'' || c == '"') {
            out += '\\';
            out += c;
        } else if (u == 0) {
            out += "\xEF\xBF\xBD";  // CSS forbids NUL; it reads as U+FFFD anyway
        } else if (u < 0x20 || u == 0x7F || c == '<' || c == '>') {
            // A hex escape ends at the space; this also keeps "</style>" out of the value.
            out += fmt::format("\\{:x} ", u);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {
std::string font_stack(const std::vector<BuiltinFont>& table, const std::string& key,
                       std::string_view fallback) {
    // The match is exact, case included. The key "lexend" returns its stored stack, while "Fira
    // Sans" is not in the table and becomes 'Fira Sans', sans-serif.
    for (const auto& f : table) {
        if (f.key == key) return std::string(f.css);
    }
    return "'" + css_string_escape(key) + "', " + std::string(fallback);
}
}  // namespace

std::string EditorSettings::prose_font_family() const {
    return font_stack(builtin_prose_fonts(), font_prose, "sans-serif");
}

std::string EditorSettings::code_font_family() const {
    return font_stack(builtin_code_fonts(), font_code, "monospace");
}

// ---------------------------------------------------------------------------------------
// Strict YAML reading

namespace {

std::string position(const Node& n) {
    const auto m = n.mark();
    // A line of zero or less means that the node has no place in a text, so the message goes
    // without a position.
    if (m.line <= 0) return {};
    return fmt::format(" at line {} column {}", m.line, m.column);
}

std::string located(const std::string& path, std::string what, const Node& n) {
    return (path.empty() ? std::string() : path + ": ") + std::move(what) + position(n);
}

std::string describe(const Node& n) {
    switch (n.kind()) {
        case yaml::Kind::Null:
            return "null";
        case yaml::Kind::Bool:
            return fmt::format("boolean `{}`", n.as_bool());
        case yaml::Kind::Int:
            return fmt::format("integer `{}`", n.as_int());
        case yaml::Kind::Float:
            return fmt::format("floating point `{}`", n.scalar_text());
        case yaml::Kind::String:
            return fmt::format("string \"{}\"", n.as_string());
        case yaml::Kind::Sequence:
            return "sequence";
        case yaml::Kind::Mapping:
            return "map";
    }
    return "value";
}

Error invalid_type(const std::string& path, const Node& n, std::string_view expected) {
    return Error(
        located(path, fmt::format("invalid type: {}, expected {}", describe(n), expected), n));
}

// Joins with a dot below the root: "editor" and "theme" give "editor.theme", while an empty path
// gives just "theme".
std::string child(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A key with nothing after its colon reads like an empty mapping or list; an explicit
// "null" or "~" does not. The reader gives an empty value no position of its own, so it
// stands where its key stands.
bool is_blank(const Node& parent, std::string_view key, const Node& value) {
    // An empty value has the text "null" just as an explicit one does, so this test rules out "~"
    // and values that are not null. The marks below tell the remaining two cases apart.
    if (!value.is_null() || value.scalar_text() != "null") return false;
    const auto v = value.mark();
    const auto k = parent.key_mark(key);
    return v.line == k.line && v.column == k.column;
}

const Node& empty_mapping() {
    // Static because Fields keeps a pointer to its node; a local mapping would be gone while the
    // view still points to it.
    static const Node m = Node::mapping();
    return m;
}

// The known keys of one record, each found at most once.
class Fields {
  public:
    static Result<Fields> open(const Node& n, const std::string& path, bool blank,
                               std::initializer_list<std::string_view> known) {
        return open(n, path, blank, std::span<const std::string_view>(known.begin(), known.size()));
    }
    static Result<Fields> open(const Node& n, const std::string& path, bool blank,
                               std::span<const std::string_view> known) {
        const Node* map = &n;
        // A blank section is read as a mapping without entries, so each field takes its
        // missing-key value: a bare "editor:" gives font_size 16 and defaults_version 1. An
        // explicit null is not blank and fails as an invalid type.
        if (blank) {
            map = &empty_mapping();
        } else if (!n.is_mapping()) {
            return fail(invalid_type(path, n, "a mapping"));
        }
        Fields f;
        f.path_ = path;
        for (const auto& [key, value] : map->entries()) {
            bool is_known = false;
            for (auto k : known) is_known = is_known || k == key;
            // Unknown keys are passed over before the duplicate check, so an unknown key given
            // twice raises no error here.
            if (!is_known) continue;
            for (const auto& [seen, _] : f.found_) {
                if (seen == key) {
                    // The message carries the position of the later value, not of the one already
                    // found.
                    return fail(located(path, fmt::format("duplicate field `{}`", key), value));
                }
            }
            // Both halves refer into the node's own entries, so the node must outlive this view.
            f.found_.emplace_back(key, &value);
        }
        f.node_ = map;
        return f;
    }

    // A null pointer means that the key is absent. A key whose value is null still returns its
    // node, and the reader decides what to do with it.
    const Node* get(std::string_view key) const {
        for (const auto& [k, v] : found_) {
            if (k == key) return v;
        }
        return nullptr;
    }
    std::string path(std::string_view key) const { return child(path_, key); }
    bool blank(std::string_view key) const {
        const Node* v = get(key);
        // The lookup comes first, so a missing key is simply not blank and is_blank gets a real
        // node.
        return v && is_blank(*node_, key, *v);
    }
    const Node& node() const { return *node_; }
    const std::string& own_path() const { return path_; }

  private:
    std::string path_;
    const Node* node_ = nullptr;
    std::vector<std::pair<std::string_view, const Node*>> found_;
};

// The unnamed last parameter gives it the signature that field_or calls. A bare "enabled:" is a
// null here, so it is an error and does not fall back to the default.
Result<bool> read_bool(const Node& n, const std::string& path, bool) {
    if (!n.is_bool()) return fail(invalid_type(path, n, "a boolean"));
    return n.as_bool();
}

Result<uint32_t> read_u32(const Node& n, const std::string& path, bool = false) {
    if (!n.is_int()) return fail(invalid_type(path, n, "u32"));
    const int64_t v = n.as_int();
    // The check runs on the 64-bit value before the cast, which would otherwise turn 4294967296
    // into 0 and -1 into 4294967295.
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
        return fail(located(path, fmt::format("invalid value: integer `{}`, expected u32", v), n));
    }
    return static_cast<uint32_t>(v);
}

// A string field takes any single value as its text.
Result<std::string> read_text(const Node& n, const std::string& path, bool = false) {
    if (n.is_string()) return n.as_string();
    if (n.is_scalar()) return n.scalar_text();
    return fail(invalid_type(path, n, "a string"));
}

Result<std::vector<std::string>> read_text_list(const Node& n, const std::string& path,
                                                bool blank) {
    std::vector<std::string> out;
    // A bare "items:" means an empty list, while "items: null" fails the sequence test below.
    if (blank) return out;
    if (!n.is_sequence()) return fail(invalid_type(path, n, "a sequence"));
    for (std::size_t i = 0; i < n.items().size(); ++i) {
        // The index goes into the path, counted from zero, so a bad third entry is reported under
        // "items[2]".
        out.push_back(TRY(read_text(n.items()[i], fmt::format("{}[{}]", path, i))));
    }
    return out;
}

Result<std::map<std::string, std::string>> read_text_map(const Node& n, const std::string& path,
                                                         bool blank) {
    std::map<std::string, std::string> out;
    if (blank) return out;
    if (!n.is_mapping()) return fail(invalid_type(path, n, "a mapping"));
    for (const auto& [key, value] : n.entries()) {
        auto text = TRY(read_text(value, child(path, key)));
        // emplace keeps the first entry and reports false for a repeated key, which is how a
        // duplicate is found. The map sorts its keys, so the order in the file is not kept in the
        // record.
        if (!out.emplace(key, std::move(text)).second) {
            return fail(located(path, fmt::format("duplicate entry with key \"{}\"", key), value));
        }
    }
    return out;
}

template <class T, class Reader>
Result<T> field_or(const Fields& f, std::string_view key, T missing, Reader reader) {
    // Only an absent key gives the missing value; a key that is present goes to the reader even
    // when blank. T is deduced from that value and has to fit what the reader returns, hence
    // uint32_t{5} and std::string("system") at the calls, not bare literals.
    const Node* n = f.get(key);
    if (!n) return missing;
    return reader(*n, f.path(key), f.blank(key));
}

Result<PlacementSettings> read_placement(const Node& n, const std::string& path, bool blank) {
    auto f = TRY(Fields::open(n, path, blank, {"enabled", "items", "max_visible"}));
    PlacementSettings p;
    p.enabled = TRY(field_or(f, "enabled", true, read_bool));
    p.items = TRY(field_or(f, "items", std::vector<std::string>{}, read_text_list));
    // A null in any form counts as unset here, unlike for "enabled", where it is a type error. The
    // value is read without field_or because the member is optional and has no number to fall back
    // on.
    if (const Node* m = f.get("max_visible"); m && !m->is_null()) {
        p.max_visible = TRY(read_u32(*m, f.path("max_visible")));
    }
    return p;
}

Result<CommandPaletteSettings> read_palette(const Node& n, const std::string& path, bool blank) {
    // The values for missing keys equal the member initialisers, so a blank command_palette
    // section reads the same as an absent one. Changing one of them means changing the initialiser
    // and from_json as well.
    auto f = TRY(Fields::open(n, path, blank, {"enabled", "show_recent", "recent_limit"}));
    CommandPaletteSettings c;
    c.enabled = TRY(field_or(f, "enabled", true, read_bool));
    c.show_recent = TRY(field_or(f, "show_recent", true, read_bool));
    c.recent_limit = TRY(field_or(f, "recent_limit", uint32_t{5}, read_u32));
    return c;
}

Result<TavvelsUiSettings> read_tavvels_ui(const Node& n, const std::string& path, bool blank) {
    // When this whole section is blank, each placement in it is absent and gets its default list.
    // A bare "quick_actions:" is present, goes through read_placement and comes out enabled with
    // no items.
    auto f = TRY(Fields::open(n, path, blank,
                              {"quick_actions", "selection_toolbar", "file_context_menu",
                               "command_palette", "shortcuts"}));
    TavvelsUiSettings t;
    t.quick_actions = TRY(field_or(f, "quick_actions", default_quick_actions(), read_placement));
    t.selection_toolbar =
        TRY(field_or(f, "selection_toolbar", default_selection_toolbar(), read_placement));
    t.file_context_menu =
        TRY(field_or(f, "file_context_menu", default_file_context_menu(), read_placement));
    t.command_palette = TRY(field_or(f, "command_palette", CommandPaletteSettings{}, read_palette));
    t.shortcuts =
        TRY(field_or(f, "shortcuts", std::map<std::string, std::string>{}, read_text_map));
    return t;
}

Result<EditorSettings> read_editor(const Node& n, const std::string& path, bool blank) {
    // The missing values match the member initialisers except for defaults_version. An absent
    // editor section gives version 2 through EditorSettings{}, but a section without that key
    // gives 1, so migrate_defaults will work on it.
    auto f = TRY(Fields::open(
        n, path, blank,
        {"font_prose", "font_code", "font_code_ligatures", "font_size", "content_width",
         "code_word_wrap", "render_mermaid", "theme", "defaults_version"}));
    EditorSettings e;
    e.font_prose = TRY(field_or(f, "font_prose", std::string("system"), read_text));
    e.font_code = TRY(field_or(f, "font_code", std::string("system-mono"), read_text));
    e.font_code_ligatures = TRY(field_or(f, "font_code_ligatures", true, read_bool));
    e.font_size = TRY(field_or(f, "font_size", uint32_t{16}, read_u32));
    // Any text is accepted, so a misspelt width does not fail the file; content_width_or_default
    // replaces it when the value is asked for.
    e.content_width = TRY(field_or(f, "content_width", std::string("default"), read_text));
    e.code_word_wrap = TRY(field_or(f, "code_word_wrap", false, read_bool));
    e.render_mermaid = TRY(field_or(f, "render_mermaid", true, read_bool));
    e.theme = TRY(field_or(f, "theme", std::string("system"), read_text));
    // A section written before the key existed is of the first generation.
    e.defaults_version = TRY(field_or(f, "defaults_version", uint32_t{1}, read_u32));
    return e;
}

Result<WorkspaceRoot> read_root(const Node& n, const std::string& path) {
    // Blank is passed as false because a root cannot do without its path: an empty list entry is a
    // type error.
    auto f = TRY(Fields::open(n, path, false, {"path", "indexing"}));
    const Node* p = f.get("path");
    // There is no value to point at, so the position is that of the entry that lacks the key.
    if (!p) return fail(located(path, "missing field `path`", n));
    WorkspaceRoot root;
    root.path = TRY(read_text(*p, f.path("path")));
    root.indexing = TRY(field_or(f, "indexing", false, read_bool));
    return root;
}

Result<WorkspaceConfig> read_workspaces(const Node& n, const std::string& path, bool blank) {
    auto f = TRY(Fields::open(n, path, blank, {"roots"}));
    WorkspaceConfig w;
    const Node* roots = f.get("roots");
    // An absent and a bare "roots:" both mean no roots, while an explicit null falls through to
    // the type error below.
    if (!roots || f.blank("roots")) return w;
    const std::string roots_path = f.path("roots");
    if (!roots->is_sequence()) return fail(invalid_type(roots_path, *roots, "a sequence"));
    for (std::size_t i = 0; i < roots->items().size(); ++i) {
        // One bad entry fails the list and with it the whole record. Its message names the place,
        // for example "workspaces.roots[1].path".
        w.roots.push_back(TRY(read_root(roots->items()[i], fmt::format("{}[{}]", roots_path, i))));
    }
    return w;
}

Result<EmbeddingModelType> read_model(const Node& n, const std::string& path, bool) {
    if (!n.is_scalar()) return fail(invalid_type(path, n, "`local` or `open_a_i`"));
    // Other scalars are compared by their text, so "embedding_model: true" is reported as an
    // unknown variant. The comparison respects case, and "Local" is refused too.
    const std::string word = n.is_string() ? n.as_string() : n.scalar_text();
    if (word == "local") return EmbeddingModelType::Local;
    if (word == "open_a_i") return EmbeddingModelType::OpenAI;
    return fail(located(
        path, fmt::format("unknown variant `{}`, expected `local` or `open_a_i`", word), n));
}

}  // namespace

const std::array<std::string_view, 7>& user_config_keys() {
    // Fields::open takes this list as the known top-level keys. A key missing from it would be
    // skipped in the file, and its setting would read as absent without an error.
    static constexpr std::array<std::string_view, 7> keys = {
        "embeddings_enabled", "embedding_model", "background_indexing", "auto_suggest_categories",
        "tavvels_ui",         "editor",          "workspaces"};
    return keys;
}

bool is_user_config_key(std::string_view key) {
    const auto& keys = user_config_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Result<UserConfig> user_config_from_yaml(const Node& node) {
    // An empty document (nothing but comments) is a fresh installation.
    if (node.is_null()) return UserConfig{};
    // The empty path makes messages start with the key itself. Blank is false because a null
    // document has already returned.
    auto f = TRY(Fields::open(node, "", false, user_config_keys()));
    UserConfig c;
    c.embeddings_enabled = TRY(field_or(f, "embeddings_enabled", true, read_bool));
    c.embedding_model = TRY(field_or(f, "embedding_model", EmbeddingModelType::Local, read_model));
    c.background_indexing = TRY(field_or(f, "background_indexing", true, read_bool));
    c.auto_suggest_categories = TRY(field_or(f, "auto_suggest_categories", true, read_bool));
    c.tavvels_ui = TRY(field_or(f, "tavvels_ui", TavvelsUiSettings{}, read_tavvels_ui));
    c.editor = TRY(field_or(f, "editor", EditorSettings{}, read_editor));
    c.workspaces = TRY(field_or(f, "workspaces", WorkspaceConfig{}, read_workspaces));
    return c;
}

Result<UserConfig> parse_user_config(std::string_view text) {
    // The tree lives only until this function returns. The readers put values, not pointers, into
    // the record, and the Fields views into the tree end before it does.
    auto node = TRY(yaml::parse(text));
    return user_config_from_yaml(node);
}

Result<WorkspaceRoot> workspace_root_from_yaml(const Node& node) { return read_root(node, ""); }

// ---------------------------------------------------------------------------------------
// Writing

namespace {

Node strings(const std::vector<std::string>& items) {
    Node seq = Node::sequence();
    for (const auto& s : items) seq.push_back(Node::string(s));
    return seq;
}

Node placement_node(const PlacementSettings& p) {
    Node m = Node::mapping();
    m.set("enabled", Node::boolean(p.enabled));
    m.set("items", strings(p.items));
    // An unset limit writes no key, and read_placement turns the absent key back into an unset
    // limit.
    if (p.max_visible) m.set("max_visible", Node::integer(*p.max_visible));
    return m;
}

Node tavvels_ui_node(const TavvelsUiSettings& t) {
    Node m = Node::mapping();
    m.set("quick_actions", placement_node(t.quick_actions));
    m.set("selection_toolbar", placement_node(t.selection_toolbar));
    m.set("file_context_menu", placement_node(t.file_context_menu));
    Node palette = Node::mapping();
    palette.set("enabled", Node::boolean(t.command_palette.enabled));
    palette.set("show_recent", Node::boolean(t.command_palette.show_recent));
    palette.set("recent_limit", Node::integer(t.command_palette.recent_limit));
    m.set("command_palette", std::move(palette));
    Node shortcuts = Node::mapping();
    for (const auto& [id, keys] : t.shortcuts) shortcuts.set(id, Node::string(keys));
    m.set("shortcuts", std::move(shortcuts));
    return m;
}

Node editor_node(const EditorSettings& e) {
    Node m = Node::mapping();
    // Stored words are written as they stand, not through theme_or_default or
    // content_width_or_default, so saving does not replace a word that those two do not know.
    m.set("font_prose", Node::string(e.font_prose));
    m.set("font_code", Node::string(e.font_code));
    m.set("font_code_ligatures", Node::boolean(e.font_code_ligatures));
    m.set("font_size", Node::integer(e.font_size));
    m.set("content_width", Node::string(e.content_width));
    m.set("code_word_wrap", Node::boolean(e.code_word_wrap));
    m.set("render_mermaid", Node::boolean(e.render_mermaid));
    m.set("theme", Node::string(e.theme));
    // Has to be written: a section without it reads as version 1, and migrate_defaults would then
    // run again and turn a chosen sf-mono into jetbrains-mono.
    m.set("defaults_version", Node::integer(e.defaults_version));
    return m;
}

}  // namespace

Node to_yaml(const WorkspaceRoot& root) {
    Node m = Node::mapping();
    m.set("path", Node::string(root.path));
    m.set("indexing", Node::boolean(root.indexing));
    return m;
}

Node to_yaml(const UserConfig& c) {
    // The order of these calls sets the order of the file. It has to follow user_config_keys by
    // hand, since that list is not consulted here.
    Node m = Node::mapping();
    m.set("embeddings_enabled", Node::boolean(c.embeddings_enabled));
    m.set("embedding_model", Node::string(std::string(embedding_model_name(c.embedding_model))));
    m.set("background_indexing", Node::boolean(c.background_indexing));
    m.set("auto_suggest_categories", Node::boolean(c.auto_suggest_categories));
    m.set("tavvels_ui", tavvels_ui_node(c.tavvels_ui));
    m.set("editor", editor_node(c.editor));
    Node roots = Node::sequence();
    for (const auto& r : c.workspaces.roots) roots.push_back(to_yaml(r));
    Node workspaces = Node::mapping();
    workspaces.set("roots", std::move(roots));
    m.set("workspaces", std::move(workspaces));
    return m;
}

Result<std::string> serialize_user_config(const UserConfig& config, const Node* as_read) {
    Node tree = to_yaml(config);
    // Works on the finished tree, so it must run before emit. Without an earlier tree, as on a
    // first save, the values go out in the emitter's own form.
    if (as_read) yaml::keep_written_forms(tree, *as_read);
    return yaml::emit(tree);
}

// ---------------------------------------------------------------------------------------
// JSON forms: the same keys and missing-key values as the file.

namespace {

template <class T>
Result<T> json_field_or(const util::json::ObjectReader& r, std::string_view key, T missing) {
    // The JSON counterpart of field_or: only an absent key gives the missing value, and a key that
    // is present must convert to T. T comes from the type of that value, so uint32_t{16} asks for
    // an unsigned 32-bit read where a plain 16 would ask for int.
    const Json* v = r.find(key);
    if (!v) return missing;
    return util::json::read<T>(*v);
}

}  // namespace

void to_json(Json& j, const PlacementSettings& p) {
    j = Json::object();
    j["enabled"] = p.enabled;
    j["items"] = p.items;
    if (p.max_visible) j["max_visible"] = *p.max_visible;
}

Result<PlacementSettings> PlacementSettings::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value));
    PlacementSettings p;
    p.enabled = TRY(json_field_or(r, "enabled", true));
    p.items = TRY(json_field_or(r, "items", std::vector<std::string>{}));
    // Read as an optional because to_json leaves the key out when no limit is set; json_field_or
    // would need a value to put in its place.
    p.max_visible = TRY(r.optional<uint32_t>("max_visible"));
    return p;
}

void to_json(Json& j, const CommandPaletteSettings& c) {
    j = Json::object();
    j["enabled"] = c.enabled;
    j["show_recent"] = c.show_recent;
    j["recent_limit"] = c.recent_limit;
}

Result<CommandPaletteSettings> CommandPaletteSettings::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value));
    CommandPaletteSettings c;
    c.enabled = TRY(json_field_or(r, "enabled", true));
    c.show_recent = TRY(json_field_or(r, "show_recent", true));
    c.recent_limit = TRY(json_field_or(r, "recent_limit", uint32_t{5}));
    return c;
}

void to_json(Json& j, const TavvelsUiSettings& t) {
    j = Json::object();
    j["quick_actions"] = t.quick_actions;
    j["selection_toolbar"] = t.selection_toolbar;
    j["file_context_menu"] = t.file_context_menu;
    j["command_palette"] = t.command_palette;
    // Created as an object up front, so a record without shortcuts still gives an empty object.
    Json shortcuts = Json::object();
    for (const auto& [id, keys] : t.shortcuts) shortcuts[id] = keys;
    j["shortcuts"] = std::move(shortcuts);
}

Result<TavvelsUiSettings> TavvelsUiSettings::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value));
    TavvelsUiSettings t;
    // The default list applies only when the key is absent. A placement given as an empty object
    // goes through its own from_json and has no items.
    t.quick_actions = TRY(json_field_or(r, "quick_actions", default_quick_actions()));
    t.selection_toolbar = TRY(json_field_or(r, "selection_toolbar", default_selection_toolbar()));
    t.file_context_menu = TRY(json_field_or(r, "file_context_menu", default_file_context_menu()));
    t.command_palette = TRY(json_field_or(r, "command_palette", CommandPaletteSettings{}));
    t.shortcuts = TRY(json_field_or(r, "shortcuts", std::map<std::string, std::string>{}));
    return t;
}

void to_json(Json& j, const EditorSettings& e) {
    j = Json::object();
    j["font_prose"] = e.font_prose;
    j["font_code"] = e.font_code;
    j["font_code_ligatures"] = e.font_code_ligatures;
    j["font_size"] = e.font_size;
    j["content_width"] = e.content_width;
    j["code_word_wrap"] = e.code_word_wrap;
    j["render_mermaid"] = e.render_mermaid;
    j["theme"] = e.theme;
    j["defaults_version"] = e.defaults_version;
}

Result<EditorSettings> EditorSettings::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value));
    EditorSettings e;
    // These values repeat those of read_editor, and the two have to stay equal or the same section
    // would read differently from JSON and from YAML.
    e.font_prose = TRY(json_field_or(r, "font_prose", std::string("system")));
    e.font_code = TRY(json_field_or(r, "font_code", std::string("system-mono")));
    e.font_code_ligatures = TRY(json_field_or(r, "font_code_ligatures", true));
    e.font_size = TRY(json_field_or(r, "font_size", uint32_t{16}));
    e.content_width = TRY(json_field_or(r, "content_width", std::string("default")));
    e.code_word_wrap = TRY(json_field_or(r, "code_word_wrap", false));
    e.render_mermaid = TRY(json_field_or(r, "render_mermaid", true));
    e.theme = TRY(json_field_or(r, "theme", std::string("system")));
    // Uses 1 and not the member's initial 2, so an object sent without the key counts as an older
    // generation and migrate_defaults will change it.
    e.defaults_version = TRY(json_field_or(r, "defaults_version", uint32_t{1}));
    return e;
}

}  // namespace tavvel_lib::filesystem
