#pragma once
// How much of the document went into the prompt; part of the chat reply.

#include <cstdint>

#include "util/json.hpp"

namespace tavvel_lib::services::prompt_pipeline {

struct ContentTruncation {
    uint64_t injected_words = 0;
    uint64_t total_words = 0;

    Json to_json() const {
        Json out = Json::object();
        out["injected_words"] = injected_words;
        out["total_words"] = total_words;
        return out;
    }
    bool operator==(const ContentTruncation&) const = default;
};

}  // namespace tavvel_lib::services::prompt_pipeline
