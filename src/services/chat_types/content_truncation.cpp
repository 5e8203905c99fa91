/*
 * Turns the two word counts of a shortened prompt into a JSON object.
 */
#include "services/chat_types/content_truncation.hpp"

namespace tavvel_lib::services::prompt_pipeline {

Json ContentTruncation::to_json() const {
    Json out = Json::object();
    out["injected_words"] = injected_words;
    out["total_words"] = total_words;
    return out;
}

}  // namespace tavvel_lib::services::prompt_pipeline
