#pragma once
// Writing to a descriptor in full: the one loop over write(2) that every writer of a file,
// a pipe or a staged download goes through.

#include <string_view>

namespace tavvel_lib::util {

// Writes every byte to `fd`, again after an interruption or a short write; gives 0, or the
// errno of the failure (EIO where the system wrote nothing without saying why). The
// descriptor stays open. A closed pipe gives EPIPE where SIGPIPE is ignored.
int write_all(int fd, std::string_view bytes);

}  // namespace tavvel_lib::util
