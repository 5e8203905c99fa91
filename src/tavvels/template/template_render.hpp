#pragma once
// Rendering of a parsed program against JSON data (inside the engine only).

#include <string>

#include "tavvels/template/template_engine.hpp"
#include "tavvels/template/template_syntax.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::template_engine {

Result<std::string> render_program(const TemplateEngine& engine, const syntax::Program& program,
                                   const Json& data, RenderOptions options);

// Truthiness of a block condition: false, null, "", 0 and [] are false; {} is true.
bool truthy(const Json& value);

// How a value is written as text: a string as itself, a number in its JSON form, true or
// false, null as nothing, an array as its elements joined by commas, an object as compact
// JSON.
void append_text(std::string& out, const Json& value);

}  // namespace tavvel_lib::tavvels::template_engine
