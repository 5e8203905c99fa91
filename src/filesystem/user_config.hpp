#pragma once
// The user's settings as they stand in settings.yaml: four switches, the tavvel placements,
// the editor settings and the workspace roots. A default-constructed record holds the
// defaults of a fresh installation; the readers apply the (sometimes different) values of
// a key that is missing from an existing file.
//
// Reading is strict: a known key given twice, or a value of the wrong type, makes the whole
// record unreadable (the recovering read then takes over); unknown keys are skipped.
// Writing is block style with the seven top-level keys as the only lines in column 1,
// which the salvage of a broken file relies on.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/workspace_config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem {

enum class EmbeddingModelType { Local, OpenAI };

// "local" / "open_a_i".
std::string_view embedding_model_name(EmbeddingModelType type);

// One placement of tavvel ids in the interface. A placement that is present but lacks
// `items` has no items; only a missing placement gets the default list.
struct PlacementSettings {
    bool enabled = true;
    std::vector<std::string> items;
    std::optional<uint32_t> max_visible;

    static Result<PlacementSettings> from_json(const Json& value);
    friend bool operator==(const PlacementSettings&, const PlacementSettings&) = default;
};
void to_json(Json& j, const PlacementSettings& p);

PlacementSettings default_quick_actions();
PlacementSettings default_selection_toolbar();
PlacementSettings default_file_context_menu();

struct CommandPaletteSettings {
    bool enabled = true;
    bool show_recent = true;
    uint32_t recent_limit = 5;

    static Result<CommandPaletteSettings> from_json(const Json& value);
    friend bool operator==(const CommandPaletteSettings&, const CommandPaletteSettings&) = default;
};
void to_json(Json& j, const CommandPaletteSettings& c);

struct TavvelsUiSettings {
    PlacementSettings quick_actions = default_quick_actions();
    PlacementSettings selection_toolbar = default_selection_toolbar();
    PlacementSettings file_context_menu = default_file_context_menu();
    CommandPaletteSettings command_palette;
    std::map<std::string, std::string> shortcuts;  // tavvel id -> shortcut text

    static Result<TavvelsUiSettings> from_json(const Json& value);
    friend bool operator==(const TavvelsUiSettings&, const TavvelsUiSettings&) = default;
};
void to_json(Json& j, const TavvelsUiSettings& t);

// The generation of editor defaults a record brought up to date has.
inline constexpr uint32_t kEditorDefaultsVersion = 2;

struct EditorSettings {
    std::string font_prose = "system";
    // The desktop's own monospace font: installed wherever the program runs.
    std::string font_code = "system-mono";
    bool font_code_ligatures = true;
    uint32_t font_size = 16;
    std::string content_width = "default";
    bool code_word_wrap = false;
    bool render_mermaid = true;
    std::string theme = "system";
    // A fresh record is current; a section written before the key existed reads as 1.
    uint32_t defaults_version = kEditorDefaultsVersion;

    // Brings a record of an older generation up to date; true when it was older (and the
    // caller should save the file once).
    bool migrate_defaults();
    // "light", "dark" or "system"; anything else is "system".
    std::string theme_or_default() const;
    // "narrow", "default", "wide" or "full"; anything else is "default".
    std::string content_width_or_default() const;
    // CSS font-family stacks for the stored keys. A key outside the built-in table (an
    // installed family) is quoted and escaped, so no font name can change the style.
    std::string prose_font_family() const;
    std::string code_font_family() const;

    static Result<EditorSettings> from_json(const Json& value);
    friend bool operator==(const EditorSettings&, const EditorSettings&) = default;
};
void to_json(Json& j, const EditorSettings& e);

// One built-in font choice of the editor's pickers.
struct BuiltinFont {
    std::string_view key;
    std::string_view label;
    std::string_view css;
};
const std::vector<BuiltinFont>& builtin_prose_fonts();
const std::vector<BuiltinFont>& builtin_code_fonts();
// `text` as the inside of a single-quoted CSS string.
std::string css_string_escape(std::string_view text);

struct UserConfig {
    bool embeddings_enabled = true;
    EmbeddingModelType embedding_model = EmbeddingModelType::Local;
    bool background_indexing = true;
    bool auto_suggest_categories = true;
    TavvelsUiSettings tavvels_ui;
    EditorSettings editor;
    WorkspaceConfig workspaces;

    friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// The seven top-level keys of the file, in the order they are written.
const std::array<std::string_view, 7>& user_config_keys();
bool is_user_config_key(std::string_view key);

// Reads settings.yaml text. An empty document gives the defaults. Errors name the key
// and, for text, its line and column.
Result<UserConfig> parse_user_config(std::string_view text);
// Reads an already parsed YAML value with the same rules.
Result<UserConfig> user_config_from_yaml(const util::yaml::Node& node);
// Reads one root entry with the same rules (`path` required, `indexing` false when absent).
Result<WorkspaceRoot> workspace_root_from_yaml(const util::yaml::Node& node);

// The record as a YAML value: the seven keys in order, `max_visible` only when set.
util::yaml::Node to_yaml(const UserConfig& config);
util::yaml::Node to_yaml(const WorkspaceRoot& root);
// The file text of the record. Given the tree of the file it replaces, every value that the
// record holds unchanged keeps the text it had there.
Result<std::string> serialize_user_config(const UserConfig& config,
                                          const util::yaml::Node* as_read = nullptr);

}  // namespace tavvel_lib::filesystem
