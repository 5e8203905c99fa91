#pragma once
// What the map run of a batch gives back: one outcome per section that was started, in run
// order, and whether the run stopped early on its cancellation flag.

#include <cstdint>
#include <string>
#include <vector>

namespace tavvel_lib::services::execution {

struct ChunkOutcome {
    // The model's answer exactly as received, or the failure text when `failed`.
    std::string text;
    bool failed = false;
    std::vector<std::string> heading_path;
    uint32_t index = 0;  // 0-based
    uint32_t total = 0;

    static ChunkOutcome success(std::string raw, std::vector<std::string> path, uint32_t index,
                                uint32_t total) {
        return {std::move(raw), false, std::move(path), index, total};
    }
    static ChunkOutcome failure(std::string error, std::vector<std::string> path, uint32_t index,
                                uint32_t total) {
        return {std::move(error), true, std::move(path), index, total};
    }
    friend bool operator==(const ChunkOutcome&, const ChunkOutcome&) = default;
};

struct BatchOutcome {
    std::vector<ChunkOutcome> outcomes;
    bool cancelled = false;
};

}  // namespace tavvel_lib::services::execution
