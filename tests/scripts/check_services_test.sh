#!/usr/bin/env bash
# The services check against copies of src/commands with one lookup planted each: the clean
# copy passes; a keyed lookup, a lookup of a service the record holds, an answer built from
# the application's state and a registration from a command fail and name the line; a test
# seam and a lookup inside a comment pass.
set -uo pipefail
repo="$1"
check=check-services
planted=settings.cpp
# shellcheck source=commands_copy.sh
source "$(dirname "${BASH_SOURCE[0]}")/commands_copy.sh"

fresh_copy
expect "the tree as it is" 0 "every command takes its services"

plant '    auto db = TRY(state<database::Database>(inv, "db"));'
expect "a keyed lookup" 1 "src/commands/settings.cpp:"
plant '    auto db = inv.app().try_state<database::Database>();'
expect "an optional lookup of a service the record holds" 1 "never from the managed state"
plant '    auto bar = TRY(app.state<shell::MenuBar>());'
expect "a lookup that answers on a miss" 1 "look a service up"
plant '    (void)inv.app().state_or_new<Runs>();'
expect "state made on first use" 1 "look a service up"
plant '    shared.manage<RootIndexingRuns>(runs);'
expect "a registration from a command" 1 "look a service up"
plant '    const auto hooks = inv.app().try_state<ImportHooks>();'
expect "a test seam" 0 "every command takes its services"
plant '    auto chat = app.try_state<engine::llama_server::ChatEngineHandle>();'
expect "the chat engine looked up" 1 "src/commands/settings.cpp:"
plant '    // not state<Database>(inv, "db") but the record'
expect "a comment" 0 "every command takes its services"

exit $failed
