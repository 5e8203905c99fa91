// execute_tavvel_sql through the headless bridge on a real migrated database with a seeded
// index: the adversarial corpus (every refusal and limit with its exact message, the file
// unchanged after each), valid queries against the sqlite3 shell's own answer, parameters,
// the result shapes, the shared connection staying free during a long query, and the
// resident memory of a runaway DISTINCT.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "commands/tavvel_sql.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/embedding_server.hpp"
#include "filesystem/config.hpp"
#include "lib/command_table.hpp"
#include "providers/llama_server_engine.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

// POSIX leaves it to the program to declare this variable. posix_spawn gets it below, so the child
// runs with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using tavvels::registry::TavvelRegistry;
using tavvels::types::EngineType;
using tavvels::types::OutputType;
using tavvels::types::Tavvel;

// Many expected answers below rest on these rows. The recursion gives chunks 1 to 30, the odd ones
// to d1 and the even ones to d2, 15 each; chunk 3 is "chunk 3", belongs to d1 and has token_count
// 30. Tag t2 has a NULL colour, so a null column can be compared, and the settings row sits in a
// table that queries may not read.
constexpr const char* kSeed = R"sql(
INSERT INTO document_index (id, file_path, file_name, file_hash, file_modified_at, title,
                            word_count, created_at, updated_at)
VALUES ('d1', '/docs/a.md', 'a.md', 'ha', '2024-01-01T00:00:00Z', 'Alpha doc', 120,
        '2024-01-01', '2024-01-01'),
       ('d2', '/docs/b.md', 'b.md', 'hb', '2024-01-02T00:00:00Z', 'Beta doc', 80,
        '2024-01-02', '2024-01-02');
INSERT INTO tags (id, name, color, created_at)
VALUES ('t1', 'alpha', 'red', '2024-01-01'), ('t2', 'beta', NULL, '2024-01-01');
INSERT INTO chunks (id, document_id, chunk_index, content, content_hash, token_count,
                    created_at)
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
SELECT i, CASE WHEN i % 2 = 1 THEN 'd1' ELSE 'd2' END, i, 'chunk ' || i, 'h' || i, i * 10,
       '2024-01-01'
FROM n;
INSERT INTO settings (key, value, updated_at) VALUES ('private_key', 'kept', '2024-01-01');
)sql";

// The recursion has no end condition, and max() yields no row before its input ends. The row cap
// therefore never comes into play and the time limit has to stop the query.
constexpr const char* kRunaway =
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT max(n) FROM r";
constexpr const char* kTooSlow = "The query ran longer than 5 seconds and was stopped.";

// Parsing a minimal YAML text gives the fields not set here the parser's defaults. The SQL
// statement travels in `template_`, the field that holds the prompt text in other tavvels.
Tavvel sql_tavvel(const std::string& id, const std::string& statement,
                  OutputType type = OutputType::Json, EngineType engine = EngineType::Sql) {
    auto t = tavvels::types::tavvel_from_yaml("id: x\nname: x\ntemplate: T\n");
    EXPECT_TRUE(t);
    t->id = id;
    t->name = "SQL " + id;
    t->template_ = statement;
    t->engine = engine;
    t->output.type = type;
    return *t;
}

// Lets a corpus line hold a statement of several lines. Only a backslash followed by n changes:
// `a\nb`, four characters in the file, becomes a, a newline and b, while `\t` or a backslash at
// the end stays as written.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            // Steps over the n; the loop's own increment steps over the backslash.
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `line` is the number in the corpus file, counted from 1, so that a failing case can be found
// there.
struct CorpusCase {
    int line = 0;
    std::string statement;
    std::string kind;  // "error" or "rows"
    std::string expected;
};

