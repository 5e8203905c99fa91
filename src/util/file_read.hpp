#pragma once
// Reading files that come from outside: only a regular file is read, never more than a
// stated number of bytes. The file is opened without blocking and judged by what was
// opened, so a named pipe, a device or a folder under a file's name neither stalls nor
// floods the reader.

#include <sys/stat.h>
#include <cstddef>

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tavvel_lib::util {

// Longest document the program reads (Markdown, text and other files of a workspace).
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;  // 64 MiB
// Longest file of the program's own the program reads (settings, registries, window state).
inline constexpr std::size_t kMaxAppFileBytes = std::size_t{4} << 20;  // 4 MiB

// The whole file, links followed. Errors carry the system's text ("No such file or
// directory", "Is a directory"), "Not a regular file." or "Larger than the N MiB limit.".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a file already opened (it stays open): judged by fstat, read from where the
// descriptor stands.
Result<std::string> read_regular_fd(int fd, std::size_t max_bytes);
// The same when the caller has just judged the descriptor by fstat into `st`.
Result<std::string> read_regular_fd(int fd, const struct stat& st, std::size_t max_bytes);
// The same into `out`, whose memory is reused: a caller reading many files allocates once.
Status read_regular_fd_into(int fd, const struct stat& st, std::size_t max_bytes, std::string& out);

// The first `count` bytes of a file already opened and judged by fstat into `st`, read from
// where the descriptor stands.
Result<std::string> read_regular_fd_head(int fd, const struct stat& st, std::size_t count);

// The first `count` bytes of the file (all of it when shorter), with the same checks: a file
// longer than `max_bytes` is refused without reading.
Result<std::string> read_regular_file_head(const std::filesystem::path& path, std::size_t count,
                                           std::size_t max_bytes);

}  // namespace tavvel_lib::util
