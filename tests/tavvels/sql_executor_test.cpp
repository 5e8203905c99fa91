// The SQL tavvel runner's own pieces: the text checks, the parameter rewrite with its
// bindings and error list, the authorizer's answers and the three result shapes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tavvels/sql_executor.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::tavvels::sql_executor;
using tavvels::types::DocumentContext;
using tavvels::types::ExecutionContext;

// Tests the pieces of the SQL runner by calling them directly, without opening a database: the
// check of the statement's text, the rewrite of :name parameters into numbered ones, the
// authorizer's verdicts and the conversion of results. Most tests walk a table of cases and
// compare whole messages, so the wording is fixed here too. validation_message turns an accepted
// statement into an empty string, which lets one table hold accepted and refused statements alike.
std::string validation_message(const std::string& sql) {
    auto r = SqlExecutor::validate(sql);
    return r ? std::string() : r.error().message();
}

// Leading white space is skipped and case does not matter for the opening word. The keyword check
// reads the whole text, literals and comments included, so LIKE '%update%' and the function
// replace() are refused. In updated_at the word goes on after update, so it passes.
TEST(SqlValidate, RefusesWhatIsNoQueryOrNamesAForbiddenKeywordOrTable) {
    // Names defined by WITH count as the statement's own tables, also with a column list,
    // RECURSIVE or MATERIALIZED. Their bodies are still checked, so c reading settings is refused,
    // and defining c does not permit d. Later entries of a comma list, joins, a main. prefix and
    // the three quoting styles must not hide a table's name either.
    const struct {
        const char* sql;
        const char* message;  // empty: accepted
    } cases[] = {
        {"   SELECT 1", ""},
        {"\n\tWITH x AS (SELECT 1) SELECT * FROM x", ""},
        {"selectx", ""},  // a plain prefix test
        {"PRAGMA table_info(chunks)", "Only SELECT queries are allowed"},
        {"explain select 1", "Only SELECT queries are allowed"},
        {"", "Only SELECT queries are allowed"},
        {"select * from chunks where content like '%update%'", "Forbidden SQL keyword: update"},
        {"select replace(content, 'a', 'b') from chunks", "Forbidden SQL keyword: replace"},
        {"SELECT 1; DROP TABLE chunks", "Forbidden SQL keyword: drop"},
        {"select * from chunks -- then DELETE", "Forbidden SQL keyword: delete"},
        {"select 1 from chunks /* attach */", "Forbidden SQL keyword: attach"},
        {"select updated_at from chunks", ""},  // a word boundary, not a substring
        {"SELECT * FROM sqlite_master", "Access to table 'sqlite_master' is not allowed"},
        {"select name from SQLITE_SCHEMA", "Access to table 'sqlite_schema' is not allowed"},
        {"select * from sqlite_temp_master", "Access to table 'sqlite_temp_master' is not allowed"},
        {"with recent as (select * from chunks order by id desc limit 5) select * from recent", ""},
        {"WITH a AS (SELECT 1), b(x) AS (SELECT 2) SELECT * FROM a, b", ""},
        {"with recursive n(i) as (select 1 union all select i + 1 from n where i < 3) "
         "select i from n",
         ""},
        {"WITH c AS MATERIALIZED (SELECT * FROM chunks) SELECT count(*) FROM c", ""},
        {"with a as not materialized (select 1), b(x) as materialized (select 2) "
         "select * from a, b",
         ""},
        {"with c as materialized (select * from settings) select * from c",
         "Access to table 'settings' is not allowed"},
        {"with c as materialized (select 1) select * from d", "Access to table 'd' is not allowed"},
        {"select * from tags t, document_index as d where t.id = d.id", ""},
        {"select * from tags t, settings s", "Access to table 'settings' is not allowed"},
        {"select * from tags, main.settings", "Access to table 'settings' is not allowed"},
        {"select * from tags t, [settings]", "Access to table 'settings' is not allowed"},
        {"select * from main.chunks", ""},
        {"select * from main . chunks", ""},
        {"select * from chunks c join settings s on 1",
         "Access to table 'settings' is not allowed"},
        {"select * from chunks c left join \"settings\" s on 1",
         "Access to table 'settings' is not allowed"},
        {"select * from `settings`", "Access to table 'settings' is not allowed"},
        {"select * from [settings]", "Access to table 'settings' is not allowed"},
        {"select * from chunks where 1 order by id", ""},
        {"select * from pragma_table_info('settings')",
         "Access to table 'pragma_table_info' is not allowed"},
        // Lower-cased over all of Unicode, and \w takes every letter.
        {"SELECT * FROM ÄPFEL", "Access to table 'äpfel' is not allowed"},
        {"SELECT * FROM Chunks", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_message(c.sql), c.message) << c.sql;
}

// Sets the content only. No document is attached, so :document_id has nothing to bind to in the
// cases using it.
ExecutionContext context_with(const std::string& content) {
    ExecutionContext context;
    context.content = content;
    return context;
}

// Puts the type in front of the value, so that the integer 5 and the text 5 do not compare equal.
std::string param_text(const SqlParam& p) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "null";
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "bool:true" : "bool:false";
            else if constexpr (std::is_same_v<T, int64_t>)
                return "int:" + std::to_string(v);
            else if constexpr (std::is_same_v<T, double>)
                return "float:" + Json(v).dump();
            else if constexpr (std::is_same_v<T, std::string>)
                return "text:" + v;
            else
                return "blob";
        },
        p.value);
}

