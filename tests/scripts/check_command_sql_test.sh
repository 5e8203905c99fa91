#!/usr/bin/env bash
# The command SQL check against copies of src/commands with one line planted each: the clean
# copy passes; a query, a write, a schema change, a statement built around a column list, one
# after slashes inside a string, a statement run or prepared on a connection and a call of
# SQLite's C interface fail and name the line; the same words in a comment, capitals in an
# error message and a member whose name only starts like a query pass.
set -uo pipefail
repo="$1"
check=check-command-sql
planted=legal.cpp
# shellcheck source=commands_copy.sh
source "$(dirname "${BASH_SOURCE[0]}")/commands_copy.sh"

fresh_copy
expect "the tree as it is" 0 "no command holds SQL"

cases=(
  'a query|    const char* sql = "SELECT document_version FROM acceptances WHERE id = ?1";'
  'a write|        "INSERT INTO acceptances (document_id) VALUES (?1)",'
  'a write that replaces|        "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",'
  'an update|    "UPDATE embedding_models SET is_default = 0"'
  'a removal|    std::string sql = "DELETE FROM chunks WHERE document_id = ?1";'
  'a schema change|    "CREATE TABLE notes (id INTEGER PRIMARY KEY)"'
  'a statement around a column list|    auto sql = "SELECT " + Chunk::columns() + " FROM chunks";'
  'a pragma|    "PRAGMA foreign_keys = ON"'
  'a statement after slashes inside a string|    log("see https://x.test", "DELETE FROM chunks");'
)
for c in "${cases[@]}"; do
  plant "${c#*|}"
  expect "${c%%|*}" 1 "src/commands/legal.cpp:"
done

plant '        return conn.query_optional<std::string>(sql, id);'
expect "a query run on a connection" 1 "runs SQL on a connection"
plant '    TRY(conn.execute(statement, id));'
expect "a statement run on a connection" 1 "runs SQL on a connection"
plant '    auto stmt = TRY(c->prepare(text));'
expect "a statement prepared through a pointer" 1 "runs SQL on a connection"
plant '    sqlite3_exec(handle, text, nullptr, nullptr, nullptr);'
expect "SQLite called directly" 1 "src/commands/legal.cpp:"

plant '    // The store runs "SELECT ... FROM acceptances"; conn.execute( is its business.'
expect "a comment line" 0 "no command holds SQL"
plant ' * the store runs "SELECT value FROM settings" under its lock'
expect "a line of a block comment" 0 "no command holds SQL"
plant '    return fail("Select a document first.");  // not "DELETE FROM" here'
expect "a comment after the code" 0 "no command holds SQL"
plant '    return fail("Pick the UPDATE channel, then delete from the list the old ones.");'
expect "capitals in a message" 0 "no command holds SQL"
plant '    m.query_prefix = model.query_prefix;'
expect "a member named like a query" 0 "no command holds SQL"

exit $failed
