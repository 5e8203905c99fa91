#pragma once
// The header of a GGUF file still on the hub, read through range requests of a growing
// prefix (2 MiB first, then at least 2 MiB more, never more than 32 MiB) so that a file of
// many gigabytes is classified without being downloaded. Every request starts at byte 0 and
// keeps at most the bytes it asked for, whether the server honours Range or not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/gguf_meta.hpp"
#include "engine/hub_client.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::gguf_meta {

inline constexpr uint64_t kRemoteFirstPrefix = 2 * 1024 * 1024;
inline constexpr uint64_t kRemoteMaxPrefix = 32 * 1024 * 1024;

// At most `length` bytes from the start of the file at `url`.
Result<std::string> fetch_prefix(const net::Client& client, const std::string& url,
                                 const std::optional<std::string>& token, uint64_t length);

// The metadata of `file` in `repo` at `revision`, all three checked first.
Result<GgufMetadata> fetch_metadata(const hf_search::HubSettings& hub, std::string_view repo,
                                    std::string_view revision, std::string_view file,
                                    const std::optional<std::string>& token);

}  // namespace tavvel_lib::engine::gguf_meta
