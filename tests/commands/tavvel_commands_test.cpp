// The tavvel library through the headless bridge on a real data folder: the records and
// messages the front end gets, the argument errors in parameter order, what a rename leaves in
// settings.yaml, and the render command's refusals and document language.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "commands/tavvels.hpp"
#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/chain.hpp"
#include "tavvels/registry.hpp"
#include "tavvels/storage.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using tavvel_test::read_file;
using tavvel_test::write_file;
using tavvels::registry::TavvelRegistry;
using tavvels::types::Tavvel;

// Renders to two sentences that RenderAndPreview compares word for word: with a language name of
// Polish it gives "Write the answer in Polish.", without one "Write the answer in the document's
// own language." Changing the wording here means changing the expected texts there.
constexpr const char* kDirective =
    "{{#if language_name}}Write the answer in {{language_name}}.{{else}}Write the answer in "
    "the document's own language.{{/if}}";

// Starts from a parsed minimal YAML text, so whatever the caller does not set holds the parser's
// own default, then overwrites id, name and template. That default is why a rendered record
// answers with output type "text" later on.
Tavvel record(const std::string& id, const std::string& name,
              const std::string& tmpl = "Work on {{content}}") {
    auto t = tavvels::types::tavvel_from_yaml("id: x\nname: x\ntemplate: T\n");
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function returning a
    // Tavvel does not allow.
    EXPECT_TRUE(t);
    t->id = id;
    t->name = name;
    t->template_ = tmpl;
    // A constant time instead of the clock keeps two records built from the same arguments equal
    // when their JSON is compared.
    t->meta.created = *util::parse_rfc3339("2024-05-01T10:00:00Z");
    t->meta.updated = t->meta.created;
    return *t;
}

// Expected values pass through the library's own serializer, so a comparison with an answer covers
// every key it writes, not just those a test thought to name.
Json as_json(const Tavvel& t) { return tavvels::types::tavvel_to_json(t); }

