#pragma once
// The process-wide queue of deep-link texts waiting for the front end: filled at start-up and
// by links the system opens while the program runs, emptied by one drain.

#include <cstddef>
#include <string>
#include <vector>

namespace tavvel_lib::deeplink {

inline constexpr std::size_t kMaxQueuedLinks = 16;

// Appends a link; one already queued byte for byte, or one past the limit, is dropped.
void push_url(std::string text);
// Every queued link in the order pushed; the queue is left empty.
std::vector<std::string> drain_urls();

}  // namespace tavvel_lib::deeplink
