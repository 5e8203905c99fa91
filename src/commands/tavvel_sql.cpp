/*
 * Runs the statement of one stored tavvel against the database file and turns its rows into JSON.
 * The handler looks the tavvel up by id, refuses one with another engine, and hands the stored
 * template and the context to the executor. An executor error is mapped to an error kind, and a
 * result is shaped by the tavvel's output type.
 */
#include "commands/tavvel_sql.hpp"

#include <filesystem>
#include <string>

#include "commands/args.hpp"
#include "database/database.hpp"
#include "tavvels/registry.hpp"

namespace tavvel_lib::commands {
namespace {

using tavvels::registry::TavvelRegistry;
using tavvels::sql_executor::SqlExecutor;
using tavvels::types::EngineType;
using tavvels::types::OutputType;

// The executor's refusal as an error of the kind any caller reads; its words unchanged.
Error sql_error(const tavvels::sql_executor::SqlError& e) {
    using Kind = tavvels::sql_executor::SqlError::Kind;
    // Both size limits share one kind, so only the message tells too many rows from too much data.
    // Other refusals carry no kind chosen here.
    switch (e.kind()) {
        case Kind::TooSlow:
            return Error(ErrorKind::TimedOut, e.message());
        case Kind::TooManyRows:
        case Kind::TooMuchData:
            return Error(ErrorKind::TooLarge, e.message());
        default:
            return Error(e.message());
    }
}

// A context that cannot be converted is reported against the argument's name, with the kind of the
// conversion error put back on it.
Result<tavvels::types::ExecutionContext> sql_context_arg(const shell::Invocation& inv) {
    const auto value = TRY(arg<Json>(inv, "context"));
    auto context = tavvels::types::execution_context_from_json(value);
    if (!context)
        return fail(invalid_args(inv, "context", context.error().message())
                        .with_kind(context.error().kind()));
    return context;
}

// The file behind the shared handle; the query runs on a connection of its own to it.
Result<std::filesystem::path> database_file(const database::Database& db) {
    return db.with_conn([](const database::Connection& conn) -> Result<std::filesystem::path> {
        return conn.file_path();
    });
}

Result<Json> execute_tavvel_sql(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    const auto context = TRY(sql_context_arg(inv));
    auto db = svc.db.get();
    auto registry = svc.tavvels.get();
    auto tavvel = registry->get(id);
    if (!tavvel) return fail(tavvel.error());
    // Tested before the executor is called, so the template of another engine is not run as a
    // statement.
    if (tavvel->engine != EngineType::Sql)
        return fail("Tavvel '" + id + "' is not SQL engine type");
    const auto file = TRY(database_file(*db));
    auto result = SqlExecutor::execute(file, tavvel->template_, context);
    if (!result) return fail(sql_error(result.error()));
    return shape_sql_result(tavvel->output.type, *result);
}

}  // namespace

Json shape_sql_result(OutputType type, const tavvels::sql_executor::SqlResult& result) {
    Json out = Json::object();
    switch (type) {
        case OutputType::Text:
            out["content"] = result.to_text();
            out["type"] = "text";
            break;
        case OutputType::List:
            out["items"] = result.first_column_as_list();
            out["type"] = "list";
            break;
        // An output type added later lands here until it gets a case of its own.
        default:
            out["data"] = result.rows_as_objects();
            out["type"] = "json";
            break;
    }
    return out;
}

void register_tavvel_sql_commands(CommandTable& table) {
    table.add("execute_tavvel_sql", Subsystem::Execution, CommandMode::Sync, execute_tavvel_sql);
}

}  // namespace tavvel_lib::commands