// Gives each test its own data folder, registry, database and headless app. The test and the
// commands share the same registry, config and database objects, so a test can prepare state
// directly through the members and then watch a command act on it, or run a command and inspect
// the members afterwards.
class TavvelCommands : public ::testing::Test {
  protected:
    // The order matters: the data folder has to exist before the registry and the database are
    // opened from it, and all three objects have to be handed to the app before the first command
    // runs. A failed ASSERT here makes gtest skip the test body, so bodies may use the members
    // without checking them.
    void SetUp() override {
        log::set_quiet(true);
        ASSERT_TRUE(config_->ensure_app_data());
        auto r = TavvelRegistry::with_playbook_availability(*config_, true);
        ASSERT_TRUE(r) << r.error().message();
        registry_ = *r;
        auto db = database::Database::open(config_->db_path());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        // The app's own folders sit under "app", apart from the "data" folder that the config,
        // registry and database use.
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<TavvelRegistry>(registry_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        app_->app().manage<database::Database>(db_);
    }
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    // Expects success and returns the answer. A failed expectation does not stop the test, and the
    // value still comes back for the caller to compare. Inside the fixture this member hides the
    // library's function of the same name, which is why the config callbacks below write
    // tavvel_lib::ok() in full.
    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    // The counterpart of ok(): expects a refusal and returns the error value, which the tests
    // compare as a plain string.
    Json refused(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    // Asks the storage code for the path, so the tests do not repeat the library's folder layout
    // or file naming.
    fs::path file_of(const std::string& id) const {
        return tavvels::storage::get_tavvel_path(*config_, id);
    }

    // Declared first because config_ builds its path from it. Members are destroyed in reverse, so
    // the folder object also outlives the app, the database and the registry that work inside it.
    tavvel_test::TempDir dir_{"tavvel-commands"};
    std::shared_ptr<filesystem::TavvelConfig> config_ =
        std::make_shared<filesystem::TavvelConfig>(dir_ / "data");
    std::shared_ptr<TavvelRegistry> registry_;
    std::shared_ptr<database::Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(TavvelCommands, AreInTheCommandTableAsSynchronousTavvelCommands) {
    for (const char* name :
         {"list_tavvels", "get_tavvel", "create_tavvel", "update_tavvel", "delete_tavvel_cmd",
          "duplicate_tavvel", "reload_tavvels", "render_tavvel", "preview_tavvel",
          "validate_tavvel", "validate_tavvel_yaml", "validate_tavvel_template", "get_output_types",
          "resolve_tavvel_chain"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        // Fatal, because the next lines read through the pointer, which is null for a name the
        // table lacks.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Tavvels) << name;
        EXPECT_EQ(entry->mode, CommandMode::Sync) << name;
    }
}

TEST_F(TavvelCommands, ListingAndReading) {
    ASSERT_TRUE(registry_->create(record("mine", "Aaa Mine")));
    const auto expected_list = [&] {
        Json out = Json::array();
        // Holding the returned handle in a variable keeps the listed records alive for the whole
        // loop.
        const auto all = registry_->list();
        for (const auto& t : *all) out.push_back(as_json(t));
        return out;
    };
    // The expected values are computed while this table is built, so "mine" has to be created
    // before it. The last two rows separate an id nobody has, answered by the library, from an
    // absent id argument, answered by the argument check.
    const struct {
        const char* name;
        Json args;
        bool ok;
        Json value;
    } cases[] = {
        {"list_tavvels", Json::object(), true, expected_list()},
        {"get_tavvel", {{"id", "mine"}}, true, as_json(*registry_->get("mine"))},
        {"get_tavvel", {{"id", "summarize"}}, true, as_json(*registry_->get("summarize"))},
        {"get_tavvel", {{"id", "nope"}}, false, "Tavvel not found: nope"},
        {"get_tavvel", Json::object(), false,
         "invalid args `id` for command `get_tavvel`: command get_tavvel missing required key id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto r = call(c.name, c.args);
        EXPECT_EQ(r.ok, c.ok) << r.value;
        EXPECT_EQ(r.value, c.value);
    }
    // Sorted by name: the user's "Aaa Mine" comes before every built-in.
    EXPECT_EQ(ok("list_tavvels")[0]["id"], "mine");
    // Equal sizes show that the command leaves out nothing the registry counts.
    EXPECT_EQ(ok("list_tavvels").size(), registry_->count());
}

// The rows form one script run against one library: "mine" is created, refused when created again,
// copied to "mine-copy" and renamed to "mine-two", then the copy is deleted. Each step relies on
// what earlier rows left behind, so moving or removing a row changes the later outcomes.
TEST_F(TavvelCommands, EditsOfTheLibrary) {
    const Json mine = as_json(record("mine", "Mine"));
    Json renamed = mine;
    // Only the name changes; the id inside the record stays "mine". The expected answer "mine-two"
    // therefore shows that an update takes the new id from the name.
    renamed["name"] = "Mine Two";
    Json bad_shape = mine;
    // A string where a map belongs, so the record already fails while the argument is being read
    // and never gets as far as being stored.
    bad_shape["variables"] = "not a map";
    const std::string not_builtin =
        "Cannot delete builtin tavvel: summarize. It will be restored on next startup.";
    const struct {
        const char* name;
        Json args;
        bool ok;
        // Checked on the answer: its id, or the whole error text.
        Json expect;
        // After the call: files that must exist and files that must be gone.
        std::vector<std::string> present;
        std::vector<std::string> gone;
    } cases[] = {
        {"create_tavvel", {{"tavvel", mine}}, true, "mine", {"mine"}, {}},
        {"create_tavvel", {{"tavvel", mine}}, false, "", {"mine"}, {}},
        {"create_tavvel", {{"tavvel", bad_shape}}, false, "", {"mine"}, {}},
        {"duplicate_tavvel", {{"id", "mine"}}, true, "mine-copy", {"mine", "mine-copy"}, {}},
        {"update_tavvel",
         {{"id", "mine"}, {"tavvel", renamed}},
         true,
         "mine-two",
         {"mine-two"},
         {"mine"}},
        {"update_tavvel",
         {{"tavvel", renamed}},
         false,
         "invalid args `id` for command `update_tavvel`: command update_tavvel missing "
         "required key id",
         {"mine-two"},
         {}},
        {"delete_tavvel_cmd", {{"id", "mine-copy"}}, true, nullptr, {}, {"mine-copy"}},
        {"delete_tavvel_cmd", {{"id", "summarize"}}, false, not_builtin, {"summarize"}, {}},
        {"delete_tavvel_cmd", {{"id", "nope"}}, false, "Tavvel not found: nope", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto r = call(c.name, c.args);
        ASSERT_EQ(r.ok, c.ok) << r.value;
        if (c.ok && c.expect.is_string()) {
            EXPECT_EQ(r.value["id"], c.expect);
            // The stored record is looked up after the call, so the answer must match what the
            // registry now holds, including times set during the edit.
            EXPECT_EQ(r.value, as_json(*registry_->get(c.expect.get<std::string>())));
        } else if (c.ok) {
            // Success without a record: deleting answers JSON null, written as nullptr in the
            // table.
            EXPECT_EQ(r.value, c.expect);
        } else if (!c.expect.get<std::string>().empty()) {
            // An empty expected text means that only the refusal itself is checked here. Both
            // refused create rows use it; the malformed one has the start of its message checked
            // after the loop.
            EXPECT_EQ(r.value, c.expect);
        }
        // Files are checked after refusals too: the refused delete of "summarize" must leave its
        // file in place.
        for (const auto& id : c.present) EXPECT_TRUE(fs::exists(file_of(id))) << id;
        for (const auto& id : c.gone) EXPECT_FALSE(fs::exists(file_of(id))) << id;
    }
    // The record that does not match the shape is refused naming its key.
    auto r = call("create_tavvel", {{"tavvel", bad_shape}});
    // Compares just the prefix, which names the argument and the command; the rest of the message
    // describes the mismatch itself.
    EXPECT_TRUE(r.value.get<std::string>().starts_with(
        "invalid args `tavvel` for command `create_tavvel`: "))
        << r.value;
    // Without the record the key is named in parameter order, after `id`.
    EXPECT_EQ(refused("update_tavvel", {{"id", "mine-two"}}),
              "invalid args `tavvel` for command `update_tavvel`: command update_tavvel missing "
              "required key tavvel");

    // A file written behind the registry's back is counted by a reload.
    write_file(file_of("hand"), "id: hand\nname: Hand\ntemplate: Hi\n");
    // Counted after the file is written but before the reload. The expected increase of one thus
    // proves that the new file goes unnoticed until the reload.
    const auto before = registry_->count();
    EXPECT_EQ(ok("reload_tavvels"), before + 1);
    EXPECT_EQ(ok("get_tavvel", {{"id", "hand"}})["name"], "Hand");
}

TEST_F(TavvelCommands, RenderAndPreview) {
    registry_->set_language_directive(std::string(kDirective));
    ASSERT_TRUE(registry_->create(record("plain", "Plain", "Fix: {{content}}")));
    // A file the registry loads but cannot render: its template never closes its block.
    write_file(file_of("broken"), "id: broken\nname: Broken\ntemplate: '{{#each content}}x'\n");
    // Both checks guard the failure case further down: if "broken" were not loaded, rendering it
    // would fail as not found and the test would never reach the template error it is about.
    ASSERT_TRUE(registry_->reload());
    ASSERT_TRUE(registry_->get("broken"));

    // A document known to the index whose memory block names Polish.
    const fs::path doc = dir_ / "docs" / "note.md";
    write_file(doc, "---\nid: doc_pl\ntitle: Notatka\ntavvel:\n  language: pl\n---\n\nTekst.\n");
    const fs::path pipe = dir_ / "docs" / "pipe.md";
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // does here. The matching row can therefore finish only if the command avoids waiting on the
    // pipe, and it expects the fallback to the document's own language.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Rows written from outside, as the index would hold them.
    const auto insert = [&](const std::string& id, const fs::path& path) {
        // Goes through the sqlite3 program in a separate process rather than through db_. Only the
        // id and the path differ between rows; the other columns get fixed filler.
        auto r = tavvel_test::run_process(
            tavvel_test::db::sqlite3_program(),
            {config_->db_path().string(),
             "INSERT INTO document_index (id, file_path, file_name, file_hash, "
             "file_modified_at, title) VALUES ('" +
                 id + "', '" + path.string() + "', 'n', 'h', '2024-01-01T00:00:00Z', 't')"});
        // A fatal assertion inside a lambda ends the lambda, not the test around it.
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    insert("doc_pl", doc);
    insert("doc_pipe", pipe);

    const std::string small = "Hello";
    // 40,000 characters correspond to the "~10000 tokens" in the refusal below, which is four
    // characters per token. Changing this length changes the number in that text.
    const std::string large(40'000, 'a');
    // Without a document id the context has no "document" key at all, so there is no document to
    // take a language from.
    const auto context = [](const std::string& content, std::optional<std::string> doc_id) {
        Json c = {{"content", content}};
        if (doc_id) c["document"] = {{"id", *doc_id}, {"title", "t"}};
        return c;
    };
    const std::string own = "Write the answer in the document's own language.";
    // The escaped bytes are the UTF-8 form of a right arrow. The comparison is exact, so spaces
    // and punctuation count as well.
    const std::string refusal =
        "This document (~10000 tokens) needs a larger local context window than is currently "
        "available. Increase it in Settings \xe2\x86\x92 AI \xe2\x86\x92 Context Window, or run "
        "the Tavvel on a selection.";
    // Several rows fix the order of the checks. Playbook Check gives its own refusal even with the
    // unknown provider "remote", so that rule comes before the provider matters. The same 40,000
    // characters are refused for "local" but rendered for " Cloud ", which is trimmed and
    // lower-cased, and for "remote", where no size check applies. No chat engine is registered in
    // this test, yet the small local text still renders. The last rows show that a pipe or an
    // unindexed document falls back to the default sentence instead of failing.
    const struct {
        const char* label;
        std::string id;
        Json context;
        std::string provider;
        bool ok;
        std::string expect;  // the system text, or the whole error
        // Stays empty in the refused rows, where the loop moves on before reading it.
        std::string prompt = {};
    } cases[] = {
        {"playbook check", "playbook-check", context(small, {}), "cloud", false,
         "Playbook Check runs only through its own launch window, on the whole document."},
        {"playbook check, unknown provider", "playbook-check", context(small, {}), "remote", false,
         "Playbook Check runs only through its own launch window, on the whole document."},
        {"local without a window", "plain", context(large, {}), "local", false, refusal},
        {"cloud between blanks", "plain", context(large, {}), " Cloud ", true, own,
         "Fix: " + large},
        {"unknown provider skips the check", "plain", context(large, {}), "remote", true, own,
         "Fix: " + large},
        {"small local text", "plain", context(small, {}), "local", true, own, "Fix: Hello"},
        {"missing tavvel", "nope", context(small, {}), "local", false, "Tavvel not found: nope"},
        {"language from the memory block", "plain", context(small, "doc_pl"), "cloud", true,
         "Write the answer in Polish.", "Fix: Hello"},
        {"a pipe at the document's path", "plain", context(small, "doc_pipe"), "cloud", true, own,
         "Fix: Hello"},
        {"a document the index lacks", "plain", context(small, "doc_gone"), "cloud", true, own,
         "Fix: Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r =
            call("render_tavvel", {{"id", c.id}, {"context", c.context}, {"provider", c.provider}});
        ASSERT_EQ(r.ok, c.ok) << r.value;
        if (!c.ok) {
            EXPECT_EQ(r.value, c.expect);
            continue;
        }
        // The records set no system text of their own, so the rendered directive is the entire
        // system text.
        EXPECT_EQ(r.value["system"], c.expect);
        EXPECT_EQ(r.value["prompt"], c.prompt);
        EXPECT_EQ(r.value["output_type"], "text");
    }

    // A render failure sends the message with its causes and logs it.
    {
        // Created before the call so that the log line falls inside the capture; the enclosing
        // braces end the capture again.
        log::Capture logs;
        auto r = call("render_tavvel",
                      {{"id", "broken"}, {"context", context(small, {})}, {"provider", "cloud"}});
        ASSERT_FALSE(r.ok);
        // An empty context is enough for the comparison: the unclosed block makes the template
        // itself fail, so the error does not depend on the content. full_message() is used because
        // the command sends the causes along with the top message.
        auto direct = registry_->render("broken", tavvels::types::ExecutionContext{});
        ASSERT_FALSE(direct);
        EXPECT_EQ(r.value, direct.error().full_message());
        EXPECT_TRUE(
            logs.contains("render_tavvel(broken) failed: " + direct.error().full_message()));
    }
    // Arguments in order: id, context, provider.
    EXPECT_EQ(refused("render_tavvel", {{"id", "plain"}, {"provider", "cloud"}}),
              "invalid args `context` for command `render_tavvel`: command render_tavvel missing "
              "required key context");
    // With id and context both present, the check moves on to the third parameter and names the
    // provider.
    EXPECT_EQ(refused("render_tavvel", {{"id", "plain"}, {"context", context(small, {})}}),
              "invalid args `provider` for command `render_tavvel`: command render_tavvel "
              "missing required key provider");

    // A preview takes the template text itself, with no tavvel id and no provider: "[{{content}}]"
    // with the content "Hello" gives "[Hello]".
    EXPECT_EQ(
        ok("preview_tavvel", {{"template", "[{{content}}]"}, {"context", context(small, {})}}),
        "[Hello]");
    // The whole answer is this one sentence. Unlike render_tavvel, a failed preview does not
    // append the causes.
    EXPECT_EQ(
        refused("preview_tavvel", {{"template", "{{#each}}"}, {"context", context(small, {})}}),
        "Failed to render template string");
}

// A local run is sized by the window the installed model would load with: the context setting,
// lowered to what the model was trained for.
TEST_F(TavvelCommands, RenderSizesALocalTextByTheInstalledModelsWindow) {
    ASSERT_TRUE(registry_->create(record("plain", "Plain", "Fix: {{content}}")));
    // Installs a model trained for 32768 tokens in the app's own data folder, not in the fixture's
    // "data" folder.
    ASSERT_TRUE(tavvel_test::install_tiny_chat_model(app_->app().folders().app_data, 32768));
    auto chat = std::make_shared<engine::llama_server::ChatEngineHandle>(app_->app());
    // With the engine handle registered, a local render can learn its window. RenderAndPreview
    // registers none, and there the same large text is refused for "local".
    app_->app().manage<engine::llama_server::ChatEngineHandle>(chat);
    const auto put = [&](const char* key, const std::string& value) {
        ASSERT_TRUE(db_->with_conn([&](const database::Connection& conn) {
            return database::upsert_setting(conn, key, value);
        }));
    };
    // Manual mode makes the window value written for each row below take effect.
    put("local_context_window_mode", "manual");

    const std::string large(40'000, 'a');
    const std::string refusal =
        "This document (~10000 tokens) needs a larger local context window than is currently "
        "available. Increase it in Settings \xe2\x86\x92 AI \xe2\x86\x92 Context Window, or run "
        "the Tavvel on a selection.";
    // The large text counts as about 10,000 tokens. It exceeds a window of 4096 but fits 16384,
    // and it also fits 100000, which is lowered to the model's 32768. The 4,000-character text is
    // about 1,000 tokens and fits 4096. The cloud row uses the same small window and large text to
    // show that the setting limits local runs only.
    const struct {
        const char* window;
        const char* provider;
        std::string content;
        bool ok;
    } cases[] = {
        {"4096", "local", large, false},
        {"4096", "cloud", large, true},
        {"4096", "local", std::string(4'000, 'a'), true},
        {"16384", "local", large, true},
        // Asked for more than the model holds: the model's own 32768.
        {"100000", "local", large, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.provider + " " +
                     std::to_string(c.content.size()));
        // Written before each call to the same running app, so the differing results also show
        // that a changed setting applies without a restart.
        put("local_context_window_value", c.window);
        auto r = call(
            "render_tavvel",
            {{"id", "plain"}, {"context", {{"content", c.content}}}, {"provider", c.provider}});
        ASSERT_EQ(r.ok, c.ok) << r.value;
        if (c.ok) {
            EXPECT_EQ(r.value["prompt"], "Fix: " + c.content);
        } else {
            EXPECT_EQ(r.value, refusal);
        }
    }
    // Stops the engine explicitly while the app it was built on still exists; the app holds a
    // reference to the handle too.
    chat->shutdown();
}

TEST_F(TavvelCommands, ValidationAndOutputTypes) {
    const Json sound = as_json(record("ok", "Ok"));
    Json faulty = sound;
    // Still a string, so the record fits the expected shape and reaches validation. Its faults
    // come back as a successful answer, which is why each row of this test goes through ok().
    faulty["template"] = "{{#if x}}open";
    // Computes the expected faults by calling the registry directly. The parsed record is
    // dereferenced unchecked, so use this only with values that parse as a Tavvel.
    const auto faults = [&](const Json& value) {
        return tavvels::schema::to_json(
            registry_->validate_tavvel_value(*tavvels::types::tavvel_from_json(value)));
    };
    // An empty array means no faults, and the built-in "summarize" must pass as it lies on disk.
    // The output types are compared as a JSON array, so their order counts as well as their names.
    const struct {
        const char* name;
        Json args;
        Json expect;
    } cases[] = {
        {"validate_tavvel", {{"tavvel", sound}}, Json::array()},
        {"validate_tavvel", {{"tavvel", faulty}}, faults(faulty)},
        {"validate_tavvel_yaml", {{"content", read_file(file_of("summarize"))}}, Json::array()},
        {"validate_tavvel_yaml",
         {{"content", "id: [unclosed\n"}},
         tavvels::schema::to_json(registry_->validate_yaml("id: [unclosed\n"))},
        {"get_output_types",
         Json::object(),
         {"text", "traffic_light", "annotations", "json", "list", "playbook_verdicts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        EXPECT_EQ(ok(c.name, c.args), c.expect);
    }
    // A faulty template is a fault on its path, and text that is not YAML is one fault.
    EXPECT_EQ(faults(faulty).back()["path"], "/template");
    const Json not_yaml = ok("validate_tavvel_yaml", {{"content", "id: [unclosed\n"}});
    // Fatal because the next lines read the first element. The empty path places the fault on the
    // text as a whole, since there is no parsed record to point into.
    ASSERT_EQ(not_yaml.size(), 1u);
    EXPECT_EQ(not_yaml[0]["path"], "");
    EXPECT_TRUE(not_yaml[0]["message"].get<std::string>().starts_with("Invalid YAML"));
}

TEST_F(TavvelCommands, TemplateCheckAnswersTrueOrRefuses) {
    // Checks syntax alone: names such as n, x and items get no value, yet the well-formed
    // templates pass, and so does an empty one. The faulty rows cover a block that is never
    // closed, a block closed by another block's tag and an expression without its closing braces.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"plain text", true},
        {"", true},
        {"{{#if (gt n 3)}}x{{/if}}", true},
        {"Sum up {{content}} in {{default variables.n 3}} lines", true},
        {"{{#if x}}open", false},
        {"{{#each items}}{{this}}", false},
        {"{{#if x}}a{{/each}}", false},
        {"{{unclosed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = call("validate_tavvel_template", {{"template", c.text}});
        EXPECT_EQ(r.ok, c.valid) << r.value;
        // The refused templates share one fixed message, so the answer does not tell which kind of
        // mistake was found.
        EXPECT_EQ(r.value, c.valid ? Json(true) : Json("Template validation failed"));
    }
    EXPECT_EQ(refused("validate_tavvel_template", Json::object()),
              "invalid args `template` for command `validate_tavvel_template`: command "
              "validate_tavvel_template missing required key template");
}

TEST_F(TavvelCommands, ChainResolution) {
    // Builds the reference answer from the chain code directly. Both results are dereferenced, so
    // it suits ids that resolve; "loop" is handled separately through its error.
    auto expected = [&](const std::string& id) {
        auto chain = tavvels::chain::ResolvedChain::resolve(id, *registry_->tavvels());
        auto form = chain->modal_schema(*registry_->tavvels());
        return tavvels::chain::to_json(tavvels::chain::ChainResolution{*chain, *form});
    };
    // A template that chains to itself is the shortest possible cycle. Creating it succeeds; the
    // refusal comes when the chain is resolved.
    ASSERT_TRUE(registry_->create(record("loop", "Loop", "{{chain \"loop\"}}")));
    const auto loop_error = tavvels::chain::ResolvedChain::resolve("loop", *registry_->tavvels());
    ASSERT_FALSE(loop_error);
    const struct {
        std::string id;
        bool ok;
        Json expect;
    } cases[] = {
        {"analyze-and-translate", true, expected("analyze-and-translate")},
        {"summarize", true, expected("summarize")},
        {"loop", false, loop_error.error().message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = call("resolve_tavvel_chain", {{"id", c.id}});
        ASSERT_EQ(r.ok, c.ok) << r.value;
        EXPECT_EQ(r.value, c.expect);
    }
    const Json steps = ok("resolve_tavvel_chain", {{"id", "analyze-and-translate"}})["chain"];
    // The table above compares the command with the same library code, so this check ties the
    // result to a known step. Searching the dumped text keeps it independent of how a step is laid
    // out.
    EXPECT_FALSE(steps.dump().find("extract-key-points") == std::string::npos) << steps;
}

TEST_F(TavvelCommands, RenamingMovesTheSettingsReferences) {
    // "quick" is referred to from the settings and from the template of "caller", while "quiet" is
    // referred to from nowhere; the two renames below cover both situations.
    ASSERT_TRUE(registry_->create(record("quick", "Quick")));
    ASSERT_TRUE(registry_->create(record("quiet", "Quiet")));
    ASSERT_TRUE(registry_->create(record("caller", "Caller", "{{chain \"quick\"}}")));
    // Placements and a shortcut naming "quick".
    ASSERT_TRUE(config_->update_user_config([](filesystem::UserConfig& user) -> Status {
        // "summarize" stands beside "quick" so that the test also notices if a rename disturbs
        // other entries or their order.
        user.tavvels_ui.quick_actions.items = {"summarize", "quick"};
        user.tavvels_ui.file_context_menu.items = {"quick"};
        user.tavvels_ui.shortcuts = {{"quick", "Ctrl+Q"}, {"summarize", "Ctrl+S"}};
        return tavvel_lib::ok();
    }));
    // What the file must hold afterwards, written by the same saver in a folder of its own.
    filesystem::TavvelConfig judge(dir_ / "judge");
    ASSERT_TRUE(judge.ensure_app_data());
    // Starts from the configuration just saved, so the settings this test does not touch are the
    // same in both files and a byte comparison is meaningful.
    auto wanted = *config_->load_user_config();
    wanted.tavvels_ui.quick_actions.items = {"summarize", "quick-renamed"};
    wanted.tavvels_ui.file_context_menu.items = {"quick-renamed"};
    wanted.tavvels_ui.shortcuts = {{"quick-renamed", "Ctrl+Q"}, {"summarize", "Ctrl+S"}};
    ASSERT_TRUE(judge.save_user_config(wanted));

    {
        log::Capture logs;
        Json edited = as_json(*registry_->get("quick"));
        edited["name"] = "Quick Renamed";
        EXPECT_EQ(ok("update_tavvel", {{"id", "quick"}, {"tavvel", edited}})["id"],
                  "quick-renamed");
        // Comparing bytes catches any unexpected change in the file, not just wrong values in the
        // three lists.
        EXPECT_EQ(read_file(config_->config_path()), read_file(judge.config_path()));
        EXPECT_TRUE(logs.contains(
            "[tavvels] renamed quick -> quick-renamed, but it is still referenced via "
            "{{chain}} in: caller"))
            << ::testing::PrintToString(logs.lines());
        // The template is the user's text: left as it was.
        EXPECT_EQ(registry_->get("caller")->template_, "{{chain \"quick\"}}");
    }

    // A rename nothing refers to leaves the file's bytes and time.
    const std::string bytes = read_file(config_->config_path());
    // The time is compared along with the bytes because rewriting identical content would leave
    // the bytes equal.
    const auto time = fs::last_write_time(config_->config_path());
    {
        log::Capture logs;
        Json edited = as_json(*registry_->get("quiet"));
        edited["name"] = "Quiet Renamed";
        EXPECT_EQ(ok("update_tavvel", {{"id", "quiet"}, {"tavvel", edited}})["id"],
                  "quiet-renamed");
        EXPECT_FALSE(logs.contains("still referenced")) << ::testing::PrintToString(logs.lines());
    }
    EXPECT_EQ(read_file(config_->config_path()), bytes);
    EXPECT_EQ(fs::last_write_time(config_->config_path()), time);
}

// Both commands change the same settings file: the rename replaces an id in quick_actions while
// the other call saves selection_toolbar. If either wrote back a copy read before the other's
// save, that other change would be lost.
TEST_F(TavvelCommands, ARenameRacingAPlacementSaveKeepsBoth) {
    // Thread timing differs from run to run, so one round could pass by luck; many rounds give the
    // two saves more chances to overlap.
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Renamed records stay in the registry, so the round number keeps ids unique: "racer-0"
        // becomes "racer-0-renamed", then "racer-1" follows.
        const std::string old_id = "racer-" + std::to_string(round);
        ASSERT_TRUE(registry_->create(record(old_id, "Racer " + std::to_string(round))));
        // Resets both lists each round, so a value left by the previous round cannot pass for this
        // round's result.
        ASSERT_TRUE(config_->update_user_config([&](filesystem::UserConfig& user) -> Status {
            user.tavvels_ui.quick_actions.items = {old_id};
            user.tavvels_ui.selection_toolbar.items = {};
            return tavvel_lib::ok();
        }));
        Json edited = as_json(*registry_->get(old_id));
        edited["name"] = "Racer " + std::to_string(round) + " Renamed";
        const std::string new_id = old_id + "-renamed";
        // Read before the threads start, so the placement call carries the toolbar's current
        // settings with only the items replaced.
        Json placement = Json(config_->load_user_config()->tavvels_ui.selection_toolbar);
        placement["items"] = {"summarize"};

        // Each thread arrives and then waits for the other, so the two commands begin as close
        // together as possible.
        std::latch start(2);
        // Each thread writes its own variable and the test reads them after the joins, so they
        // need no lock.
        shell::Response renamed, placed;
        std::thread a([&] {
            start.arrive_and_wait();
            renamed = call("update_tavvel", {{"id", old_id}, {"tavvel", edited}});
        });
        std::thread b([&] {
            start.arrive_and_wait();
            placed = call("update_tavvels_ui_placement",
                          {{"placement", "selection_toolbar"}, {"settings", placement}});
        });
        // Both joins come before any assertion: a fatal failure returns from the test, and
        // destroying a thread that has not been joined terminates the program.
        a.join();
        b.join();
        ASSERT_TRUE(renamed.ok) << renamed.value;
        ASSERT_TRUE(placed.ok) << placed.value;
        const auto user = config_->load_user_config();
        ASSERT_TRUE(user);
        EXPECT_EQ(user->tavvels_ui.quick_actions.items, std::vector<std::string>{new_id});
        EXPECT_EQ(user->tavvels_ui.selection_toolbar.items, std::vector<std::string>{"summarize"});
    }
}

TEST(ParseProvider, TrimsAndLowerCasesFully) {
    using providers::ProviderType;
    // An error quotes the text after trimming and lower-casing, not as it was given. The row with
    // a capital E acute, bytes C3 89, expects the small letter, C3 A9, so the lower-casing has to
    // reach beyond ASCII.
    const struct {
        std::string text;
        std::optional<ProviderType> kind;
        std::string error;
    } cases[] = {
        {"local", ProviderType::Local, ""},
        {" Cloud ", ProviderType::Cloud, ""},
        {"\tLOCAL\n", ProviderType::Local, ""},
        {"remote", std::nullopt, "Unknown provider 'remote' (expected 'local' or 'cloud')"},
        {" \xc3\x89TAT ", std::nullopt,
         "Unknown provider '\xc3\xa9tat' (expected 'local' or 'cloud')"},
        {"", std::nullopt, "Unknown provider '' (expected 'local' or 'cloud')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = commands::parse_provider(c.text);
        // Fatal, so the lines below read a provider only when there is one and an error only when
        // parsing failed.
        ASSERT_EQ(r.has_value(), c.kind.has_value());
        if (c.kind)
            EXPECT_EQ(*r, *c.kind);
        else
            EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
