#pragma once
// How much of the document body went into a prompt that had to cut it.

#include <cstdint>

#include "util/json.hpp"

namespace tavvel_lib::services::prompt_pipeline {

struct ContentTruncation {
    uint64_t injected_words = 0;  // words of the document the prompt shows
    uint64_t total_words = 0;     // words of the whole document

    // {"injected_words":…,"total_words":…}, in that order.
    Json to_json() const;
    friend bool operator==(const ContentTruncation&, const ContentTruncation&) = default;
};

}  // namespace tavvel_lib::services::prompt_pipeline
