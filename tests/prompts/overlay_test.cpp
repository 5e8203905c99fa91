// The user's overlay `prompts.yaml` on a real folder: how each kind of file reads, what the
// loaded prompts are, and what a write leaves on disk, byte for byte, including the move of
// a broken file aside and the refusal to write when that move cannot be made.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "prompts/loader.hpp"
#include "prompts/registry.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::prompts;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Tests work on a real path in their own temporary folder. Most write a file at path_, call the
// loader or the writer, and then compare both the result and the bytes left on disk.
class Overlay : public ::testing::Test {
  protected:
    void SetUp() override { log::set_quiet(true); }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Tests use the list to show that a write leaves no stray files and to find backups whose
    // names they cannot know beforehand.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    tavvel_test::TempDir dir_{"tavvel-prompts"};
    // Must be declared after dir_: members are initialised in declaration order, and this path is
    // built from the folder.
    fs::path path_ = dir_ / "prompts.yaml";
};

// The size is counted in bytes, not characters: an arrow in the settings path takes three bytes in
// UTF-8. Any edit to the header text has to change the numbers here as well.
TEST_F(Overlay, TheHeaderIsEightLinesOf384Bytes) {
    EXPECT_EQ(kOverlayHeader.size(), 384u);
    std::size_t lines = 0;
    for (char c : kOverlayHeader) lines += c == '\n';
    EXPECT_EQ(lines, 8u);
    // rfind with position 0 can match only at the start, so this is a "starts with" test that does
    // not search the rest of the text.
    EXPECT_EQ(kOverlayHeader.rfind("# Tavvel system prompts - USER OVERLAY.\n#\n", 0), 0u);
    EXPECT_NE(kOverlayHeader.find("Settings \u2192 Prompts \u2192 Reset / Restore\n# all defaults"),
              std::string_view::npos);
    // The second line feed leaves one blank line between the header and the "version" line that a
    // write puts after it.
    EXPECT_EQ(kOverlayHeader.substr(kOverlayHeader.size() - 2), "\n\n");
}

