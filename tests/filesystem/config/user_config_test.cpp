// The settings record: defaults, missing-key values, strict reading, block-style writing,
// the editor accessors and the JSON forms.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "filesystem/user_config.hpp"
#include "util/json.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::filesystem;

// The order counts, because the record compares its item list as a vector. There are nine names
// although the default limit is 6, so that limit does not shorten the stored list.
const std::vector<std::string> kQuickActions = {
    "risk-assessment", "playbook-check", "summarize", "plain-language-notes",
    "refine",          "change-tone",    "translate", "expand",
    "simplify"};

// These literals are the one fixed statement of the defaults. The reading cases further down start
// from UserConfig{} themselves, so a changed default would move both sides there and go unnoticed
// except where a case spells out the value.
TEST(UserConfigDefaults, FreshRecordHoldsTheDocumentedValues) {
    const UserConfig c;
    EXPECT_TRUE(c.embeddings_enabled);
    EXPECT_EQ(c.embedding_model, EmbeddingModelType::Local);
    EXPECT_TRUE(c.background_indexing);
    EXPECT_TRUE(c.auto_suggest_categories);
    EXPECT_TRUE(c.workspaces.roots.empty());

    const auto& t = c.tavvels_ui;
    // The last member is the optional max_visible. Quick actions is the only one of the three
    // placements with a limit by default; the other two leave it as nullopt.
    EXPECT_EQ(t.quick_actions, (PlacementSettings{true, kQuickActions, 6}));
    EXPECT_EQ(t.selection_toolbar,
              (PlacementSettings{true, {"refine", "translate", "fix-grammar"}, std::nullopt}));
    EXPECT_EQ(t.file_context_menu,
              (PlacementSettings{
                  true, {"summarize", "risk-assessment", "extract-key-points"}, std::nullopt}));
    EXPECT_EQ(t.command_palette, (CommandPaletteSettings{true, true, 5}));
    EXPECT_TRUE(t.shortcuts.empty());

    const auto& e = c.editor;
    EXPECT_EQ(e.font_prose, "system");
    EXPECT_EQ(e.font_code, "system-mono");
    // The stored word system-mono becomes the bare CSS generic family, without quotes. Quoted, it
    // would name a font called monospace instead.
    EXPECT_EQ(e.code_font_family(), "monospace");
    EXPECT_TRUE(e.font_code_ligatures);
    EXPECT_EQ(e.font_size, 16u);
    EXPECT_EQ(e.content_width, "default");
    EXPECT_FALSE(e.code_word_wrap);
    EXPECT_TRUE(e.render_mermaid);
    EXPECT_EQ(e.theme, "system");
    // A record made in code is already at generation 2, so migrate_defaults leaves it alone. An
    // editor section read without this key counts as generation 1.
    EXPECT_EQ(e.defaults_version, 2u);
}

// ---------------------------------------------------------------------------------------
// Reading: what a missing key means

struct MissingKeyCase {
    const char* name;
    const char* text;
    // Each case states only how its text departs from a fresh record. An empty lambda therefore
    // claims that the text reads exactly as the defaults.
    std::function<void(UserConfig&)> expected_change;  // applied to UserConfig{}
};
// Test names stay the case name in listings, not a dump of its bytes.
void PrintTo(const MissingKeyCase& c, std::ostream* os) { *os << c.name; }

class MissingKeys : public ::testing::TestWithParam<MissingKeyCase> {};

TEST_P(MissingKeys, ReadAsDocumented) {
    const auto& tc = GetParam();
    auto read = parse_user_config(tc.text);
    // Must be an ASSERT: the next steps dereference the result, which holds a value only on
    // success.
    ASSERT_TRUE(read) << read.error().message();
    UserConfig expected;
    tc.expected_change(expected);
    // Compares the whole record, so a key that wrongly disturbs some other field fails here too.
    EXPECT_EQ(*read, expected);
}

// What an editor section without defaults_version reads as: today's default values, but marked
// generation 1 so that migrate_defaults will still run on it. With no editor section at all the
// record stays at generation 2. The JSON reader follows the same rule, and its test uses this
// helper as well.
EditorSettings first_generation_editor() {
    EditorSettings e;
    e.defaults_version = 1;
    return e;
}

