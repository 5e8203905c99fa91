/*
 * Assembles the program's command table. One local table is passed by reference through the
 * register function of each command group, and each group adds its own names, subsystem, mode and
 * handler bodies. Once the groups are in, the answer bounds are set on the same table, which is
 * then returned by value. Nothing is kept here between calls, so a second call would build a
 * separate table.
 */
#include "commands/registry.hpp"

#include "commands/answer_bounds.hpp"
#include "commands/changelog.hpp"
#include "commands/chat_attachments.hpp"
#include "commands/chat_history.hpp"
#include "commands/convert.hpp"
#include "commands/costs.hpp"
#include "commands/curated_models.hpp"
#include "commands/database_maintenance.hpp"
#include "commands/deeplinks.hpp"
#include "commands/doc_templates.hpp"
#include "commands/document_details.hpp"
#include "commands/documents.hpp"
#include "commands/draft_snapshots.hpp"
#include "commands/embedding.hpp"
#include "commands/embedding_models.hpp"
#include "commands/engine_control.hpp"
#include "commands/export.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/file_first.hpp"
#include "commands/hub.hpp"
#include "commands/index_sync.hpp"
#include "commands/indexing.hpp"
#include "commands/indexing_documents.hpp"
#include "commands/indexing_switches.hpp"
#include "commands/indexing_worker.hpp"
#include "commands/inline_insert.hpp"
#include "commands/legal.hpp"
#include "commands/llm.hpp"
#include "commands/menu.hpp"
#include "commands/model_downloads.hpp"
#include "commands/model_storage.hpp"
#include "commands/open_files.hpp"
#include "commands/outline.hpp"
#include "commands/placeholder_series.hpp"
#include "commands/placeholders.hpp"
#include "commands/playbook.hpp"
#include "commands/prompts.hpp"
#include "commands/remediation.hpp"
#include "commands/search.hpp"
#include "commands/secrets.hpp"
#include "commands/session.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "commands/system_fonts.hpp"
#include "commands/tavvel_batches.hpp"
#include "commands/tavvel_generation.hpp"
#include "commands/tavvel_sql.hpp"
#include "commands/tavvels.hpp"
#include "commands/user_settings.hpp"
#include "commands/workspace_files.hpp"
#include "commands/workspace_roots.hpp"
#include "commands/workspace_search.hpp"

namespace tavvel_lib::commands {

// One line per command group, in subsystem order.
CommandTable build_table() {
    // Starts with no commands added by any group. A new group needs both its include above and a
    // call below; without the call its commands never reach this table, though its code still
    // compiles and links.
    CommandTable table;
    register_open_files_commands(table);
    register_deeplink_commands(table);
    // The session marker's three commands, all synchronous and filed under the Shell subsystem.
    register_session_commands(table);
    register_system_commands(table);
    register_legal_commands(table);
    register_changelog_commands(table);
    register_menu_commands(table);
    // Adds get_setting and set_setting only. The indexing and semantic search functions that live
    // beside them are plain functions and get no command from this call.
    register_settings_commands(table);
    register_user_settings_commands(table);
    register_system_font_commands(table);
    // Filed under Configuration like the two settings commands, but synchronous where those are
    // asynchronous.
    register_secret_commands(table);
    register_indexing_commands(table);
    register_indexing_worker_commands(table);
    register_embedding_commands(table);
    register_indexing_document_commands(table);
    register_indexing_switch_commands(table);
    // The two chunk searches run as asynchronous commands of the Index subsystem.
    register_search_commands(table);
    register_embedding_model_commands(table);
    register_workspace_search_commands(table);
    register_file_first_commands(table);
    register_index_sync_commands(table);
    register_curated_model_commands(table);
    register_engine_control_commands(table);
    register_hub_commands(table);
    register_model_download_commands(table);
    register_model_storage_commands(table);
    register_outline_commands(table);
    register_document_details_commands(table);
    register_draft_snapshot_commands(table);
    register_database_maintenance_commands(table);
    register_convert_commands(table);
    register_document_commands(table);
    register_file_dialog_commands(table);
    register_workspace_file_commands(table);
    register_cost_commands(table);
    register_workspace_root_commands(table);
    register_tavvel_commands(table);
    register_tavvel_sql_commands(table);
    register_tavvel_batch_commands(table);
    register_tavvel_generation_commands(table);
    // Nine synchronous commands, which all work on the one registry held by the services.
    register_prompt_commands(table);
    register_llm_commands(table);
    register_inline_insert_commands(table);
    register_chat_history_commands(table);
    register_chat_attachment_commands(table);
    register_playbook_commands(table);
    // A single asynchronous command, which calls a language model while it runs.
    register_remediation_commands(table);
    register_doc_template_commands(table);
    register_placeholder_commands(table);
    register_placeholder_series_commands(table);
    register_export_commands(table);
    // Keep this after the group calls: a group registered below it would not yet be in the table
    // when the bounds are set.
    set_answer_bounds(table);
    return table;
}

}  // namespace tavvel_lib::commands
