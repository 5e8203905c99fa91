#pragma once
// `execute_tavvel_sql`: runs a tavvel whose engine is SQL as a read-only query over the
// semantic index and shapes its rows by the tavvel's output type. The template is the
// statement as stored, never expanded: context values reach it only as bound parameters.

#include "lib/command_table.hpp"
#include "tavvels/sql_executor.hpp"
#include "tavvels/types.hpp"
#include "util/json.hpp"

namespace tavvel_lib::commands {

// {"content", "type":"text"} for text, {"items", "type":"list"} for list and
// {"data", "type":"json"} with one object a row for every other output type.
Json shape_sql_result(tavvels::types::OutputType type,
                      const tavvels::sql_executor::SqlResult& result);

void register_tavvel_sql_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