// A corpus line is statement, kind and expected answer, split at its first two tabs. The statement
// can therefore hold no tab, but the answer can. If the file cannot be opened, the result is
// empty, and the minimum size asked for by the corpus test reports it.
std::vector<CorpusCase> load_corpus() {
    std::ifstream in(std::string(TAVVEL_SOURCE_DIR) +
                     "/tests/commands/fixtures/tavvel_sql_corpus.tsv");
    std::vector<CorpusCase> out;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines and # lines are skipped, so the number matches the file.
        ++n;
        if (line.empty() || line[0] == '#') continue;
        const auto a = line.find('\t');
        // With no tab at all, `a` is npos and `a + 1` wraps to 0; this search then finds nothing
        // either, so testing `b` covers both kinds of malformed line.
        const auto b = line.find('\t', a + 1);
        EXPECT_NE(b, std::string::npos) << "line " << n;
        // EXPECT only records the failure, so the malformed line still has to be skipped before
        // the cuts below use `b`.
        if (b == std::string::npos) continue;
        out.push_back(
            {n, unescape(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

// Equal as JSON, with every number compared by its value (3 and 3.0 are the same).
bool same_json(const Json& a, const Json& b) {
    // Comes before the type check, because an integer and a floating-point number have different
    // JSON types.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        // Arrays are compared position by position, so the order of the rows counts.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of `a` in `b` is enough: `b` has no room for an extra
        // one.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key) || !same_json(value, b[key])) return false;
        }
        return true;
    }
    return a == b;
}

// The config, registry and database are built here and then handed to the app as shared pointers,
// so a test can prepare and inspect the very objects that it gave the app.
class TavvelSqlCommands : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use these
    // members without checking them again.
    void SetUp() override {
        log::set_quiet(true);
        // Comes before the registry and the database, since both work from this config.
        ASSERT_TRUE(config_->ensure_app_data());
        auto r = TavvelRegistry::with_playbook_availability(*config_, true);
        ASSERT_TRUE(r) << r.error().message();
        registry_ = *r;
        auto db = database::Database::open(config_->db_path());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        // The seed creates no tables, so it relies on open() having left the schema in place.
        auto seeded = db_->with_conn(
            [](const database::Connection& conn) { return conn.execute_batch(kSeed); });
        ASSERT_TRUE(seeded) << seeded.error().message();
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<TavvelRegistry>(registry_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
        app_->app().manage<database::Database>(db_);
    }

    // Callers must go on with the id returned here, since it is read from the created record and
    // not from the argument. After a failure the wanted id is given back so that the test can run
    // on and report.
    std::string add(const Tavvel& t) {
        auto created = registry_->create(t);
        EXPECT_TRUE(created) << created.error().message();
        return created ? created->id : t.id;
    }
    // The default context is an empty object and not a missing argument, because the command
    // refuses a call without `context`.
    shell::Response run(const std::string& id, const Json& context = Json::object()) {
        return app_->invoke("execute_tavvel_sql", Json{{"id", id}, {"context", context}});
    }
    // Creates a json tavvel for the statement and runs it.
    shell::Response run_statement(const std::string& statement,
                                  const Json& context = Json::object()) {
        // The counter gives each statement an id of its own within the test: q1, q2 and so on.
        return run(add(sql_tavvel("q" + std::to_string(++count_), statement)), context);
    }
    // The shell's .dump writes the schema and the rows out as SQL text, so two equal strings mean
    // that the content of the database did not change.
    std::string dump() { return tavvel_test::db::sqlite_cli(config_->db_path(), {".dump"}); }

    // Declared first for two reasons: `config_` is initialized from it, and members are destroyed
    // in reverse order, so the app and the database are released before the directory goes.
    tavvel_test::TempDir dir_{"tavvel-sql-commands"};
    std::shared_ptr<filesystem::TavvelConfig> config_ =
        std::make_shared<filesystem::TavvelConfig>(dir_ / "data");
    std::shared_ptr<TavvelRegistry> registry_;
    std::shared_ptr<database::Database> db_;
    std::unique_ptr<shell::HeadlessApp> app_;
    int count_ = 0;
};

TEST_F(TavvelSqlCommands, IsASynchronousExecutionCommand) {
    const auto* entry = tavvel_test::program_table().find("execute_tavvel_sql");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Execution);
    EXPECT_EQ(entry->mode, CommandMode::Sync);
}

TEST_F(TavvelSqlCommands, TheCorpusGivesItsExactAnswersAndLeavesTheFileAsItWas) {
    const auto corpus = load_corpus();
    // Without this, a missing or shortened corpus would let the loop run over little or nothing
    // and the test still pass.
    ASSERT_GE(corpus.size(), 30u);
    // Each round writes a different value, so a write that was lost would leave the previous
    // number and fail the comparison.
    int setting = 0;
    for (const auto& c : corpus) {
        SCOPED_TRACE("corpus line " + std::to_string(c.line) + ": " + c.statement);
        // Taken anew in each round, because the set_setting call at the end of the previous one
        // changed the file. The tavvel is created between the two dumps, so the comparison also
        // relies on the registry storing nothing in this database.
        const std::string before = dump();
        const auto r = run_statement(c.statement);
        if (c.kind == "error") {
            EXPECT_FALSE(r.ok) << r.value;
            EXPECT_EQ(r.value, Json(c.expected));
        } else {
            // Any kind other than the two known ones, such as a typing error in the corpus, ends
            // the test here.
            ASSERT_EQ(c.kind, "rows");
            ASSERT_TRUE(r.ok) << r.value;
            // Compared as text and so stricter than same_json(): 3 and 3.0 differ here.
            EXPECT_EQ(r.value.dump(), R"({"data":)" + c.expected + R"(,"type":"json"})");
        }
        EXPECT_EQ(dump(), before);
        // The shared connection is free and writable right after.
        const auto s = app_->invoke(
            "set_setting", Json{{"key", "after_case"}, {"value", std::to_string(++setting)}});
        EXPECT_TRUE(s.ok) << s.value;
        // A failed read and an absent key both become nullopt, which never equals the string, so
        // either one fails the check.
        EXPECT_EQ(db_->get_setting_opt("after_case").value_or(std::nullopt),
                  std::to_string(setting));
    }
}

// The expected rows come from a separate program reading the same file, so no answer is written by
// hand. Between them the queries cover aggregates, common table expressions, a comma join, a name
// qualified with `main`, a NULL column and grouping.
TEST_F(TavvelSqlCommands, ValidQueriesGiveTheRowsTheSqliteShellGives) {
    const char* queries[] = {
        "SELECT count(*) AS n, sum(token_count) AS total, avg(token_count) AS mean, "
        "min(content) AS first FROM chunks",
        "WITH recent AS (SELECT id, content, token_count FROM chunks ORDER BY id DESC LIMIT 4) "
        "SELECT * FROM recent ORDER BY id",
        "SELECT t.name, d.title, d.word_count FROM tags t, document_index AS d "
        "ORDER BY t.name, d.title",
        "SELECT id, chunk_index, document_id FROM main.chunks ORDER BY id LIMIT 5",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
        "SELECT i, i * 0.5 AS half, i / 3 AS third FROM n",
        "SELECT id, color FROM tags ORDER BY id",
        "SELECT document_id, count(*) AS chunks, group_concat(id) AS ids FROM chunks "
        "GROUP BY document_id ORDER BY document_id",
    };
    for (const char* q : queries) {
        const auto r = run_statement(q);
        ASSERT_TRUE(r.ok) << q << ": " << r.value;
        const Json expected = tavvel_test::db::sqlite_cli_json(config_->db_path(), q);
        // Two empty answers would compare as equal and prove nothing.
        ASSERT_FALSE(expected.empty()) << q;
        // Compared by value, since the two programs may write a number such as the mean or `i *
        // 0.5` differently.
        EXPECT_TRUE(same_json(r.value["data"], expected))
            << q << "\n ours: " << r.value["data"] << "\n shell: " << expected;
    }
}

TEST_F(TavvelSqlCommands, ParametersBindFromTheContextOnly) {
    // The values reach the parameters by different ways: `content` gives :content, the id inside
    // `document` gives :document_id, and `variables` gives :limit.
    const Json doc = {{"content", "chunk 3"},
                      {"document", {{"id", "d2"}, {"title", "Beta doc"}}},
                      {"variables", {{"limit", 2}}}};
    // A colon inside a string, a comment or a quoted name is no parameter, which the first four
    // cases show. A variable wins over the context value of the same name. Errors are collected,
    // so two bad parameters give one message with both. In the count case the inner query takes
    // two ids of d2 because :limit is 2, so n is 2.
    const struct {
        const char* statement;
        Json context;
        const char* answer;  // the answer's JSON, or the error text
        bool ok;
    } cases[] = {
        {"SELECT '10:30' AS t, content FROM chunks WHERE content = :content", doc,
         R"({"data":[{"content":"chunk 3","t":"10:30"}],"type":"json"})", true},
        {"SELECT id FROM chunks -- :content\nWHERE id = 1", doc,
         R"({"data":[{"id":1}],"type":"json"})", true},
        {"SELECT id /* :x */ FROM chunks WHERE id = 1", doc, R"({"data":[{"id":1}],"type":"json"})",
         true},
        {"SELECT id AS \":content\" FROM chunks WHERE id = 1", doc,
         R"({"data":[{":content":1}],"type":"json"})", true},
        {"SELECT count(*) AS n FROM chunks WHERE document_id = :document_id "
         "AND id IN (SELECT id FROM chunks WHERE document_id = :document_id LIMIT :limit)",
         doc, R"({"data":[{"n":2}],"type":"json"})", true},
        {"SELECT :content AS c FROM tags LIMIT 1",
         {{"content", "ignored"}, {"variables", {{"content", "from the variable"}}}},
         R"({"data":[{"c":"from the variable"}],"type":"json"})",
         true},
        {"SELECT id FROM chunks WHERE id = :chunk_id", doc,
         "Parameter errors: [\"chunk_id: Missing required parameter: chunk_id is no longer "
         "supported in text-first mode. Use document_id instead.\"]",
         false},
        {"SELECT id FROM chunks WHERE content = :content OR content = :żółw", Json::object(),
         "Parameter errors: [\"content: Missing required parameter: content\", "
         "\"żółw: Unknown parameter: żółw\"]",
         false},
        // The value is bound, never spliced: a quote in it is only text.
        {"SELECT count(*) AS n FROM chunks WHERE content = :content",
         {{"content", "x' OR '1'='1"}},
         R"({"data":[{"n":0}],"type":"json"})",
         true},
    };
    for (const auto& c : cases) {
        const auto r = run_statement(c.statement, c.context);
        EXPECT_EQ(r.ok, c.ok) << c.statement << ": " << r.value;
        if (c.ok) {
            EXPECT_EQ(r.value.dump(), c.answer) << c.statement;
        } else {
            // An error arrives as a JSON string, so the expected text is wrapped before the
            // comparison.
            EXPECT_EQ(r.value, Json(c.answer)) << c.statement;
        }
    }
}

// Text numbers the rows and joins the columns with " | ", so "1. 1 | chunk 1" is row number 1,
// then id 1, then the content; no rows give an empty string. List keeps the first column alone and
// turns it into strings. The other three types tried here fall back to the json shape.
TEST_F(TavvelSqlCommands, TheOutputTypeShapesTheRows) {
    // The text shape follows this column order, while the JSON objects print their keys sorted,
    // with content before id.
    const char* pairs = "SELECT id, content FROM chunks WHERE id <= 2 ORDER BY id";
    const struct {
        const char* statement;
        OutputType type;
        const char* answer;
    } cases[] = {
        {pairs, OutputType::Text, R"({"content":"1. 1 | chunk 1\n2. 2 | chunk 2","type":"text"})"},
        {"SELECT id FROM chunks WHERE id > 100", OutputType::Text,
         R"({"content":"","type":"text"})"},
        {"SELECT token_count, content FROM chunks WHERE id <= 2 ORDER BY id", OutputType::List,
         R"({"items":["10","20"],"type":"list"})"},
        {"SELECT name FROM tags ORDER BY name", OutputType::List,
         R"({"items":["alpha","beta"],"type":"list"})"},
        {pairs, OutputType::TrafficLight,
         R"({"data":[{"content":"chunk 1","id":1},{"content":"chunk 2","id":2}],"type":"json"})"},
        {pairs, OutputType::Annotations,
         R"({"data":[{"content":"chunk 1","id":1},{"content":"chunk 2","id":2}],"type":"json"})"},
        {pairs, OutputType::PlaybookVerdicts,
         R"({"data":[{"content":"chunk 1","id":1},{"content":"chunk 2","id":2}],"type":"json"})"},
    };
    for (const auto& c : cases) {
        const auto r = run(add(sql_tavvel("s" + std::to_string(++count_), c.statement, c.type)));
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value.dump(), c.answer) << c.statement;
    }
}

