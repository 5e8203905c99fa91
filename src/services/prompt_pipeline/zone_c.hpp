#pragma once
// One old chat turn as it stands in zone C: its placeholder, with a line per attached image.

#include <string>

#include "providers/records.hpp"

namespace tavvel_lib::services::prompt_pipeline {

// mask_message of the turn, then "\n[attached image: " + label + "]" per attachment.
std::string build_zone_c(const providers::ChatMessage& turn);

}  // namespace tavvel_lib::services::prompt_pipeline
