#pragma once
// `generate_tavvel_template`: a model writes the template body of a tavvel from the editor's
// description, output type, output contract, variables and context tokens. The reply is
// unfenced and made to use the content token; nothing is saved here.

#include <string>
#include <string_view>

#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::tavvel_generation {

// One declared variable as the editor sends it.
struct GenVariableSpec {
    std::string name;
    std::string var_type;

    static Result<GenVariableSpec> from_json(const Json& value);
};

inline constexpr std::string_view kContentBlock = "Document:\n{{content}}\n\n";
inline constexpr std::string_view kLanguageAnchor = "Respond in the same language";

// Whether the template holds "{{content}}", with blanks inside the braces or a third brace.
bool has_content_token(std::string_view text);

// The template unchanged when it uses the content token; else the content block put on its
// own lines before the line holding the contract's first line (or the closing language line),
// or appended after an empty line. `output_contract` is taken as sent, untrimmed.
std::string ensure_content_token(std::string_view text, std::string_view output_contract);

}  // namespace tavvel_lib::commands::tavvel_generation

namespace tavvel_lib::commands {

void register_tavvel_generation_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