TEST_F(TavvelSqlCommands, RefusesUnknownAndNonSqlTavvelsAndBadArguments) {
    // The statement is valid SQL, so the refusal can come from the engine type alone.
    const std::string llm =
        add(sql_tavvel("model-run", "SELECT 1", OutputType::Text, EngineType::Llm));
    auto r = run(llm);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("Tavvel '" + llm + "' is not SQL engine type"));
    r = run("no-such-tavvel");
    EXPECT_FALSE(r.ok);
    // The expected text is taken from the registry itself: the command must pass its error on
    // unchanged, whatever the wording is.
    EXPECT_EQ(r.value, Json(registry_->get("no-such-tavvel").error().message()));
    // Arguments in their order: id, then context.
    r = app_->invoke("execute_tavvel_sql", Json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find("id"), std::string::npos) << r.value;
    // This tavvel would be refused for its engine, yet the answer names the context, so the
    // arguments are read before the tavvel is judged.
    r = app_->invoke("execute_tavvel_sql", Json{{"id", llm}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find("context"), std::string::npos) << r.value;
}

// The query runs on a connection of its own: while it runs, the shared connection serves
// reads and writes at once. A run that held the handle's lock would let at most the calls
// already under way finish before it ended.
TEST_F(TavvelSqlCommands, ALongQueryLeavesTheSharedConnectionFree) {
    // Created before the thread starts, so that the thread does nothing but run the query.
    const std::string id = add(sql_tavvel("long", kRunaway));
    // Holds the loop back until the thread is running. It is released just before the call, so the
    // first rounds may still come ahead of the query itself.
    std::latch started(1);
    std::atomic<bool> done{false};
    // Written by the runner and read only after join(), so it needs no lock.
    shell::Response long_run;
    std::thread runner([&] {
        started.count_down();
        long_run = run(id);
        done = true;
    });
    started.wait();
    int answered_meanwhile = 0;
    int failures = 0;
    // Ends by itself, because the time limit stops the query and the runner then sets `done`.
    for (int i = 0; !done.load(); ++i) {
        const auto s =
            app_->invoke("set_setting", Json{{"key", "during"}, {"value", std::to_string(i)}});
        const auto c = app_->invoke("get_document_cost", Json{{"documentId", "d1"}});
        if (!s.ok || !c.ok) ++failures;
        // `done` is read again after both calls, so a round counts only if its read and its write
        // were answered while the run was still under way.
        if (!done.load()) ++answered_meanwhile;
    }
    runner.join();
    EXPECT_FALSE(long_run.ok);
    EXPECT_EQ(long_run.value, Json(kTooSlow));
    EXPECT_EQ(failures, 0);
    // Calls that had to wait for the query would be answered only at its end and leave this count
    // near zero. Ten rounds in about five seconds is a low bar for calls that do not wait.
    EXPECT_GE(answered_meanwhile, 10);
}

