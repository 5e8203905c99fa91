/*
 * Gathers system facts in two layers. os_release, cpu_model and mem_total_bytes load a system file
 * through read_text, then hand the text to a parser that does no file access itself and so can be
 * run on any string. A file that cannot be read or a value that does not parse becomes an empty
 * optional, while machine_arch falls back to a fixed word.
 */
#include "lib/platform.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"

namespace tavvel_lib::platform {
namespace {

std::string_view trim(std::string_view s) { return text::trim_space(s); }

std::optional<std::string> non_blank(std::string_view s) {
    auto t = trim(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// One os-release value: double quotes allow the backslash escapes \" \\ \$ \`, single
// quotes take everything literally, an unquoted value ends at a blank.
std::optional<std::string> unquote(std::string_view v) {
    std::string out;
    std::size_t i = 0;
    // Adjacent pieces are joined as in a shell: a"b c"'d' gives ab cd.
    while (i < v.size()) {
        char c = v[i];
        if (c == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                // A backslash before any other character stays in the value, so "a\nb" keeps both
                // the backslash and the n.
                if (v[i] == '\\' && i + 1 < v.size() && std::strchr("\"\\$`", v[i + 1])) ++i;
                out += v[i++];
            }
            if (i >= v.size()) return std::nullopt;  // unterminated
            ++i;
        } else if (c == '\'') {
            auto end = v.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            out.append(v.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '\\' && i + 1 < v.size()) {
            out += v[i + 1];
            i += 2;
        } else if (c == ' ' || c == '\t') {
            // Whatever follows the blank is dropped: an unquoted a b gives a.
            break;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::optional<std::string> read_text(const char* path) {
    auto text = util::read_regular_file(path, util::kMaxAppFileBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

bool write_probe(const std::filesystem::path& folder) {
    const auto probe = folder / (".tavvel-write-probe-" + std::to_string(::getpid()));
    // O_EXCL and O_NOFOLLOW make sure the probe never opens an existing file or follows a link.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST;
    ::close(fd);
    // Creating the file already proved the folder writable, so a failed removal is only logged.
    if (::unlink(probe.c_str()) != 0)
        log::warn("[install-location] could not remove write probe {}: {}", probe.string(),
                  std::strerror(errno));
    return true;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The bound is inclusive, so an unterminated last line sets start to size + 1 to end the loop.
    // For "A=1\n" a second pass at 4 sees an empty line and then stops.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = trim(text.substr(start, end == std::string_view::npos ? end : end - start));
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        auto key = line.substr(0, eq);
        bool valid_key = true;
        for (char c : key)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) valid_key = false;
        if (!valid_key) continue;
        // A repeated key takes its last well-formed value; a line with an unterminated quote
        // leaves an earlier value in place.
        if (auto value = unquote(line.substr(eq + 1))) out[std::string(key)] = std::move(*value);
    }
    return out;
}

std::optional<std::string> cpu_model_from_cpuinfo(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The first matching line decides, even when its value is blank. Only the first colon
        // splits, so later colons stay in the model text.
        if (trim(line.substr(0, colon)) == "model name") return non_blank(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::optional<uint64_t> mem_total_from_meminfo(std::string_view text) {
    constexpr std::string_view kKey = "MemTotal:";
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        auto line = text.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (line.substr(0, kKey.size()) != kKey) continue;
        auto rest = trim(line.substr(kKey.size()));
        uint64_t kib = 0;
        std::size_t i = 0;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            // Leaves room for one more digit: at or below this limit, kib * 10 + 9 still fits in
            // 64 bits.
            if (kib > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
            kib = kib * 10 + static_cast<uint64_t>(rest[i] - '0');
        }
        // At least one digit and exactly the unit kB are required, so "16384 kB" gives 16384 *
        // 1024 = 16777216 bytes, and a bare number gives none.
        if (i == 0 || trim(rest.substr(i)) != "kB") return std::nullopt;
        if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

uint32_t round_gib(uint64_t bytes) {
    // A total of 16300000 kB is about 15.54 GiB and is shown as 16.
    const double gib = std::round(static_cast<double>(bytes) / 1073741824.0);
    // The clamp must come before the cast, since converting a double outside the uint32_t range is
    // undefined.
    if (gib >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(gib);
}

OsRelease os_release() {
    auto text = read_text("/etc/os-release");
    // The second file is tried only when the first cannot be read, not when it lacks a variable.
    if (!text) text = read_text("/usr/lib/os-release");
    OsRelease out;
    if (!text) return out;
    auto vars = parse_os_release(*text);
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = vars.find(key);
        // A blank value counts as absent, so a blank VERSION falls through to VERSION_ID below.
        return it == vars.end() ? std::nullopt : non_blank(it->second);
    };
    out.name = get("NAME");
    out.version = get("VERSION");
    if (!out.version) out.version = get("VERSION_ID");
    return out;
}

std::string machine_arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

std::optional<std::string> cpu_model() {
    auto text = read_text("/proc/cpuinfo");
    return text ? cpu_model_from_cpuinfo(*text) : std::nullopt;
}

std::optional<uint64_t> mem_total_bytes() {
    auto text = read_text("/proc/meminfo");
    return text ? mem_total_from_meminfo(*text) : std::nullopt;
}

}  // namespace tavvel_lib::platform
