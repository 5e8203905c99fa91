/*
 * Answers two synchronous commands with cost figures from the database, sent back as JSON; a bad
 * argument or a failed report ends the handler early through TRY, and its error is what the caller
 * gets.
 */
#include "commands/costs.hpp"

#include "commands/args.hpp"
#include "providers/cost_report.hpp"

namespace tavvel_lib::commands {

namespace {

Result<Json> get_cost_summary_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    // `days` may be left out; what a missing value means is decided by get_cost_summary, not here.
    auto days = TRY(opt_arg<uint32_t>(inv, "days"));
    return TRY(providers::cost_report::get_cost_summary(*db, days)).to_json();
}

Result<Json> get_document_cost_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto document_id = TRY(arg<std::string>(inv, "documentId"));
    return TRY(providers::cost_report::get_document_cost(*db, document_id)).to_json();
}

}  // namespace

void register_cost_commands(CommandTable& table) {
    table.add("get_cost_summary", Subsystem::Providers, CommandMode::Sync,
              get_cost_summary_command);
    table.add("get_document_cost", Subsystem::Providers, CommandMode::Sync,
              get_document_cost_command);
}

}  // namespace tavvel_lib::commands
