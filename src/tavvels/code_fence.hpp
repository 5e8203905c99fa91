#pragma once
// Models like to wrap an answer in a Markdown code fence even when told not to. Every command
// that puts a model's text into a document or a template takes the fence off here.

#include <string>
#include <string_view>

namespace tavvel_lib::tavvels {

// The text trimmed of Unicode white space; when it then opens with three backticks, the fence
// line (with its language name) is dropped, a closing fence at the end too, and the rest is
// trimmed again. It may come out empty. Never fails.
std::string strip_code_fence(std::string_view text);

}  // namespace tavvel_lib::tavvels