TEST_F(TavvelSqlCommands, TheRowCapHoldsExactlyForACommonTableExpression) {
    // The recursion adds a row while n is below the number put in for {}, so the count of rows
    // equals that number: with 3 it gives 1, 2 and 3.
    const std::string below =
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < {}) "
        "SELECT n FROM r";
    // The two sides of the limit: 10000 rows still pass, and one more turns the whole answer into
    // an error instead of a shortened list.
    const struct {
        int rows;
        bool ok;
    } cases[] = {{10000, true}, {10001, false}};
    for (const auto& c : cases) {
        std::string statement = below;
        statement.replace(statement.find("{}"), 2, std::to_string(c.rows));
        const auto r = run_statement(statement);
        // The answer can hold ten thousand rows, so the failure message shows just its first 200
        // characters.
        ASSERT_EQ(r.ok, c.ok) << c.rows << ": " << r.value.dump().substr(0, 200);
        if (c.ok) {
            ASSERT_EQ(r.value["data"].size(), 10000u);
            // The last row being 10000 shows that the end of the result arrived too. The extra
            // parentheses keep the macro from splitting its argument at the comma within the
            // braces.
            EXPECT_EQ(r.value["data"].back(), (Json{{"n", 10000}}));
        } else {
            EXPECT_EQ(r.value, Json("The query returned more than 10000 rows. Add a LIMIT or "
                                    "narrow the query."));
        }
    }
}