TEST(SqlRewrite, BindsNamesOutsideLiteralsIdentifiersAndComments) {
    // With no variables of these names, content and selection_text both bind the context's
    // content, and document_id binds the document's id.
    ExecutionContext doc = context_with("body");
    doc.document = DocumentContext{};
    doc.document->id = "doc-1";
    ExecutionContext shadowed = context_with("the document");
    // A variable named content takes precedence over the context's own content.
    shadowed.variables["content"] = "the variable";
    ExecutionContext typed;
    // The number under u is 2^64 - 1, above the int64_t limit of 2^63 - 1, so it is bound as the
    // double 1.8446744073709552e+19 and loses exactness. Arrays and objects are bound as their
    // compact JSON text.
    typed.variables = {{"n", nullptr},
                       {"b", true},
                       {"i", -5},
                       {"u", Json(uint64_t{18446744073709551615u})},
                       {"f", 1.5},
                       {"s", "x"},
                       {"a", Json::array({1, "two"})},
                       {"o", Json{{"k", 1}}}};
    // Each use of a name gets its own number, even a repeated one: :document_id twice becomes ?1,
    // ?2 with the value bound twice, so the place in params matches the number. A doubled quote
    // does not end a literal or an identifier: in 'it''s :x' the name is still inside. A --
    // comment ends at the newline, after which :content is bound again. A name inside a comment
    // needs no value, even with an empty context.
    const struct {
        const char* sql;
        ExecutionContext context;
        const char* rewritten;
        std::vector<std::string> params;
    } cases[] = {
        {"select :content", doc, "select ?1", {"text:body"}},
        {"select :selection_text", doc, "select ?1", {"text:body"}},
        {"select '10:30', :content", doc, "select '10:30', ?1", {"text:body"}},
        {"select 'it''s :x' -- :content\n, :content",
         doc,
         "select 'it''s :x' -- :content\n, ?1",
         {"text:body"}},
        {"select /* :x */ 1", doc, "select /* :x */ 1", {}},
        {"select \":content\", [:a], `:b` from chunks",
         doc,
         "select \":content\", [:a], `:b` from chunks",
         {}},
        {"select \"a\"\":x\" from chunks", doc, "select \"a\"\":x\" from chunks", {}},
        {"select :document_id, :document_id", doc, "select ?1, ?2", {"text:doc-1", "text:doc-1"}},
        {"select :content", shadowed, "select ?1", {"text:the variable"}},
        {"select :n, :b, :i, :u, :f, :s, :a, :o",
         typed,
         "select ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8",
         {"null", "bool:true", "int:-5", "float:1.8446744073709552e+19", "float:1.5", "text:x",
          "text:[1,\"two\"]", "text:{\"k\":1}"}},
        {"select 1 -- :content", ExecutionContext{}, "select 1 -- :content", {}},
    };
    for (const auto& c : cases) {
        auto r = rewrite_parameters(c.sql, c.context);
        ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
        EXPECT_EQ(r->sql, c.rewritten) << c.sql;
        std::vector<std::string> params;
        for (const auto& p : r->params) params.push_back(param_text(p));
        EXPECT_EQ(params, c.params) << c.sql;
    }
}

