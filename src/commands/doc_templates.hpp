#pragma once
// The document template library: `doc_templates_list`, `doc_templates_get`,
// `doc_templates_save`, `doc_templates_create`, `doc_templates_duplicate`,
// `doc_templates_instantiate`, `doc_templates_delete`, `doc_templates_blank_playbook`.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_doc_template_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