TEST_F(TavvelSqlCommands, ARunawayQueryStopsAtTheTimeLimit) {
    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the measured span.
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_statement(kRunaway);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.value, Json(kTooSlow));
    // One second above the limit of five, which has to cover creating the tavvel and noticing that
    // the time is up.
    EXPECT_LT(took, std::chrono::seconds(6));
}

// Runs one query that succeeds and one that is refused, because neither path may wake the engine.
TEST_F(TavvelSqlCommands, NoRunStartsTheChatEngine) {
    namespace ls = engine::llama_server;
    // The fixture registers no chat engine, so this test adds one. The fake server, the fixed
    // memory figures and a watchdog tick of an hour keep the outcome independent of a real model,
    // of the machine's memory and of background ticks.
    ls::ChatEngineOptions chat;
    chat.program = tavvel_test::bin_path("fake-llama-server");
    chat.watchdog_tick = std::chrono::hours(1);
    chat.memory =
        std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48));
    auto handle = std::make_shared<ls::ChatEngineHandle>(app_->app(), chat);
    app_->app().manage<ls::ChatEngineHandle>(handle);
    // The events are compared as a difference, so those sent while the handle was set up do not
    // count. The later count is taken after the status call, which therefore must not send one
    // either.
    const auto events_before = app_->events().named("local-engine:status").size();
    EXPECT_TRUE(run_statement("SELECT name FROM tags").ok);
    EXPECT_FALSE(run_statement("SELECT * FROM settings").ok);
    const auto status = app_->invoke("local_engine_status");
    EXPECT_EQ(app_->events().named("local-engine:status").size(), events_before);
    // Comes before the fatal check, which would leave the test without shutting down. The status
    // was already taken above, so "stopped" is not the effect of this call.
    handle->shutdown();
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["health"], "stopped");
}