TEST(SqlRewrite, ListsEveryNameThatCannotBeBound) {
    // Names are collected to the end, not just up to the first fault, and listed in the order of
    // the statement. content, document_id and embedding are known names, so without a value they
    // are missing, not unknown. Names take letters outside ASCII and may be digits alone: the
    // unquoted 10:30 yields the name 30, while '10:30' in quotes is left alone.
    const struct {
        const char* sql;
        ExecutionContext context;
        const char* message;
    } cases[] = {
        {"select :content, :żółw", ExecutionContext{},
         R"(Parameter errors: ["content: Missing required parameter: content", )"
         R"("żółw: Unknown parameter: żółw"])"},
        {"select :chunk_id", context_with("x"),
         R"(Parameter errors: ["chunk_id: Missing required parameter: chunk_id is no longer )"
         R"(supported in text-first mode. Use document_id instead."])"},
        {"select :block_id", context_with("x"),
         R"(Parameter errors: ["block_id: Missing required parameter: block_id is no longer )"
         R"(supported in text-first mode. Use document_id instead."])"},
        {"select :document_id", context_with("x"),
         R"(Parameter errors: ["document_id: Missing required parameter: document_id"])"},
        {"select :embedding", context_with("x"),
         R"(Parameter errors: ["embedding: Missing required parameter: embedding"])"},
        {"select '10:30' || 10:30", context_with("x"),
         R"(Parameter errors: ["30: Unknown parameter: 30"])"},
    };
    for (const auto& c : cases) {
        auto r = rewrite_parameters(c.sql, c.context);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().message(), c.message) << c.sql;
    }
}

TEST(SqlErrors, TheDebugListQuotesAndEscapesEachEntry) {
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"a\"b", "c\\d", "e\nf\tg\rh", std::string("\x01\x1f", 2), "ü"}),
              R"(["a\"b", "c\\d", "e\nf\tg\rh", "\u{1}\u{1f}", "ü"])");
}

