#pragma once
// Facts about the machine and the installation, read from the system each time they are
// asked for: the write probe, the operating system from os-release, the processor from
// /proc/cpuinfo, the memory from /proc/meminfo, the architecture from uname.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::platform {

// True when a new file can be made in `folder`: ".tavvel-write-probe-<pid>" is created
// (exclusively) and removed again. A probe file already there also proves it writable.
bool write_probe(const std::filesystem::path& folder);

// The variables of an os-release text (KEY=value lines, values optionally quoted with the
// shell's rules; comments and malformed lines skipped).
std::map<std::string, std::string> parse_os_release(std::string_view text);
// The first processor's "model name" in a /proc/cpuinfo text, trimmed; nullopt when there is
// none or it is blank.
std::optional<std::string> cpu_model_from_cpuinfo(std::string_view text);
// "MemTotal" of a /proc/meminfo text, in bytes.
std::optional<uint64_t> mem_total_from_meminfo(std::string_view text);
// Bytes to whole gibibytes, nearest, halves away from zero; saturates at the u32 maximum.
uint32_t round_gib(uint64_t bytes);

struct OsRelease {
    std::optional<std::string> name;     // NAME
    std::optional<std::string> version;  // VERSION, else VERSION_ID
};
// From /etc/os-release, else /usr/lib/os-release; blank values are none.
OsRelease os_release();
// uname's machine ("x86_64", "aarch64").
std::string machine_arch();
std::optional<std::string> cpu_model();
std::optional<uint64_t> mem_total_bytes();

}  // namespace tavvel_lib::platform