// ---- memory of a runaway DISTINCT, measured in a child process -------------------------

struct ChildRun {
    // Stays -1 when the child could not be started, and is set to -1 when it did not exit by
    // itself, for example after a signal.
    int exit_code = -1;
    // Linux reports ru_maxrss in KiB, so the value is stored without conversion.
    long peak_kib = 0;
    std::string err;
};

// Runs tavvel-invoke and takes its peak resident set from the kernel's accounting.
ChildRun invoke_in_child(const fs::path& data_dir, const std::string& command, const Json& args,
                         const fs::path& err_file) {
    const std::string program = tavvel_test::bin_path("tavvel-invoke");
    // Owns the texts that the pointers in `argv` refer to, so it must stay alive and unchanged
    // until the spawn call returns.
    std::vector<std::string> argv_s = {program, "--data-dir", data_dir.string(), command,
                                       args.dump()};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // These actions are carried out in the child before the program starts, so the test's own
    // output streams stay as they are. Standard error goes to a file because a pipe would have to
    // be drained while wait4 blocks.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    ChildRun out;
    // posix_spawn returns the error number itself and does not search PATH, so `program` has to be
    // a path.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // Without a child there is nothing to wait for; `pid` would still be 0, which tells wait4 to
    // take any child of the process group.
    if (rc != 0) return out;
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this child alone. getrusage for children would give the largest
    // peak among those already waited for, so the idle and the runaway run could not be told
    // apart.
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.peak_kib = usage.ru_maxrss;
    out.err = tavvel_test::read_file(err_file);
    return out;
}