TEST(SqlErrors, EveryCaseHasItsMessage) {
    // The limits of 5 seconds, 10000 rows and 16 MB are spelled out here, so a limit changed in a
    // message must be changed in these rows too.
    const struct {
        SqlError error;
        const char* message;
    } cases[] = {
        {SqlError::not_a_query(), "Only SELECT queries are allowed"},
        {SqlError::forbidden_keyword("drop"), "Forbidden SQL keyword: drop"},
        {SqlError::forbidden_table("settings"), "Access to table 'settings' is not allowed"},
        {SqlError::missing_parameter("content"), "Missing required parameter: content"},
        {SqlError::unknown_parameter("x"), "Unknown parameter: x"},
        {SqlError::parameter_errors({"a", "b"}), R"(Parameter errors: ["a", "b"])"},
        {SqlError::database("no such table: x"), "Database error: no such table: x"},
        {SqlError::too_slow(), "The query ran longer than 5 seconds and was stopped."},
        {SqlError::too_many_rows(),
         "The query returned more than 10000 rows. Add a LIMIT or narrow the query."},
        {SqlError::too_much_data(),
         "The query returned more than 16 MB of data. Select fewer or shorter columns."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(SqlAuthorize, AllowsOnlyReadsOfTheIndexTablesSelectsAndFunctions) {
    // One slot goes through all the rows, so their order matters: settings is the first table
    // refused, and another table refused above it would change what denied.table() gives.
    DeniedSlot denied;
    const SchemaNames schema({"chunks", "tags", "document_index", "settings", "documents",
                              "sqlite_stat1", "json_each", "fts5"});
    // SQLite passes table and column as the two arguments of a read, but for a function the first
    // is null and the second is its name. Null or empty table names are refused, and so is an
    // unknown action code like 9999, so the default answer is to deny.
    const struct {
        int action;
        const char* arg1;
        const char* arg2;
        Verdict verdict;
    } cases[] = {
        {SQLITE_READ, "chunks", "content", Verdict::Allow},
        {SQLITE_READ, "TAGS", "name", Verdict::Allow},
        {SQLITE_READ, "Document_Index", "", Verdict::Allow},
        {SQLITE_READ, "settings", "value", Verdict::Deny},
        {SQLITE_READ, "documents", "id", Verdict::Deny},
        // A name that is no table is the statement's own common table expression.
        {SQLITE_READ, "r", "", Verdict::Allow},
        {SQLITE_READ, "recent", "n", Verdict::Allow},
        // A table's name, whatever the statement calls its own by it, and every name the
        // engine keeps for itself or for a table-valued module.
        {SQLITE_READ, "Settings", "", Verdict::Deny},
        {SQLITE_READ, "sqlite_master", "", Verdict::Deny},
        {SQLITE_READ, "SQLITE_TEMP_SCHEMA", "", Verdict::Deny},
        {SQLITE_READ, "sqlite_stat4", "", Verdict::Deny},
        {SQLITE_READ, "pragma_table_info", "", Verdict::Deny},
        {SQLITE_READ, "Pragma_Module_List", "name", Verdict::Deny},
        {SQLITE_READ, "json_each", "value", Verdict::Deny},
        {SQLITE_READ, "", "", Verdict::Deny},
        {SQLITE_READ, nullptr, nullptr, Verdict::Deny},
        {SQLITE_SELECT, nullptr, nullptr, Verdict::Allow},
        {SQLITE_RECURSIVE, nullptr, nullptr, Verdict::Allow},
        {SQLITE_FUNCTION, nullptr, "lower", Verdict::Allow},
        {SQLITE_FUNCTION, nullptr, "LOAD_EXTENSION", Verdict::Deny},
        {SQLITE_INSERT, "chunks", nullptr, Verdict::Deny},
        {SQLITE_UPDATE, "chunks", "content", Verdict::Deny},
        {SQLITE_DELETE, "chunks", nullptr, Verdict::Deny},
        {SQLITE_PRAGMA, "query_only", "OFF", Verdict::Deny},
        {SQLITE_ATTACH, "x.db", nullptr, Verdict::Deny},
        {SQLITE_DETACH, "x", nullptr, Verdict::Deny},
        {SQLITE_TRANSACTION, "BEGIN", nullptr, Verdict::Deny},
        {SQLITE_SAVEPOINT, "BEGIN", "s", Verdict::Deny},
        {SQLITE_ANALYZE, "chunks", nullptr, Verdict::Deny},
        {SQLITE_REINDEX, "i", nullptr, Verdict::Deny},
        {SQLITE_CREATE_VTABLE, "v", "fts5", Verdict::Deny},
        {SQLITE_DROP_VTABLE, "v", "fts5", Verdict::Deny},
        {SQLITE_CREATE_TEMP_TABLE, "t", nullptr, Verdict::Deny},
        {9999, nullptr, nullptr, Verdict::Deny},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authorize(c.action, c.arg1, c.arg2, schema, denied), c.verdict)
            << c.action << " " << (c.arg1 ? c.arg1 : "") << " " << (c.arg2 ? c.arg2 : "");
    }
    // Only the first refused table is kept.
    EXPECT_EQ(denied.table(), "settings");
    // Without the schema's names every other name is refused.
    DeniedSlot unknown;
    // With an empty list r cannot be told from a real table, so it is refused; tags needs no list,
    // as it is allowed by name.
    EXPECT_EQ(authorize(SQLITE_READ, "r", "", SchemaNames(), unknown), Verdict::Deny);
    EXPECT_EQ(authorize(SQLITE_READ, "tags", "", SchemaNames(), unknown), Verdict::Allow);
    EXPECT_EQ(unknown.table(), "r");
}

TEST(SqlResultShapes, TextLinesAndTheFirstColumnAsStrings) {
    // No rows give empty text and an empty list, not a placeholder line or entry.
    SqlResult none;
    EXPECT_EQ(none.to_text(), "");
    EXPECT_TRUE(none.first_column_as_list().empty());

    SqlResult r;
    r.columns = {"n", "label"};
    // Strings are shown as they are, so the quotes around q belong to the value; other values
    // appear as their JSON, null included.
    r.rows = {{7, "a"}, {2.5, nullptr}, {"\"q\"", Json::array({1})}, {nullptr, true}};
    // Rows are numbered from one, and no newline follows the last row.
    EXPECT_EQ(r.to_text(), "1. 7 | a\n2. 2.5 | null\n3. \"q\" | [1]\n4. null | true");
    // A null in the first column becomes the text null, so the list keeps one entry for each row.
    EXPECT_EQ(r.first_column_as_list(), (std::vector<std::string>{"7", "2.5", "\"q\"", "null"}));
}

TEST(SqlResultShapes, RowObjectsKeepRepeatedNamesWithSortedKeys) {
    SqlResult r;
    // The second id would become id_2, but a later column already has that name, so it takes id_3
    // and the third takes id_4. Suffixes must therefore be chosen with all the column names known,
    // or two values would claim the key id_2.
    r.columns = {"id", "b", "id", "id_2", "id"};
    r.rows = {{1, 2, 3, 4, 5}};
    EXPECT_EQ(r.rows_as_objects().dump(), R"([{"b":2,"id":1,"id_2":4,"id_3":3,"id_4":5}])");
    SqlResult empty;
    empty.columns = {"x"};
    EXPECT_EQ(empty.rows_as_objects().dump(), "[]");
}

}  // namespace
