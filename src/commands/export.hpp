#pragma once
// `export_to_html`: a Markdown document as a standalone HTML page, given back as text;
// `export_to_pdf`: the same document as the bytes of a PDF file.

#include "lib/command_table.hpp"

namespace tavvel_lib::commands {

void register_export_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