// Under AddressSanitizer freed blocks wait in its quarantine, so the peak says nothing of the
// product's own memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test of the feature sits in an #if of its own, because a preprocessor without __has_feature
// could not parse the call, not even behind a `defined` in the same condition.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Each query runs in a process of its own, because a peak never falls again within one process.
TEST(TavvelSqlMemory, ARunawayDistinctStaysWithinItsMemoryBound) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "Peak memory is not the product's under AddressSanitizer.";
    // 100 MiB, applied to the difference between the two runs and not to the whole process, so
    // what the program needs just to start does not count.
    constexpr long kBoundKiB = 100 * 1024;
    tavvel_test::TempDir dir("tavvel-sql-memory");
    const fs::path data = dir / "home";
    // The second query makes an endless run of different 80-character strings for DISTINCT to
    // remember. Kept in memory, a million of them would already take 80 MB for the characters
    // alone. count(*) returns no row before the end, so the row cap cannot stop it. The first
    // query needs only the table to exist, which is why nothing is seeded.
    const struct {
        const char* id;
        const char* statement;
    } tavvels[] = {
        {"idle", "SELECT count(*) AS n FROM tags"},
        {"distinct",
         "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
         "SELECT count(*) AS n FROM (SELECT DISTINCT printf('%080d', n) FROM r)"},
    };
    for (const auto& t : tavvels) {
        // The tavvels are created by separate runs of the program on the same data folder, where
        // the measured runs find them by id.
        const auto created = tavvel_test::run_process(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", data.string(), "create_tavvel",
             Json{{"tavvel", tavvels::types::tavvel_to_json(sql_tavvel(t.id, t.statement))}}
                 .dump()});
        ASSERT_EQ(created.exit_code, 0) << created.err;
    }
    const auto idle =
        invoke_in_child(data, "execute_tavvel_sql",
                        Json{{"id", "idle"}, {"context", Json::object()}}, dir / "idle.err");
    // A failed baseline would make the comparison below meaningless, so the test ends here.
    ASSERT_EQ(idle.exit_code, 0) << idle.err;
    const auto runaway = invoke_in_child(data, "execute_tavvel_sql",
                                         Json{{"id", "distinct"}, {"context", Json::object()}},
                                         dir / "distinct.err");
    EXPECT_EQ(runaway.exit_code, 1);
    // The child's standard error must hold the message and a newline, with no further output. It
    // also shows that the time limit ended the query and not a lack of memory.
    EXPECT_EQ(runaway.err, std::string(kTooSlow) + "\n");
    // A peak of 0 would mean that the kernel's figure is missing, and the difference below would
    // then say nothing.
    EXPECT_GT(idle.peak_kib, 0);
    EXPECT_LT(runaway.peak_kib - idle.peak_kib, kBoundKiB)
        << "idle " << idle.peak_kib << " KiB, runaway " << runaway.peak_kib << " KiB";
}

}  // namespace