// Cases that are not about the generation but do have an editor section write defaults_version: 2,
// because otherwise the expected record would also have to drop to generation 1. A key with
// nothing after its colon is accepted for a section, a list, a placement or the palette, which
// differs from an explicit null for a section, refused in the strict cases.
INSTANTIATE_TEST_SUITE_P(
    UserConfigReading, MissingKeys,
    ::testing::Values(
        MissingKeyCase{"EmptyFile", "", [](UserConfig&) {}},
        MissingKeyCase{"OnlyComments", "# nothing here\n\n# yet\n", [](UserConfig&) {}},
        MissingKeyCase{"EmptyMapping", "{}\n", [](UserConfig&) {}},
        MissingKeyCase{"EditorWithOnlyTheme", "editor:\n  theme: dark\n",
                       [](UserConfig& c) {
                           // Order matters here: the helper replaces the whole section, so the
                           // theme has to be set after it.
                           c.editor = first_generation_editor();
                           c.editor.theme = "dark";
                       }},
        MissingKeyCase{"EditorKeyWithNothingAfterIt", "editor:\n",
                       [](UserConfig& c) { c.editor = first_generation_editor(); }},
        MissingKeyCase{"PresentPlacementWithoutItemsIsEmpty",
                       "tavvels_ui:\n  quick_actions:\n    enabled: false\n",
                       [](UserConfig& c) {
                           // A placement that is present does not inherit its defaults. Writing
                           // only enabled: false loses the nine default items and the limit of 6,
                           // leaving an empty list and no limit.
                           c.tavvels_ui.quick_actions = PlacementSettings{false, {}, std::nullopt};
                       }},
        MissingKeyCase{
            "MaxVisibleNullIsUnset",
            "tavvels_ui:\n  selection_toolbar:\n    items: [a]\n    max_visible: null\n",
            [](UserConfig& c) {
                c.tavvels_ui.selection_toolbar = PlacementSettings{true, {"a"}, std::nullopt};
            }},
        MissingKeyCase{"PaletteAndShortcuts",
                       "tavvels_ui:\n  command_palette:\n    show_recent: false\n"
                       "  shortcuts:\n    summarize: Mod-Shift-S\n",
                       [](UserConfig& c) {
                           // Unlike a placement, the palette fills its missing keys from the
                           // defaults: enabled stays true and recent_limit stays 5 when only
                           // show_recent is given.
                           c.tavvels_ui.command_palette.show_recent = false;
                           c.tavvels_ui.shortcuts = {{"summarize", "Mod-Shift-S"}};
                       }},
        MissingKeyCase{"RootWithoutIndexing", "workspaces:\n  roots:\n    - path: /w/a\n",
                       [](UserConfig& c) {
                           // Indexing is opt-in for each root: with the key missing it reads as
                           // false.
                           c.workspaces.roots = {{"/w/a", false}};
                       }},
        MissingKeyCase{"WorkspacesWithoutRoots", "workspaces:\n", [](UserConfig&) {}},
        MissingKeyCase{"RootsKeyWithNothingAfterIt", "workspaces:\n  roots:\n", [](UserConfig&) {}},
        MissingKeyCase{
            "EmptyPlacementAndPalette",
            "tavvels_ui:\n  file_context_menu:\n  command_palette:\n  shortcuts:\n",
            [](UserConfig& c) {
                // Only the placement shows a difference. An empty palette or shortcuts key gives
                // the same values as leaving the key out, while an empty placement loses its
                // default items.
                c.tavvels_ui.file_context_menu = PlacementSettings{true, {}, std::nullopt};
            }},
        MissingKeyCase{"UnknownKeysAreSkipped",
                       "old_setting: [1, {a: b}]\nembeddings_enabled: false\n"
                       "editor:\n  zoom: 3\n  defaults_version: 2\n",
                       [](UserConfig& c) { c.embeddings_enabled = false; }},
        MissingKeyCase{"OpenAiSpelling", "embedding_model: open_a_i\n",
                       [](UserConfig& c) { c.embedding_model = EmbeddingModelType::OpenAI; }},
        MissingKeyCase{"StringFieldTakesAnyScalar",
                       "editor:\n  font_prose: 123\n  theme: true\n  defaults_version: 2\n",
                       [](UserConfig& c) {
                           // Unquoted scalars that YAML would type as a number or a boolean are
                           // kept as their text. The leniency goes one way only: a quoted "16" is
                           // not accepted for a number.
                           c.editor.font_prose = "123";
                           c.editor.theme = "true";
                       }},
        MissingKeyCase{"KeysInAnyOrder",
                       "workspaces:\n  roots: []\nbackground_indexing: false\n"
                       "auto_suggest_categories: false\n",
                       [](UserConfig& c) {
                           c.background_indexing = false;
                           c.auto_suggest_categories = false;
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Reading: strict failures name the key and the line

struct StrictCase {
    const char* name;
    const char* text;
    // Substrings that must all occur in the message. They stop at the word column, so the line is
    // pinned but the exact column is not.
    std::vector<std::string> message_parts;
};
// Test names stay the case name in listings, not a dump of its bytes.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class StrictReading : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictReading, FailsNamingKeyAndLine) {
    const auto& tc = GetParam();
    auto read = parse_user_config(tc.text);
    // Prints the accepted text, since there is no error message to show when reading wrongly
    // succeeds.
    ASSERT_FALSE(read) << "accepted:\n" << tc.text;
    for (const auto& part : tc.message_parts) {
        // EXPECT rather than ASSERT, so one run lists every missing part of the message.
        EXPECT_NE(read.error().message().find(part), std::string::npos)
            << "message: " << read.error().message() << "\nmissing: " << part;
    }
}

INSTANTIATE_TEST_SUITE_P(
    UserConfigReading, StrictReading,
    ::testing::Values(
        StrictCase{"BooleanAsWord",
                   "embeddings_enabled: yes\n",
                   {"embeddings_enabled: invalid type: string \"yes\", expected a boolean",
                    "at line 1 column"}},
        StrictCase{"BooleanAsNumber",
                   "editor:\n  render_mermaid: 1\n",
                   {"editor.render_mermaid: invalid type: integer `1`, expected a boolean",
                    "at line 2 column"}},
        StrictCase{"ModelOpenAi",
                   "embedding_model: openai\n",
                   {"embedding_model: unknown variant `openai`, expected `local` or `open_a_i`",
                    "at line 1 column"}},
        StrictCase{"ModelCapitalised",
                   "\nembedding_model: Local\n",
                   {"embedding_model: unknown variant `Local`", "at line 2 column"}},
        StrictCase{
            "NegativeFontSize",
            "editor:\n  theme: dark\n  font_size: -1\n",
            {"editor.font_size: invalid value: integer `-1`, expected u32", "at line 3 column"}},
        StrictCase{"FractionalFontSize",
                   "editor:\n  font_size: 15.5\n",
                   {"editor.font_size: invalid type: floating point `15.5`, expected u32",
                    "at line 2 column"}},
        StrictCase{
            "QuotedNumber",
            "editor:\n  font_size: \"16\"\n",
            {"editor.font_size: invalid type: string \"16\", expected u32", "at line 2 column"}},
        StrictCase{"TooLargeForU32",
                   "tavvels_ui:\n  command_palette:\n    recent_limit: 4294967296\n",
                   {"tavvels_ui.command_palette.recent_limit: invalid value", "at line 3 column"}},
        StrictCase{"ItemsAsMapping",
                   "tavvels_ui:\n  quick_actions:\n    items: {a: b}\n",
                   {"tavvels_ui.quick_actions.items: invalid type: map, expected a sequence",
                    "at line 3 column"}},
        StrictCase{"MaxVisibleAsText",
                   "tavvels_ui:\n  file_context_menu:\n    max_visible: many\n",
                   {"tavvels_ui.file_context_menu.max_visible: invalid type: string \"many\"",
                    "at line 3 column"}},
        StrictCase{"ListWhereTextExpected",
                   "editor:\n  theme: [dark]\n",
                   {"editor.theme: invalid type: sequence, expected a string", "at line 2 column"}},
        StrictCase{"RootWithoutPath",
                   "workspaces:\n  roots:\n    - path: /a\n    - indexing: true\n",
                   {"workspaces.roots[1]: missing field `path`", "at line 4 column"}},
        StrictCase{
            "RootIndexingNotBoolean",
            "workspaces:\n  roots:\n    - path: /a\n      indexing: on\n",
            {"workspaces.roots[0].indexing: invalid type: string \"on\"", "at line 4 column"}},
        StrictCase{"SectionNull",
                   "editor: null\n",
                   {"editor: invalid type: null, expected a mapping", "at line 1 column"}},
        StrictCase{"SectionTilde",
                   "workspaces: ~\n",
                   {"workspaces: invalid type: null, expected a mapping", "at line 1 column"}},
        StrictCase{"SectionList",
                   "tavvels_ui: [1]\n",
                   {"tavvels_ui: invalid type: sequence, expected a mapping", "at line 1 column"}},
        StrictCase{"DocumentIsAList",
                   "- a\n- b\n",
                   {"invalid type: sequence, expected a mapping", "at line 1 column"}},
        StrictCase{"DuplicateTopLevelKey",
                   "editor:\n  theme: dark\neditor:\n  theme: light\n",
                   {"duplicate", "`editor`", "line 3"}},
        StrictCase{"DuplicateNestedKey",
                   "editor:\n  theme: dark\n  theme: light\n",
                   {"duplicate", "`theme`", "line 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserConfigReading, DuplicateFieldInABuiltValueIsRefused) {
    // Values built in code (the salvage works on them) get the same duplicate check.
    auto node = util::yaml::Node::mapping();
    auto editor = util::yaml::Node::mapping();
    // Appended straight to the entry list, so that both theme pairs are really present when the
    // reader walks the mapping.
    editor.entries().emplace_back("theme", util::yaml::Node::string("dark"));
    editor.entries().emplace_back("theme", util::yaml::Node::string("light"));
    node.set("editor", editor);
    auto read = user_config_from_yaml(node);
    ASSERT_FALSE(read);
    // An exact match, unlike the strict cases: a node built in code has no source position, so the
    // message ends after the field name with no line or column.
    EXPECT_EQ(read.error().message(), "editor: duplicate field `theme`");
}

// ---------------------------------------------------------------------------------------
// Writing

UserConfig everything_changed() {
    // Every section holds values that differ from a fresh record, so a changed value lost on the
    // way shows up: if font_size were not written, 400 would come back as 16. When a field is
    // added to the settings, give it a non-default value here, or the round trip will not notice
    // that it is missing.
    UserConfig c;
    c.embeddings_enabled = false;
    c.embedding_model = EmbeddingModelType::OpenAI;
    c.background_indexing = false;
    c.auto_suggest_categories = false;
    // A limit of 0 is set, not absent. A writer that tested the value rather than its presence
    // would drop it, and it would read back as nullopt.
    c.tavvels_ui.quick_actions = {false, {}, 0};
    // Left bare, YAML would take these as a boolean, a number, a nested list, a mapping, a comment
    // and a null, so the writer has to quote where the text alone is ambiguous.
    c.tavvels_ui.selection_toolbar = {true, {"true", "123", "- x", "a: b", "#tag", "null"}, 2};
    // A plain YAML scalar loses its outer spaces and folds line breaks, so these survive only if
    // quoted or escaped. The last item checks that non-ASCII text passes through unchanged.
    c.tavvels_ui.file_context_menu = {true, {"line\nbreak", "  padded  ", "ünïcödé"}, std::nullopt};
    c.tavvels_ui.command_palette = {false, false, 0};
    // The second shortcut puts the awkward text in the key as well: "x: y" has to be quoted as a
    // mapping key, and its value starts and ends with quote characters of its own.
    c.tavvels_ui.shortcuts = {{"summarize", "Mod-Shift-S"}, {"x: y", "'quoted'"}};
    // Positional, so it follows the declaration order of EditorSettings; swapping two neighbouring
    // booleans there would still compile. Generation 7 is newer than the current 2 and must come
    // back as 7, which shows that reading neither caps nor migrates it.
    c.editor = {"Avenir Next", "ubuntu-mono", false, 400, "wide", true, false, "dark", 7};
    // Paths are kept as written: ~/docs must come back with its tilde, not expanded to a home
    // directory.
    c.workspaces.roots = {{"/w/with space", true}, {"~/docs", false}, {"/w/a: b", true}};
    return c;
}

TEST(UserConfigWriting, EveryRecordRoundTrips) {
    // Covers both ends: the defaults, with limits unset and shortcuts and roots empty, and a
    // record full of changed and awkward values.
    for (const UserConfig& original : {UserConfig{}, everything_changed()}) {
        auto text = serialize_user_config(original);
        ASSERT_TRUE(text);
        auto back = parse_user_config(*text);
        ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
        EXPECT_EQ(*back, original) << *text;
        // The in-memory YAML form reads back the same way.
        auto from_node = user_config_from_yaml(to_yaml(original));
        ASSERT_TRUE(from_node);
        EXPECT_EQ(*from_node, original);
    }
}

// Everything below a top-level key has to be indented, including list items and any continuation
// of the item that contains a line break. Each section can then be found in the text by looking at
// column one alone.
TEST(UserConfigWriting, TopLevelKeysAreTheOnlyLinesInColumnOne) {
    // Also fixes the order in which the keys are written, since the vectors are compared in order.
    // Reading accepts them in any order.
    const std::vector<std::string> keys = {
        "embeddings_enabled", "embedding_model", "background_indexing", "auto_suggest_categories",
        "tavvels_ui",         "editor",          "workspaces"};
    for (const UserConfig& config : {UserConfig{}, everything_changed()}) {
        const std::string text = *serialize_user_config(config);
        std::vector<std::string> column_one;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Anything not led by a space is collected, so a list dash or stray text in column one
            // adds an entry and fails the comparison. A line without a colon is taken whole,
            // because find then gives npos.
            if (!line.empty() && line[0] != ' ')
                column_one.push_back(line.substr(0, line.find(':')));
        }
        EXPECT_EQ(column_one, keys) << text;
    }
}

TEST(UserConfigWriting, MaxVisibleIsWrittenOnlyWhenSet) {
    // The default record suits this check because exactly one of its three placements has a limit.
    const std::string text = *serialize_user_config(UserConfig{});
    std::size_t count = 0;
    // Each search resumes one character past the last hit, so the loop moves forward and ends at
    // npos.
    for (std::size_t at = text.find("max_visible"); at != std::string::npos;
         at = text.find("max_visible", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << text;
    EXPECT_NE(text.find("max_visible: 6"), std::string::npos) << text;
    // These two comparisons place the single hit between the quick_actions and selection_toolbar
    // keys, so it belongs to the placement that has the limit.
    EXPECT_LT(text.find("quick_actions"), text.find("max_visible"));
    EXPECT_LT(text.find("max_visible"), text.find("selection_toolbar"));
    // Sections that are always written, even when empty.
    EXPECT_NE(text.find("shortcuts"), std::string::npos);
    EXPECT_NE(text.find("roots"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Editor: migration and accessors

struct MigrationCase {
    const char* name;
    EditorSettings before;
    // The expected return value of migrate_defaults. It tells whether the generation was raised,
    // not whether a font changed: NothingToChangeStillBumps expects true with only the version
    // different.
    bool ran;
    EditorSettings after;
};
// Test names stay the case name in listings, not a dump of its bytes.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

// Sets just the five fields that the migration cases vary. The rest keep their fresh defaults on
// both sides, so the comparison also shows that migration leaves them alone.
EditorSettings editor(std::string prose, std::string code, uint32_t size, std::string width,
                      uint32_t version) {
    EditorSettings e;
    e.font_prose = std::move(prose);
    e.font_code = std::move(code);
    e.font_size = size;
    e.content_width = std::move(width);
    e.defaults_version = version;
    return e;
}

class Migration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migration, UpgradesOnlyOldGenerations) {
    const auto& tc = GetParam();
    // A copy, because the parameter is const and migrate_defaults changes the record in place.
    EditorSettings e = tc.before;
    EXPECT_EQ(e.migrate_defaults(), tc.ran);
    EXPECT_EQ(e, tc.after);
    // The first run has brought the version to at least 2, so the second finds nothing to do. This
    // is what makes it harmless to call on every load.
    EXPECT_FALSE(e.migrate_defaults()) << "a second run must change nothing";
}

// Versions 0 and 1 are upgraded to 2; 2 and 9 are left alone, and 9 is not lowered. Lexend at size
// 15 and default width becomes system at 16, but at size 17 or in wide width it stays, as a choice
// the user made. The replacements of sf-mono, merriweather and inter touch only the font name:
// merriweather at 14 and narrow becomes georgia, still at 14 and narrow.
INSTANTIATE_TEST_SUITE_P(
    EditorSettingsMigration, Migration,
    ::testing::Values(
        MigrationCase{"OldLexendDefaults", editor("lexend", "jetbrains-mono", 15, "default", 1),
                      true, editor("system", "jetbrains-mono", 16, "default", 2)},
        MigrationCase{"LexendAtAnotherSizeStays", editor("lexend", "fira-code", 17, "default", 1),
                      true, editor("lexend", "fira-code", 17, "default", 2)},
        MigrationCase{"LexendAtAnotherWidthStays", editor("lexend", "fira-code", 15, "wide", 1),
                      true, editor("lexend", "fira-code", 15, "wide", 2)},
        MigrationCase{"SfMonoBecomesJetBrains", editor("system", "sf-mono", 16, "default", 0), true,
                      editor("system", "jetbrains-mono", 16, "default", 2)},
        MigrationCase{"MerriweatherBecomesGeorgia",
                      editor("merriweather", "sf-mono", 14, "narrow", 1), true,
                      editor("georgia", "jetbrains-mono", 14, "narrow", 2)},
        MigrationCase{"InterBecomesSystem", editor("inter", "fira-code", 16, "full", 1), true,
                      editor("system", "fira-code", 16, "full", 2)},
        MigrationCase{"NothingToChangeStillBumps", editor("georgia", "fira-code", 16, "full", 1),
                      true, editor("georgia", "fira-code", 16, "full", 2)},
        MigrationCase{"CurrentIsUntouched", editor("inter", "sf-mono", 15, "default", 2), false,
                      editor("inter", "sf-mono", 15, "default", 2)},
        MigrationCase{"NewerIsUntouched", editor("lexend", "sf-mono", 15, "default", 9), false,
                      editor("lexend", "sf-mono", 15, "default", 9)}),
    [](const auto& info) { return std::string(info.param.name); });

// One stored word goes into both fields, so each row also shows that the vocabularies are
// separate: dark is a valid theme but as a width falls back to default, and wide does the reverse.
// Matching is case-sensitive, so Dark gives system.
TEST(EditorSettingsAccessors, UnknownWordsFallBack) {
    struct Case {
        std::string stored;
        std::string theme;
        std::string width;
    };
    const std::vector<Case> cases = {
        {"light", "light", "default"},   {"dark", "dark", "default"},
        {"system", "system", "default"}, {"Dark", "system", "default"},
        {"narrow", "system", "narrow"},  {"wide", "system", "wide"},
        {"full", "system", "full"},      {"", "system", "default"},
    };
    for (const auto& c : cases) {
        EditorSettings e;
        e.theme = c.stored;
        e.content_width = c.stored;
        EXPECT_EQ(e.theme_or_default(), c.theme) << c.stored;
        EXPECT_EQ(e.content_width_or_default(), c.width) << c.stored;
    }
}

TEST(EditorSettingsAccessors, BuiltinFontStacks) {
    struct Case {
        std::string prose;
        std::string prose_css;
        std::string code;
        std::string code_css;
    };
    // Prose and code fonts share a row only to save space; they do not affect each other. Names
    // outside the builtin lists are quoted as given and followed by one generic family. That is
    // why the identifier fira-code yields its full stack, while the typed name Fira Code yields
    // only itself and monospace.
    const std::vector<Case> cases = {
        {"system", R"(system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif)",
         "jetbrains-mono", "'JetBrains Mono', 'SF Mono', Monaco, Consolas, monospace"},
        {"liberation-sans", "'Liberation Sans', sans-serif", "fira-code",
         "'Fira Code', 'JetBrains Mono', monospace"},
        {"atkinson", "'Atkinson Hyperlegible', sans-serif", "source-code-pro",
         "'Source Code Pro', 'SF Mono', monospace"},
        {"lexend", "'Lexend', sans-serif", "cascadia-code",
         "'Cascadia Code', 'Consolas', monospace"},
        {"opendyslexic", "'OpenDyslexic', sans-serif", "sf-mono",
         "'SF Mono', Menlo, Consolas, monospace"},
        {"georgia", "Georgia, Cambria, serif", "ubuntu-mono", "'ubuntu-mono', monospace"},
        {"Avenir Next", "'Avenir Next', sans-serif", "Fira Code", "'Fira Code', monospace"},
    };
    for (const auto& c : cases) {
        EditorSettings e;
        e.font_prose = c.prose;
        e.font_code = c.code;
        EXPECT_EQ(e.prose_font_family(), c.prose_css);
        EXPECT_EQ(e.code_font_family(), c.code_css);
    }
    // Adding a builtin font changes these counts, so the table above should gain a row along with
    // it.
    EXPECT_EQ(builtin_prose_fonts().size(), 6u);
    EXPECT_EQ(builtin_code_fonts().size(), 6u);
}

// Reads the single-quoted CSS string at the start of `css` the way a CSS tokenizer does and
// gives its value and where the string token ends; the end is npos when it never closes.
std::pair<std::string, std::size_t> css_string_token(const std::string& css) {
    std::string value;
    // Only a single-quoted string counts; a bare or double-quoted family is reported as never
    // closing.
    if (css.empty() || css[0] != '\'') return {value, std::string::npos};
    for (std::size_t i = 1; i < css.size(); ++i) {
        const char c = css[i];
        // The end is one past the closing quote, so the caller's css.substr(end) begins with the
        // comma of the fallback list.
        if (c == '\'') return {value, i + 1};
        if (c == '\n') return {value, std::string::npos};  // a bad string
        if (c != '\\') {
            value += c;
            continue;
        }
        ++i;
        // A backslash as the last character leaves the string open, so this falls through to the
        // npos result.
        if (i >= css.size()) break;
        // A backslash before a hex digit starts a numeric escape, so the letters a to f after it
        // do not stand for themselves.
        if (std::isxdigit(static_cast<unsigned char>(css[i]))) {
            std::size_t j = i;
            unsigned code = 0;
            // CSS allows at most six hex digits in an escape. For \27 the code goes 0, 2, then 2 *
            // 16 + 7 = 39, the apostrophe.
            while (j < css.size() && j < i + 6 &&
                   std::isxdigit(static_cast<unsigned char>(css[j]))) {
                code = code * 16 + std::stoi(std::string(1, css[j]), nullptr, 16);
                ++j;
            }
            // One space after the digits belongs to the escape and is not part of the value. It
            // keeps a following hex digit apart: "\27 A" is an apostrophe and then A, while "\27A"
            // is a single code.
            if (j < css.size() && css[j] == ' ') ++j;
            value += static_cast<char>(code);  // the test names are ASCII
            // Stops on the last character used, because the loop's own ++i then steps to the next
            // one.
            i = j - 1;
        } else {
            // Any other escaped character stands for itself, so an escaped quote or backslash
            // joins the value without ending the string.
            value += css[i];
        }
    }
    return {value, std::string::npos};
}

TEST(EditorSettingsAccessors, FontNamesCannotBreakOutOfTheirString) {
    // Each name holds something that could end the string or change its meaning if copied in raw:
    // a quote, a quote followed by further rules, a backslash, a line break or a closing style
    // tag. The double quote and the tab are legal inside single quotes and only have to survive.
    const std::vector<std::string> names = {
        "O'Reilly Sans", "x', monospace; } body { color: red; } .a { font-family: 'y",
        "back\\slash",   "say \"hi\"",
        "new\nline",     "</style><script>",
        "tab\there"};
    for (const auto& name : names) {
        for (const bool prose : {true, false}) {
            EditorSettings e;
            e.font_prose = name;
            e.font_code = name;
            const std::string css = prose ? e.prose_font_family() : e.code_font_family();
            const std::string tail = prose ? ", sans-serif" : ", monospace";
            auto [value, end] = css_string_token(css);
            // Has to stop here on failure, since substr with npos as its start would throw.
            ASSERT_NE(end, std::string::npos) << css;
            // Checks that the name is preserved as well as contained: stripping the awkward
            // characters would fail, only escaping them passes.
            EXPECT_EQ(value, name) << css;
            // After the string there may be nothing but the generic fallback, so no part of the
            // name has ended up as CSS of its own.
            EXPECT_EQ(css.substr(end), tail) << css;
            // CSS allows this character inside a string, but an HTML parser ends a style element
            // at its closing tag without regard to CSS quoting, so it must be written as an
            // escape.
            EXPECT_EQ(css.find('<'), std::string::npos) << css;
        }
    }
}

// ---------------------------------------------------------------------------------------
// JSON forms

TEST(UserConfigJson, TavvelsUiSettingsReplyShape) {
    TavvelsUiSettings t;
    t.shortcuts = {{"summarize", "Mod-S"}};
    const Json j = t;
    // Comparing the dumped text pins the key order as well as the values. It also shows that an
    // unset max_visible is left out rather than written as null: only quick_actions carries the
    // key.
    EXPECT_EQ(j.dump(),
              R"({"quick_actions":{"enabled":true,"items":["risk-assessment","playbook-check",)"
              R"("summarize","plain-language-notes","refine","change-tone","translate","expand",)"
              R"("simplify"],"max_visible":6},"selection_toolbar":{"enabled":true,"items":)"
              R"(["refine","translate","fix-grammar"]},"file_context_menu":{"enabled":true,)"
              R"("items":["summarize","risk-assessment","extract-key-points"]},)"
              R"("command_palette":{"enabled":true,"show_recent":true,"recent_limit":5},)"
              R"("shortcuts":{"summarize":"Mod-S"}})");
    auto back = TavvelsUiSettings::from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
}

TEST(UserConfigJson, PlacementArguments) {
    struct Case {
        const char* json;
        // Empty means the JSON must be refused, and error_part then says what the message has to
        // contain; for accepted input error_part is not used.
        std::optional<PlacementSettings> expected;
        const char* error_part;
    };
    // The rules match those for YAML: missing items give an empty list, a null limit is the same
    // as none, and unknown keys are skipped. Repeated items are kept, not merged.
    const std::vector<Case> cases = {
        {R"({})", PlacementSettings{true, {}, std::nullopt}, ""},
        {R"({"max_visible":2})", PlacementSettings{true, {}, 2}, ""},
        {R"({"max_visible":null,"items":["a","a"],"enabled":false,"extra":1})",
         PlacementSettings{false, {"a", "a"}, std::nullopt}, ""},
        {R"({"items":"a"})", std::nullopt, "expected a sequence"},
        {R"({"max_visible":-1})", std::nullopt, "expected u32"},
        {R"({"enabled":"yes"})", std::nullopt, "expected a boolean"},
        {R"([])", std::nullopt, "invalid type"},
    };
    for (const auto& c : cases) {
        auto read = PlacementSettings::from_json(Json::parse(c.json));
        if (c.expected) {
            ASSERT_TRUE(read) << c.json << ": " << read.error().message();
            EXPECT_EQ(*read, *c.expected) << c.json;
        } else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_NE(read.error().message().find(c.error_part), std::string::npos)
                << read.error().message();
        }
    }
}

TEST(UserConfigJson, EditorArguments) {
    // An object with no keys is treated as an editor section that exists, so it reads as
    // generation 1 rather than as a fresh record.
    auto empty = EditorSettings::from_json(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, first_generation_editor());

    EditorSettings e = everything_changed().editor;
    // Not const, because an extra key is added to this same object below before it is read back.
    Json j = e;
    EXPECT_EQ(
        j.dump(),
        R"({"font_prose":"Avenir Next","font_code":"ubuntu-mono","font_code_ligatures":false,)"
        R"("font_size":400,"content_width":"wide","code_word_wrap":true,)"
        R"("render_mermaid":false,"theme":"dark","defaults_version":7})");
    // A previous reply carries extra keys; they are ignored.
    j["prose_font_family"] = "x";
    auto back = EditorSettings::from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);

    // A fractional size is refused rather than rounded, as it is when reading YAML.
    auto bad = EditorSettings::from_json(Json::parse(R"({"font_size":15.5})"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("u32"), std::string::npos) << bad.error().message();
}

}  // namespace