// A broken overlay is not an error of the load: it succeeds, names the state, and falls back to
// the bundled prompts.
TEST_F(Overlay, EachKindOfFileReadsAsItsState) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nothing: no file
        PromptsOverlayState state;
        std::vector<std::string> customized;
    };
    // An empty file is Invalid while "prompts: {}" is Ok, so the prompts mapping must really be
    // there. An entry with description or language marks the file as Legacy, and that is decided
    // before the shape: "b: 3" alone would be Invalid, but next to an entry with a language the
    // file is Legacy.
    const Case cases[] = {
        {"no file", std::nullopt, PromptsOverlayState::None, {}},
        {"empty mapping", "prompts: {}\n", PromptsOverlayState::Ok, {}},
        {"empty file", "", PromptsOverlayState::Invalid, {}},
        {"comments only", "# nothing here\n", PromptsOverlayState::Invalid, {}},
        {"no prompts key", "version: 1\n", PromptsOverlayState::Invalid, {}},
        {"syntax error", "prompts: [unclosed\n", PromptsOverlayState::Invalid, {}},
        {"prompts is a list", "prompts:\n  - remediation\n", PromptsOverlayState::Invalid, {}},
        {"entry is a string", "prompts:\n  remediation: text\n", PromptsOverlayState::Invalid, {}},
        {"system is a number",
         "prompts:\n  remediation:\n    system: 3\n",
         PromptsOverlayState::Invalid,
         {}},
        {"version is negative", "version: -1\nprompts: {}\n", PromptsOverlayState::Invalid, {}},
        {"not UTF-8",
         "prompts:\n  remediation:\n    system: \"\xff\"\n",
         PromptsOverlayState::Invalid,
         {}},
        {"legacy copy",
         "version: 1\nprompts:\n  remediation:\n    description: old\n    system: x\n",
         PromptsOverlayState::Legacy,
         {}},
        {"legacy by language only",
         "prompts:\n  agent-final-answer:\n    language: en\n",
         PromptsOverlayState::Legacy,
         {}},
        {"legacy wins over a bad shape",
         "prompts:\n  a:\n    language: en\n  b: 3\n",
         PromptsOverlayState::Legacy,
         {}},
        {"one entry",
         "prompts:\n  remediation:\n    user: U\n",
         PromptsOverlayState::Ok,
         {"remediation"}},
        {"unknown key skipped",
         "prompts:\n  no-such-prompt:\n    system: X\n  inline-insert:\n    system: S\n",
         PromptsOverlayState::Ok,
         {"inline-insert"}},
        {"entry with no text",
         "version: 1\nprompts:\n  agent-final-answer: {}\n",
         PromptsOverlayState::Ok,
         {"agent-final-answer"}},
        {"other top-level keys ignored",
         "extra: 1\nprompts:\n  agent-final-answer: {}\n",
         PromptsOverlayState::Ok,
         {"agent-final-answer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one path, so the file of the case before has to go first. Removing a
        // file that is not there only returns false, which the first case needs.
        fs::remove(path_);
        if (c.content) write_file(path_, *c.content);
        auto loaded = load_prompts(path_);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->overlay_state, c.state);
        // The count stays at fifteen in each state; an unknown key such as no-such-prompt neither
        // adds a prompt nor counts as customized.
        EXPECT_EQ(loaded->prompts.size(), 15u);
        EXPECT_EQ(std::vector<std::string>(loaded->customized.begin(), loaded->customized.end()),
                  c.customized);
        // Loading never changes the file.
        if (c.content) EXPECT_EQ(read_file(path_), *c.content);
        // Nothing is applied in part: the "legacy copy" case holds a usable system text for
        // remediation, yet the loaded prompt must equal the bundled one.
        if (c.customized.empty()) {
            for (const auto& [key, prompt] : loaded->prompts) {
                EXPECT_EQ(prompt, bundled_config().prompts.at(key)) << key;
            }
        }
    }
}

// A read that waited on such a file would show up as a hanging test, not as a failed expectation.
TEST_F(Overlay, SpecialFilesAreInvalidAndNeverWaitedOn) {
    for (const auto& c : tavvel_test::special_cases()) {
        SCOPED_TRACE(tavvel_test::special_kind_name(c.kind));
        // Kinds get separate folders so that the file itself can keep its usual name.
        const fs::path p =
            dir_ / ("special-" + std::to_string(static_cast<int>(c.kind))) / "prompts.yaml";
        fs::create_directories(p.parent_path());
        // The object stays in scope until the end of the loop body, so the special file is still
        // under its care while it is read.
        tavvel_test::SpecialFile special(c.kind, p);
        ASSERT_TRUE(special.made());
        EXPECT_EQ(read_overlay(p).kind, OverlayRead::Kind::Invalid);
    }
    // A link to nothing is no overlay at all.
    fs::create_symlink(dir_ / "missing.yaml", path_);
    EXPECT_EQ(read_overlay(path_).kind, OverlayRead::Kind::Missing);
}

TEST_F(Overlay, EntriesReplaceOnlyTheTextsTheyHold) {
    write_file(path_,
               "prompts:\n"
               "  remediation:\n"
               "    user: Only the user text {{{anchored_text}}}\n"
               "  agent-final-answer:\n"
               "    system: ''\n");
    // The overlay is laid over the defaults text by text. The remediation entry has no system key,
    // so the default stays; agent-final-answer has one that is empty, and an empty string counts
    // as a value, unlike a missing key.
    auto loaded = load_prompts(path_);
    ASSERT_TRUE(loaded);
    const auto& defaults = bundled_config().prompts;
    const auto& rem = loaded->prompts.at("remediation");
    EXPECT_EQ(rem.system, defaults.at("remediation").system);
    EXPECT_EQ(rem.user, std::optional<std::string>("Only the user text {{{anchored_text}}}"));
    EXPECT_EQ(rem.description, defaults.at("remediation").description);
    // An empty text is applied as written.
    EXPECT_EQ(loaded->prompts.at("agent-final-answer").system, "");
    // A prompt that the file does not name is left wholly at its default.
    EXPECT_EQ(loaded->prompts.at("inline-insert"), defaults.at("inline-insert"));
}

