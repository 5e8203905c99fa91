// The prompt settings through the headless bridge: the exact records the front end gets,
// the errors it shows, and what the override commands leave in `prompts.yaml`.

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/command_table.hpp"
#include "prompts/loader.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using prompts::PromptRegistry;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The app and the test share one registry object over one overlay file. A test may therefore
// change the registry directly and see the result through a command, or change the file and ask
// for a reload.
class PromptCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The app has to exist before open(), which hands the registry to it.
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        open();
    }
    // Returns void so that ASSERT can be used. A fatal failure here counts as one of SetUp, and
    // googletest then skips the test body, so no test runs without a registry.
    void open() {
        auto r = PromptRegistry::create(path_);
        ASSERT_TRUE(r) << r.error().message();
        registry_ = *r;
        app_->app().manage<PromptRegistry>(registry_);
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // For calls that have to succeed. A refusal is recorded with the command's name, and the error
    // value is still returned, so the caller's own comparison will usually fail as well.
    Json ok_value(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    // Gives the built-in prompt, whatever the overlay says, which makes it the yardstick for the
    // commands' answers. `key` must name a bundled prompt, as the result is dereferenced without a
    // check.
    static prompts::SystemPrompt def(const std::string& key) {
        return *PromptRegistry::bundled_default(key);
    }

    // The order matters: path_ is built from dir_, and members are destroyed in reverse, so the
    // registry and the app are gone before the folder is.
    tavvel_test::TempDir dir_{"tavvel-prompt-commands"};
    fs::path path_ = dir_ / "prompts.yaml";
    std::unique_ptr<shell::HeadlessApp> app_;
    std::shared_ptr<PromptRegistry> registry_;
};

TEST_F(PromptCommands, AreInTheCommandTableAsSynchronousTavvelCommands) {
    for (const char* name :
         {"list_prompts", "get_prompt", "get_prompt_details", "set_prompt_override",
          "reset_prompt_override", "restore_default_prompts", "reload_prompts",
          "get_prompts_config_path", "get_prompts_overlay_state"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        // ASSERT, because the next lines dereference the entry.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Tavvels) << name;
        EXPECT_EQ(entry->mode, CommandMode::Sync) << name;
    }
}

using PromptCommandsDeathTest = PromptCommands;

// A record without the registry is a fault of its construction, never a command's answer.
TEST_F(PromptCommandsDeathTest, WithoutTheRegistryTheRecordIsAtFault) {
    // The alias gives these tests a suite whose name ends in DeathTest, which googletest runs
    // ahead of the others. The threadsafe style starts the test program again for the dying
    // statement instead of going on from a plain fork, which would carry over just the calling
    // thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A second app that has not been through open(), so no registry was handed to it. The
    // fixture's own app already has one.
    shell::HeadlessApp bare(shell::Folders::under(dir_ / "bare"), tavvel_test::program_dispatch());
    EXPECT_DEATH((void)bare.invoke("list_prompts", Json::object()),
                 "a command reaches only services its record holds");
}

TEST_F(PromptCommands, ListPromptsGivesOneRecordPerPrompt) {
    // Set on the registry itself, not through a command, so the list also proves that the command
    // reads the shared object.
    ASSERT_TRUE(registry_->set_override("agent-final-answer", "Mine", std::nullopt));
    const Json list = ok_value("list_prompts");
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 15u);
    std::set<std::string> seen;
    for (const auto& info : list) {
        const std::string id = info.at("id");
        seen.insert(id);
        // The records are compared as dumped text, so the order of the keys counts as well as
        // their values.
        Json expected = Json::object();
        expected["id"] = id;
        expected["description"] = def(id).description;
        expected["language"] = "en";
        // Assigns the result of the comparison: true for the one prompt overridden above, false
        // for the other fourteen.
        expected["is_customized"] = id == "agent-final-answer";
        EXPECT_EQ(info.dump(), expected.dump());
    }
    // Fifteen records with fifteen different ids: no prompt is listed twice.
    EXPECT_EQ(seen.size(), 15u);
}

// The two commands word an unknown id differently, `Prompt not found` and `Unknown prompt`, and
// both texts are fixed here. A missing key gives a third form, which names the key and the
// command.
TEST_F(PromptCommands, GetPromptAndItsErrors) {
    EXPECT_EQ(ok_value("get_prompt", {{"id", "remediation"}}), Json(def("remediation").system));
    auto missing = call("get_prompt", {{"id", "no-such"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json("Prompt not found: no-such"));
    auto details = call("get_prompt_details", {{"id", "no-such"}});
    ASSERT_FALSE(details.ok);
    EXPECT_EQ(details.value, Json("Unknown prompt: no-such"));
    auto no_id = call("get_prompt", Json::object());
    ASSERT_FALSE(no_id.ok);
    EXPECT_EQ(no_id.value, Json("invalid args `id` for command `get_prompt`: command get_prompt "
                                "missing required key id"));
}

TEST_F(PromptCommands, DetailsRecords) {
    const auto chat = def("document-chat");
    Json expected = Json::object();
    expected["id"] = "document-chat";
    expected["description"] = chat.description;
    expected["default_system"] = chat.system;
    // Values that do not exist are sent as null, not left out, so the record has the same keys for
    // every prompt checked here. This prompt has no user text, hence the nulls for both user
    // fields.
    expected["override_system"] = nullptr;
    expected["default_user"] = nullptr;
    expected["override_user"] = nullptr;
    expected["is_customized"] = false;
    expected["required_placeholders"] = Json::array({"tools_overview"});
    expected["required_user_placeholders"] = Json::array();
    EXPECT_EQ(ok_value("get_prompt_details", {{"id", "document-chat"}}).dump(), expected.dump());

    const Json rem = ok_value("get_prompt_details", {{"id", "remediation"}});
    EXPECT_EQ(rem.at("required_placeholders"), Json::array());
    EXPECT_EQ(rem.at("required_user_placeholders"), Json::array({"anchored_text", "comment"}));
    EXPECT_EQ(rem.at("default_user"), Json(*def("remediation").user));

    // The system text as it is, a new user text.
    const auto boot = def("bootstrap-memory");
    // Sending the built-in system text back does not count as an override: `override_system` stays
    // null below, and the user text alone makes the prompt customized. The new user text keeps
    // `content`, the placeholder this prompt requires.
    auto set = call(
        "set_prompt_override",
        {{"id", "bootstrap-memory"}, {"system", boot.system}, {"user", "Classify: {{{content}}}"}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_TRUE(set.value.is_null());
    Json b = Json::object();
    b["id"] = "bootstrap-memory";
    b["description"] = boot.description;
    b["default_system"] = boot.system;
    b["override_system"] = nullptr;
    b["default_user"] = *boot.user;
    b["override_user"] = "Classify: {{{content}}}";
    b["is_customized"] = true;
    b["required_placeholders"] = Json::array();
    b["required_user_placeholders"] = Json::array({"content"});
    EXPECT_EQ(ok_value("get_prompt_details", {{"id", "bootstrap-memory"}}).dump(), b.dump());
}

TEST_F(PromptCommands, SetPromptOverrideAnswersTheChecksAndItsMissingKey) {
    struct Case {
        Json args;
        std::string error;
    };
    // In turn: a template that has `index` but lacks `total`, an id that is not known, a missing
    // `system`, and a `system` that is a number.
    const Case cases[] = {
        {{{"id", "batch-map-suffix"}, {"system", "{{index}} only"}},
         "Template is missing the required placeholder {{total}} - the app fills it at runtime "
         "and other features depend on it"},
        {{{"id", "nope"}, {"system", "x"}}, "Unknown prompt: nope"},
        {{{"id", "remediation"}},
         "invalid args `system` for command `set_prompt_override`: command set_prompt_override "
         "missing required key system"},
        {{{"id", "remediation"}, {"system", 3}},
         ""},  // only the prefix is ours; the reader names the type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = call("set_prompt_override", c.args);
        ASSERT_FALSE(r.ok);
        if (c.error.empty()) {
            // Position 0 makes this a test for the beginning of the message; the rest of it is
            // left open.
            EXPECT_EQ(r.value.get<std::string>().rfind(
                          "invalid args `system` for command `set_prompt_override`: ", 0),
                      0u)
                << r.value;
        } else {
            EXPECT_EQ(r.value, Json(c.error));
        }
    }
    // None of the refused calls may create the overlay file.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PromptCommands, OverrideResetAndRestoreOnDisk) {
    // The user text holds both placeholders that this prompt requires; without them the call would
    // be refused.
    ASSERT_TRUE(call("set_prompt_override", {{"id", "remediation"},
                                             {"system", "S"},
                                             {"user", "{{{anchored_text}}} {{{comment}}}"}})
                    .ok);
    // Without `user` the earlier user override goes; the built-in user text is back.
    ASSERT_TRUE(call("set_prompt_override", {{"id", "remediation"}, {"system", "S2"}}).ok);
    // The whole file is compared, so a leftover `user` key from the first call would show. An
    // override replaces the earlier one as a unit and is not merged with it.
    EXPECT_EQ(read_file(path_), std::string(prompts::kOverlayHeader) +
                                    "version: 1\n"
                                    "prompts:\n"
                                    "  remediation:\n"
                                    "    system: S2\n");
    const Json details = ok_value("get_prompt_details", {{"id", "remediation"}});
    EXPECT_EQ(details.at("override_system"), Json("S2"));
    EXPECT_TRUE(details.at("override_user").is_null());
    EXPECT_EQ(ok_value("get_prompts_overlay_state"), Json("ok"));

    // This was the last override, so the file goes too instead of staying behind with an empty
    // list, and the state turns from `ok` to `none`.
    EXPECT_TRUE(ok_value("reset_prompt_override", {{"id", "remediation"}}).is_null());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(ok_value("get_prompts_overlay_state"), Json("none"));

    // Both texts equal to the built-in ones: no override at all.
    const auto inl = def("inline-insert");
    // Texts equal to the built-in ones are dropped, and with nothing left to store no file is
    // written.
    ASSERT_TRUE(call("set_prompt_override",
                     {{"id", "inline-insert"}, {"system", inl.system}, {"user", *inl.user}})
                    .ok);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(ok_value("get_prompt_details", {{"id", "inline-insert"}}).at("is_customized"));
}

TEST_F(PromptCommands, ABrokenOverlayIsInvalidAndALegacyOneIsArchivedByRestore) {
    // The list is not closed, so this is not valid YAML. The reload still succeeds with the
    // fifteen built-in prompts, and the fault shows in the overlay state alone.
    write_file(path_, "prompts: [broken\n");
    EXPECT_EQ(ok_value("reload_prompts"), Json(15));
    EXPECT_EQ(ok_value("get_prompts_overlay_state"), Json("invalid"));
    for (const auto& info : ok_value("list_prompts")) EXPECT_FALSE(info.at("is_customized"));
    EXPECT_EQ(ok_value("get_prompt", {{"id", "agent-final-answer"}}),
              Json(def("agent-final-answer").system));

    // Unlike the file the commands write, this one has no version line and carries a description.
    const std::string legacy = "prompts:\n  remediation:\n    description: d\n    system: old\n";
    write_file(path_, legacy);
    EXPECT_EQ(ok_value("reload_prompts"), Json(15));
    EXPECT_EQ(ok_value("get_prompts_overlay_state"), Json("legacy"));
    const Json restored = ok_value("restore_default_prompts");
    EXPECT_EQ(restored, Json(15));
    // Json(15) holds a signed number and compares equal to an unsigned 15, so the kind of number
    // needs a check of its own.
    EXPECT_TRUE(restored.is_number_unsigned());
    // Restoring moves the old text aside byte for byte. The overlay path is then free, which is
    // why the state reads `none` afterwards.
    EXPECT_EQ(read_file(dir_ / "prompts.yaml.legacy.bak"), legacy);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(ok_value("get_prompts_overlay_state"), Json("none"));
}

TEST_F(PromptCommands, ConfigPath) {
    EXPECT_EQ(ok_value("get_prompts_config_path"), Json(path_.string()));
}

}  // namespace
