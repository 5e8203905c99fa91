#pragma once
// The sixteen helpers of tavvel text, registered in their fixed order. None holds state.

#include "tavvels/template/template_engine.hpp"

namespace tavvel_lib::tavvels::template_helpers {

// upper, lower, capitalize, truncate, default, json, word_count, char_count, date_format,
// chain, eq, ne, gt, lt, gte, lte.
void register_tavvel_helpers(template_engine::TemplateEngine& engine);

}  // namespace tavvel_lib::tavvels::template_helpers