TEST_F(Overlay, AWriteIsTheHeaderThenVersionThenTheEntries) {
    // The entries are given in reverse on purpose: the file lists them by key, so
    // agent-final-answer comes first. The text that is nullopt must leave no key, because an empty
    // one would read back as an empty override.
    const OverlayMap map = {
        {"remediation", {std::nullopt, std::string("U1\nU2")}},
        {"agent-final-answer", {std::string("S"), std::string("U")}},
    };
    ASSERT_TRUE(write_overlay_map(path_, map));
    // "U1\nU2" is written as a literal block. The "-" in "|-" tells YAML to drop the final line
    // feed; without it the text would come back as "U1\nU2\n".
    EXPECT_EQ(read_file(path_), std::string(kOverlayHeader) +
                                    "version: 1\n"
                                    "prompts:\n"
                                    "  agent-final-answer:\n"
                                    "    system: S\n"
                                    "    user: U\n"
                                    "  remediation:\n"
                                    "    user: |-\n"
                                    "      U1\n"
                                    "      U2\n");
    // The finished file is the sole entry in the folder, so nothing the write may have used on the
    // way is left behind.
    EXPECT_EQ(names(), std::vector<std::string>{"prompts.yaml"});
    auto read = read_overlay(path_);
    ASSERT_EQ(read.kind, OverlayRead::Kind::Entries);
    EXPECT_EQ(read.entries, map);
}

TEST_F(Overlay, TextsComeBackExactlyAsWritten) {
    // Many of these would change as plain YAML scalars: true, 123 and null would turn into other
    // types, outer blanks would be trimmed, " #" would start a comment, and line breaks would be
    // folded. The writer has to pick a quoting or block style that brings back the exact bytes.
    const std::vector<std::string> texts = {
        "",
        "   leading blanks",
        "trailing blanks   ",
        "ends with a line feed\n",
        "two line feeds at the end\n\n",
        "\n\nstarts with line feeds",
        "---\nlooks like a document start",
        "key: value # not a comment",
        "tab\there and a carriage return\r\nthere",
        "true",
        "123",
        "null",
        "'quoted' \"double\" `back` & < > =",
        "{{{raw}}} {{escaped}} \\{{literal}}",
        "z\u00e9\u017c\u00f3\u0142\u0107 \u2192 \u65e5\u672c",
        "  indented first line\nthen not",
        "- a list?\n- no",
    };
    OverlayMap map;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Texts are paired from both ends of the list, so each is tried as system and as user
        // text: k0 holds the empty text and the list-like one, and k8, the middle of the
        // seventeen, holds the tab text twice.
        map["k" + std::to_string(i)] = {texts[i], texts[texts.size() - 1 - i]};
    }
    ASSERT_TRUE(write_overlay_map(path_, map));
    auto read = read_overlay(path_);
    ASSERT_EQ(read.kind, OverlayRead::Kind::Entries) << read_file(path_);
    for (const auto& [key, entry] : map) {
        SCOPED_TRACE(key);
        // This has to stop the test, since at() on the next line throws for a missing key.
        ASSERT_TRUE(read.entries.count(key));
        EXPECT_EQ(read.entries.at(key), entry);
    }
}

