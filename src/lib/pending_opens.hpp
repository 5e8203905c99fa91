#pragma once
// The process-wide queue of local paths waiting to be opened by the front end: fed by files
// opened through the system and by second launches, emptied by drain_pending_open_files.

#include <filesystem>
#include <vector>

namespace tavvel_lib {

// Appends one path; duplicates are kept, the order is the order of arrival.
void push_path(std::filesystem::path path);

// The managed handle that stands for the queue.
class PendingOpens {
  public:
    // Every queued path, in queue order; the queue is left empty.
    std::vector<std::filesystem::path> drain();
};

}  // namespace tavvel_lib
