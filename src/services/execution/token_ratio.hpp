#pragma once
// The token ratio of the local model: how many tokens the local server counts in a sample of
// the text, against the 4-bytes-per-token estimate, in permille and never below 1000.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "services/execution/sizing.hpp"

namespace tavvel_lib::shell {
class App;
}
namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::services::execution {

// What a failed measurement counts with.
inline constexpr uint32_t kFallbackRatio = 1700;
// The longest sample sent to the server.
inline constexpr std::size_t kMaxRatioSampleBytes = 65536;
// The longest a tokenize call may take.
inline constexpr std::chrono::milliseconds kTokenizeTimeout{20'000};
// The server's count is weighed by this, in permille, before it is compared with the estimate.
inline constexpr uint64_t kTokenWeight = 1050;

// The text when it fits kMaxRatioSampleBytes, else its head cut at the last character
// boundary at or before that byte.
std::string_view ratio_sample(std::string_view text);
// ceil(tokens x 1050 / ceil(sample bytes / 4)), at least 1000 and at most the u32 maximum;
// 1000 for an empty sample.
uint32_t ratio_from_count(uint64_t tokens, std::size_t sample_bytes);

// Measures the ratio on the local server, loading a chat model first when none is. The
// cloud and a blank sample give 1000 without touching the engine; any failure 1700, with a
// warning naming it. `timeout` bounds the tokenize call.
uint32_t local_token_ratio(const shell::App& app, const database::Database& db,
                           ProviderType provider, std::string_view sample,
                           std::chrono::milliseconds timeout = kTokenizeTimeout);

}  // namespace tavvel_lib::services::execution