// Keys a hand edit may have left (they are kept through an edit of another prompt).
TEST_F(Overlay, OddKeysComeBackExactlyAsWritten) {
    OverlayMap map;
    // These keys are special to YAML in some way: indicators, an anchor, an alias, a tag, or words
    // and numbers that would read as another type. They name no prompt, yet read_overlay must
    // return them, while load_prompts skips unknown keys; that is what lets an edit keep them.
    for (const std::string key : {"a: b", "#hash", "- dash", "true", "null", "123", "x\ny", " lead",
                                  "quote'\"", "\u00e9t\u00e9", "[list]", "{map}", "?", "&anchor",
                                  "*alias", "!tag", "%directive", "@at", "`tick"}) {
        map[key] = {std::string("S"), std::nullopt};
    }
    ASSERT_TRUE(write_overlay_map(path_, map));
    auto read = read_overlay(path_);
    ASSERT_EQ(read.kind, OverlayRead::Kind::Entries) << read_file(path_);
    EXPECT_EQ(read.entries, map) << read_file(path_);
}

// An empty map deletes the file instead of writing an empty mapping, so a later load reports None
// rather than Ok.
TEST_F(Overlay, AnEmptyMapRemovesTheFile) {
    ASSERT_TRUE(write_overlay_map(path_, {{"remediation", {std::string("S"), std::nullopt}}}));
    ASSERT_TRUE(fs::exists(path_));
    ASSERT_TRUE(write_overlay_map(path_, {}));
    EXPECT_FALSE(fs::exists(path_));
    // And with no file there is nothing to do.
    EXPECT_TRUE(write_overlay_map(path_, {}));
    EXPECT_TRUE(names().empty());
}

