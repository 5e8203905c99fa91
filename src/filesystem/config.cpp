/*
 * Reads, caches and saves settings.yaml, and clears away temporary files of ended processes.
 * Reading sorts the file into missing, unreadable or text, and both the plain load and the save
 * act on that state. An edit holds the settings lock over load, change and save; the save takes
 * the same recursive lock again. Before writing, a save looks at the file on disk once more, so a
 * broken one is moved aside instead of overwritten. Copies of a handle share the lock and the
 * parse cache, while save numbers are shared by the whole process.
 */
#include "filesystem/config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "util/log.hpp"
#include "util/own_file_write.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem {
namespace fs = std::filesystem;

namespace {

// One per process; the value before the increment names the save's temporary file, so
// concurrent saves never share one.
std::atomic<uint64_t> g_save_seq{0};

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

namespace detail {

SettingsFile read_settings_file(const fs::path& path) {
    SettingsFile f;
    // read_failed separates a file whose bytes could not be had from one that was read but is not
    // UTF-8. In the second case the bytes are kept, so a save can pass them on when it moves the
    // file aside.
    auto unreadable = [&](std::string reason, bool read_failed) {
        f.state = SettingsFile::State::Unreadable;
        f.read_failed = read_failed;
        if (read_failed) f.bytes.clear();
        f.reason = std::move(reason);
        f.error = "Failed to read " + quote_path(path) + ": " + f.reason;
        return f;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOENT alone counts as missing. Any other error, such as a denied folder, must not look
        // like a first start, or defaults would hide settings that exist.
        if (errno == ENOENT) return f;
        return unreadable(os_error(errno), true);
    }
    auto bytes = read_whole_file(path, kMaxAppFileBytes);
    if (!bytes) return unreadable(bytes.error().message(), true);
    f.bytes = std::move(*bytes);
    if (!valid_utf8(f.bytes)) return unreadable("stream did not contain valid UTF-8", false);
    f.state = SettingsFile::State::Text;
    return f;
}

}  // namespace detail

TavvelConfig::TavvelConfig(fs::path app_data)
    : app_data_(std::move(app_data)),
      db_path_(app_data_ / "tavvel.db"),
      config_path_(app_data_ / "settings.yaml"),
      shared_(std::make_shared<Shared>()) {}

Status TavvelConfig::ensure_app_data() const {
    std::error_code ec;
    fs::create_directories(app_data_, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    // Reuses the error code overload, so a failed check gives false here and does not throw.
    if (!fs::is_directory(app_data_, ec)) {
        return fail(std::make_error_code(std::errc::not_a_directory).message());
    }
    log::info("Ensured app_data at {}", quote_path(app_data_));
    return ok();
}

Result<UserConfig> TavvelConfig::load_user_config() const {
    auto file = detail::read_settings_file(config_path_);
    switch (file.state) {
        case detail::SettingsFile::State::Missing:
            // The defaults are returned without being written to disk.
            return UserConfig{};
        case detail::SettingsFile::State::Unreadable:
            return fail(file.error);
        case detail::SettingsFile::State::Text:
            break;
    }
    return parse_remembered(file.bytes);
}

// Compares the full text, so a file changed by hand is parsed anew. The mutex is free during the
// parse: two threads may parse the same text, but text and result are stored together and always
// match. Failed parses are not remembered.
Result<UserConfig> TavvelConfig::parse_remembered(const std::string& text) const {
    {
        util::MutexLock lock(shared_->parsed_mutex);
        if (shared_->parsed && shared_->parsed_text == text) return *shared_->parsed;
    }
    auto parsed = parse_user_config(text);
    if (parsed) {
        util::MutexLock lock(shared_->parsed_mutex);
        shared_->parsed_text = text;
        shared_->parsed = *parsed;
    }
    return parsed;
}

// The caller owns the returned lock and holds it until the value is destroyed.
std::unique_lock<std::recursive_mutex> TavvelConfig::lock_settings() const {
    return std::unique_lock<std::recursive_mutex>(shared_->settings);
}

fs::path TavvelConfig::temp_path_for(uint64_t seq) const {
    fs::path p = config_path_;
    // replace_extension drops ".yaml" and adds the dot itself, hence the leading "yaml.": process
    // 4242 with sequence 0 gives settings.yaml.4242.0.tmp.
    p.replace_extension("yaml." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp");
    return p;
}

// Reads the counter without reserving the number; a save on another thread may take it first.
uint64_t TavvelConfig::next_save_sequence() { return g_save_seq.load(); }

namespace {

// A decimal number as a save writes it: digits only, no leading zero, at most `max`.
std::optional<uint64_t> plain_number(std::string_view text, uint64_t max) {
    // The largest 64-bit value has 20 digits, so longer text cannot fit.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. With max 25 and value 2, digit 5 passes
        // since (25 - 5) / 10 is 2, and digit 6 fails since (25 - 6) / 10 is 1.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The process id in the name of a save's temporary file "<settings>.PID.N.tmp", or nothing
// for any other name.
std::optional<pid_t> temp_file_pid(std::string_view name, std::string_view settings_name) {
    constexpr std::string_view kTail = ".tmp";
    // The length test comes first: it keeps the index and the substr calls below in range and
    // leaves at least one character between the dot and the tail.
    if (name.size() <= settings_name.size() + 1 + kTail.size() ||
        name.substr(0, settings_name.size()) != settings_name ||
        name[settings_name.size()] != '.' || name.substr(name.size() - kTail.size()) != kTail) {
        return std::nullopt;
    }
    // For "settings.yaml.4242.7.tmp" this is "4242.7", giving process 4242. A further dot, as in
    // "4242.7.1", is refused because the second number must be all digits.
    const std::string_view middle = name.substr(
        settings_name.size() + 1, name.size() - settings_name.size() - 1 - kTail.size());
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto pid = plain_number(middle.substr(0, dot), std::numeric_limits<pid_t>::max());
    // Zero is refused because kill with id 0 addresses the caller's whole process group, not one
    // process.
    if (!pid || *pid == 0 || !plain_number(middle.substr(dot + 1), UINT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
}

}  // namespace

void TavvelConfig::remove_stale_temp_files() const {
    const std::string settings_name = config_path_.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(app_data_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = temp_file_pid(name, settings_name);
        // Files under this process's own id are left alone, since one of its saves may be using
        // them.
        if (!pid || *pid == ::getpid()) continue;
        // A process that still exists may be saving right now (or be another program that
        // reused the id): its file stays.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // lstat looks at the name itself, so a link or a folder with a fitting name is left in
        // place.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            log::info("Removed {}, left by an ended process {}", quote_path(it->path()), *pid);
        } else {
            log::warn("Could not remove {}: {}", quote_path(it->path()), os_error(errno));
        }
    }
}

Status TavvelConfig::save_user_config(const UserConfig& config) const {
    return save_locked(config, nullptr);
}

Status TavvelConfig::save_locked(const UserConfig& config, bool* armed) const {
    auto lock = lock_settings();
    // Cleared first, so an early failure never leaves the caller with an old value.
    if (armed) *armed = false;

    // Never replace a file we could not read: it may hold the only copy of the roots.
    auto current = detail::read_settings_file(config_path_);
    std::optional<util::yaml::Node> as_read;
    if (current.state == detail::SettingsFile::State::Unreadable) {
        log::error("Config read error: {}", current.error);
        // If the move fails, TRY returns here, before anything is written over the broken file.
        const bool pending = TRY(move_aside(
            current.error,
            current.read_failed ? std::nullopt : std::optional<std::string_view>(current.bytes)));
        if (armed) *armed = pending;
    } else if (current.state == detail::SettingsFile::State::Text) {
        auto tree = util::yaml::parse(current.bytes);
        auto parsed = tree ? user_config_from_yaml(*tree) : tl::unexpected(tree.error());
        if (!parsed) {
            log::error("Config parse error: {}", parsed.error().message());
            // as_read stays empty after a move, so the new text is built from the configuration
            // alone.
            const bool pending = TRY(move_aside(parsed.error().message(), current.bytes));
            if (armed) *armed = pending;
        } else {
            // What the save leaves unchanged keeps the text the file gave it.
            as_read = std::move(*tree);
        }
    }
    const std::string text = TRY(serialize_user_config(config, as_read ? &*as_read : nullptr));
    // A file the next read would refuse as too large would be taken for a broken one.
    if (text.size() > kMaxAppFileBytes) {
        return fail(std::string("The settings are too large to be saved; nothing was changed."));
    }

    // Taken after the refusals above, so a save that stops early uses up no number.
    const uint64_t seq = g_save_seq.fetch_add(1);
    const fs::path tmp = temp_path_for(seq);
    // The one writer of the program's own files: a link at settings.yaml is refused.
    if (auto written = util::write_own_file_via(config_path_, tmp.filename().native(), text, 0666);
        !written) {
        return fail(written.error().prefixed("Failed to write " + quote_path(tmp) + ": "));
    }
    return ok();
}

// The lock spans all three steps, so no other edit through a copy of this handle can slip between
// load and save. An error from `change` returns before the save, and an answer of false ends in
// success without one.
Status TavvelConfig::edit(const std::function<Result<bool>(UserConfig&)>& change) const {
    auto lock = lock_settings();
    UserConfig config = TRY(load_user_config_with_recovery());
    if (!TRY(change(config))) return ok();
    return save_locked(config, nullptr);
}

}  // namespace tavvel_lib::filesystem