TEST_F(Overlay, ABrokenFileIsMovedAsideBeforeAWrite) {
    // backup is the fixed name used first; stamped is a pattern for the name used when the fixed
    // one is taken.
    struct Case {
        std::string name, content, backup, stamped;
    };
    const Case cases[] = {
        {"invalid", "prompts: [\n", "prompts.yaml.bak", "prompts\\.[0-9]{8}-[0-9]{6}\\.yaml\\.bak"},
        {"legacy", "prompts:\n  remediation:\n    description: d\n    system: s\n",
         "prompts.yaml.legacy.bak", "prompts\\.[0-9]{8}-[0-9]{6}\\.yaml\\.legacy\\.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files of the case before, so that the fixed backup name is free again.
        // names() returns a copy, which makes removal during the loop harmless.
        for (const auto& n : names()) fs::remove(dir_ / n);
        write_file(path_, c.content);
        ASSERT_TRUE(write_overlay_map(path_, {{"remediation", {std::string("S"), std::nullopt}}}));
        // The backup must hold the broken text byte for byte, since the new file keeps nothing of
        // it.
        EXPECT_EQ(read_file(dir_ / c.backup), c.content);
        EXPECT_EQ(read_overlay(path_).kind, OverlayRead::Kind::Entries);

        // With that backup already there, the next one gets the time in its name.
        write_file(path_, c.content);
        // An empty map goes through the same move: the broken file is set aside, not deleted, and
        // afterwards no prompts.yaml exists.
        ASSERT_TRUE(write_overlay_map(path_, {}));
        EXPECT_FALSE(fs::exists(path_));
        // The first backup must keep its content, so a second broken file may not overwrite it.
        // Both cases write the same text, so the count of two files below is what proves that a
        // second backup was made.
        EXPECT_EQ(read_file(dir_ / c.backup), c.content);
        const auto all = names();
        ASSERT_EQ(all.size(), 2u);
        // The stamped name cannot be known here, so it is taken to be whichever of the two files
        // is not the fixed backup.
        const std::string stamped = all[0] == c.backup ? all[1] : all[0];
        EXPECT_TRUE(std::regex_match(stamped, std::regex(c.stamped))) << stamped;
        EXPECT_EQ(read_file(dir_ / stamped), c.content);
    }
}

// Builds the time part of a backup name, such as 20300102-030405, from local time. It has to match
// the writer's format and time zone, or the names reserved in the next test would not collide. The
// fifteen characters and the final zero fit well within the buffer.
std::string stamp(std::time_t t) {
    std::tm tm{};
    char buf[32];
    ::localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// The broken file is the only copy of what the user wrote: when it cannot be moved aside,
// nothing replaces it.
TEST_F(Overlay, WhenTheBackupCannotBeMadeTheWriteFailsAndTheFileStays) {
    const std::string broken = "prompts: [ my unfinished edit\n";
    write_file(path_, broken);
    write_file(dir_ / "prompts.yaml.bak", "older backup");
    // Every name the time could give during this test is taken.
    const std::time_t now = std::time(nullptr);
    // Reserves 33 names, from two seconds before now to thirty seconds after. The test depends on
    // the write happening inside that span; later, a free name would exist and the write would
    // succeed.
    for (std::time_t t = now - 2; t <= now + 30; ++t) {
        write_file(dir_ / ("prompts." + stamp(t) + ".yaml.bak"), "taken");
    }
    auto st = write_overlay_map(path_, {{"remediation", {std::string("S"), std::nullopt}}});
    ASSERT_FALSE(st);
    // Only the start of the message is compared, as the reason after the colon may differ between
    // systems.
    EXPECT_EQ(st.error().message().rfind(
                  "Failed to back up prompts overlay \"" + path_.string() + "\": ", 0),
              0u)
        << st.error().message();
    EXPECT_EQ(read_file(path_), broken);
    EXPECT_EQ(read_file(dir_ / "prompts.yaml.bak"), "older backup");
    // Restoring the defaults removes nothing either.
    auto registry = PromptRegistry::create(path_);
    ASSERT_TRUE(registry);
    // Restoring would have to discard the broken file, so it must fail as the write did and leave
    // the registry in the Invalid state checked below.
    EXPECT_FALSE((*registry)->restore_defaults());
    EXPECT_EQ(read_file(path_), broken);
    EXPECT_EQ((*registry)->overlay_state(), PromptsOverlayState::Invalid);
}

TEST_F(Overlay, AFolderThatIsAFileFailsTheWriteWithAMessage) {
    // The parent of the target is a regular file, so the folder cannot be created and the write
    // has to stop before it touches anything.
    const fs::path blocked = dir_ / "blocked" / "prompts.yaml";
    write_file(dir_ / "blocked", "a file, not a folder");
    auto st = write_overlay_map(blocked, {{"remediation", {std::string("S"), std::nullopt}}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("Failed to create prompts directory: ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(read_file(dir_ / "blocked"), "a file, not a folder");
}

// Bundled text that does not parse is an error of the load itself, unlike a broken overlay,
// because there is nothing left to fall back on.
TEST_F(Overlay, BundledDefaultsThatDoNotParseFailTheLoad) {
    struct Case {
        std::string name, text, cause;
    };
    // The last byte of the first text opens a two-byte UTF-8 sequence that never ends. The third
    // is valid YAML, but its entry lacks the required system text, and it shares the cause message
    // of the syntax error.
    const Case cases[] = {
        {"not UTF-8", "version: 1\nprompts: {}\n\xc3", "Bundled prompts is not valid UTF-8"},
        {"not YAML", "prompts: [", "Failed to parse bundled prompts YAML"},
        {"no system", "version: 1\nprompts:\n  a:\n    user: u\n",
         "Failed to parse bundled prompts YAML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_prompts_over(c.text, path_);
        ASSERT_FALSE(loaded);
        // The outer message is the same for these cases; the stage that failed shows in the cause.
        EXPECT_EQ(loaded.error().message(), "Bundled prompts must parse");
        // Stops here when there is no cause, because the next line dereferences it.
        ASSERT_NE(loaded.error().cause(), nullptr);
        EXPECT_EQ(loaded.error().cause()->message(), c.cause);
    }
    auto fine = load_prompts_over("prompts:\n  a:\n    system: s\n", path_);
    ASSERT_TRUE(fine);
    // With no overlay file in the folder, the result comes from the given text alone. Version may
    // be missing, an absent description becomes empty, and an absent language becomes "en".
    EXPECT_EQ(fine->prompts.at("a"), (SystemPrompt{"", "en", "s", std::nullopt}));
}

}  // namespace
