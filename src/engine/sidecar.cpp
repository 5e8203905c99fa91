/*
 * Launches a llama-server child on a loopback port and polls it until it answers, exits, is given
 * up or runs out of time. The output reader and the start loop share two objects: a short tail of
 * output lines and an exit flag with its condition variable. When the child dies early, the loop
 * matches the tail against known loader and allocator messages to pick a cause, and the cause
 * picks the user's text. On success the child, key, port and both shared objects move into a
 * handle that must be killed explicitly, because letting go of it does not end the process.
 */
#include "engine/sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/child_process.hpp"
#include "engine/orphan_sidecars.hpp"
#include "engine/program_location.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::engine::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on how long kill() blocks for the reaping; past it the handle is given up with a
// warning.
constexpr std::chrono::milliseconds kKillWait{5'000};
// Shown to the user as "14", since user_message() drops a trailing ".0".
constexpr std::string_view kDefaultMinimumMacos = "14.0";

bool contains(std::string_view line, std::string_view part) {
    return line.find(part) != std::string_view::npos;
}

bool any_line(const std::vector<std::string>& lines, auto&& test) {
    return std::any_of(lines.begin(), lines.end(), test);
}

// " (about 6.5 GB needed)" or nothing.
std::string about(std::optional<float> estimate_gb) {
    // The leading space belongs to this text, so without an estimate the sentence around it closes
    // up with no gap.
    return estimate_gb ? fmt::format(" (about {:.1f} GB needed)", *estimate_gb) : std::string();
}

// A line made of nothing but whitespace becomes empty here, which is how the output reader knows
// to skip it.
std::string trim_end(std::string s) {
    while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.back()) != std::string_view::npos) {
        s.pop_back();
    }
    return s;
}

std::string optional_number(const std::optional<int>& n) {
    return n ? std::to_string(*n) : std::string("none");
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Accepts "/opt/x", "C:\x" and "C:/x"; a bare "C:" or a flag such as "--model=/opt/x" is not a
// path by this test. The size check comes first in the chain, so indexes 0 to 2 are read only when
// they exist.
bool is_absolute_path_text(std::string_view a) {
    if (!a.empty() && a.front() == '/') return true;
    const bool letter =
        a.size() > 2 && ((a[0] >= 'A' && a[0] <= 'Z') || (a[0] >= 'a' && a[0] <= 'z'));
    return letter && a[1] == ':' && (a[2] == '\\' || a[2] == '/');
}

// The last component of a path text, separators '/' and '\\'; empty for a bare root.
std::string last_component(std::string_view a) {
    while (!a.empty() && (a.back() == '/' || a.back() == '\\')) a.remove_suffix(1);
    // For "/opt/models/a.gguf" the cut is at 11 and "a.gguf" remains; a text with no separator is
    // returned whole.
    const size_t cut = a.find_last_of("/\\");
    std::string_view last = cut == a.npos ? a : a.substr(cut + 1);
    if (last.size() == 2 && last[1] == ':') return {};  // a drive such as "C:"
    return std::string(last);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position, so the loop below would never end.
    if (from.empty()) return;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continues after the inserted text, so a replacement that itself contains the pattern is
        // not replaced again.
        at += to.size();
    }
}

// The reader of one server's output: the tail, the log and the exited flag.
process::EventHandler output_reader(std::string label, std::shared_ptr<Tail> tail,
                                    std::shared_ptr<Exited> exited) {
    // The handler holds its own shares of the tail and the flag, so output or an exit that arrives
    // after spawn() has returned still has somewhere to go.
    return [label = std::move(label), tail = std::move(tail),
            exited = std::move(exited)](process::Event e) {
        switch (e.kind) {
            case process::Event::Kind::Stdout:
            case process::Event::Kind::Stderr: {
                // Kept escaped: the lines reach the log and messages, and a carriage return
                // or a terminal control of the server's must not rewrite a line there.
                std::string line = util::escape_controls(trim_end(util::lossy_utf8(e.text)));
                if (line.empty()) return;
                log::debug("[{}] {}", label, line);
                util::MutexLock lock(tail->mutex);
                // One line is added per event, so testing for equality is enough to hold the cap:
                // the 13th line pushes out the first.
                if (tail->lines.size() == kTailLines) tail->lines.pop_front();
                tail->lines.push_back(std::move(line));
                return;
            }
            case process::Event::Kind::Error:
                log::warn("[{}] sidecar error: {}", label, e.text);
                return;
            case process::Event::Kind::Terminated:
                log::warn("[{}] sidecar terminated (code={}, signal={})", label,
                          optional_number(e.termination.code),
                          optional_number(e.termination.signal));
                {
                    // The flag is stored under the mutex although it is atomic: otherwise the exit
                    // could fall between a waiter's check of the flag and its going to sleep, and
                    // the wake-up would be lost until the wait timed out.
                    util::MutexLock lock(exited->mutex);
                    exited->flag.store(true, std::memory_order_release);
                }
                exited->changed.notify_all();
                return;
        }
    };
}

StartFailure plain_failure(Error error) { return StartFailure{std::move(error), std::nullopt}; }

// One message fills both parts: the Error for the log and the SpawnError whose presence tells the
// engine that a process did start.
StartFailure spawn_failure(std::string message, std::optional<SpawnFailure> failure) {
    return StartFailure{Error(message), SpawnError{message, failure}};
}

}  // namespace

const char* debug_name(SpawnFailure failure) {
    switch (failure) {
        case SpawnFailure::UnsupportedOs:
            return "UnsupportedOs";
        case SpawnFailure::MissingLibrary:
            return "MissingLibrary";
        case SpawnFailure::OutOfMemory:
            return "OutOfMemory";
    }
    return "Unknown";
}

std::string user_message(SpawnFailure failure, std::optional<std::string_view> minimum_macos,
                         std::optional<float> estimate_gb) {
    switch (failure) {
        case SpawnFailure::UnsupportedOs: {
            std::string version(minimum_macos.value_or(kDefaultMinimumMacos));
            // Removes one trailing ".0": "14.0" gives "14", "14.2" stays as it is. The length test
            // keeps the subtraction from wrapping on a shorter text.
            if (version.size() >= 2 && version.compare(version.size() - 2, 2, ".0") == 0) {
                version.resize(version.size() - 2);
            }
            return fmt::format(
                "The local AI engine cannot start on this version of macOS. Tavvel needs macOS "
                "{} or newer.",
                version);
        }
        case SpawnFailure::MissingLibrary:
            return "The local AI engine could not load its libraries. Reinstall Tavvel from the "
                   "download page.";
        case SpawnFailure::OutOfMemory:
            return fmt::format(
                "Not enough memory to load this model{}. Close other apps, pick a smaller model, "
                "or lower the context window in Settings \xE2\x86\x92 AI.",
                about(estimate_gb));
    }
    return {};
}

// Only memory exhaustion has advice of its own here; the other causes share the restart text and
// ignore the estimate.
std::string mid_run_message(SpawnFailure failure, std::optional<float> estimate_gb) {
    if (failure == SpawnFailure::OutOfMemory) {
        return fmt::format(
            "The local AI engine ran out of memory while working{}. Close other apps, pick a "
            "smaller model, or lower the context window in Settings \xE2\x86\x92 AI.",
            about(estimate_gb));
    }
    return "The local AI engine stopped unexpectedly. Restart Tavvel.";
}

net::Request SidecarEndpoint::get(std::string_view path) const {
    // The base URL ends in the port with no slash, so the path must begin with one, as in
    // "/props".
    return net::Request::get(base_url + std::string(path))
        .sensitive_header("Authorization", "Bearer " + key);
}

net::Request SidecarEndpoint::post(std::string_view path) const {
    return net::Request::post(base_url + std::string(path))
        .sensitive_header("Authorization", "Bearer " + key);
}

std::vector<std::string> diag_tail(const Tail& tail) {
    // The lock covers just this copy; callers join and search the lines without holding up the
    // output reader.
    util::MutexLock lock(tail.mutex);
    return {tail.lines.begin(), tail.lines.end()};
}

std::string diag_suffix(const std::vector<std::string>& lines,
                        const std::vector<std::string>& args) {
    if (lines.empty()) return {};
    std::string text = join(lines, " | ");
    for (const std::string& arg : args) {
        // Only an argument that is a path as a whole is shortened: with "/opt/m/a.gguf" among the
        // arguments, an output line naming that file shows "a.gguf".
        if (is_absolute_path_text(arg)) replace_all(text, arg, last_component(arg));
    }
    return ": last output: " + text;
}

RunningSidecar::RunningSidecar(std::string key, std::optional<float> estimate_gb,
                               std::unique_ptr<process::Child> child,
                               std::shared_ptr<Exited> exited, std::shared_ptr<Tail> tail,
                               uint16_t port)
    : key_(std::move(key)),
      estimate_gb_(estimate_gb),
      child_(std::move(child)),
      exited_(std::move(exited)),
      tail_(std::move(tail)),
      port_(port) {}

// Defaulted here rather than in the header, where Child is only forward-declared and the
// unique_ptr could not be destroyed.
RunningSidecar::RunningSidecar(RunningSidecar&&) noexcept = default;
RunningSidecar& RunningSidecar::operator=(RunningSidecar&&) noexcept = default;
RunningSidecar::~RunningSidecar() = default;

// Gives -1 once the handle has been killed or moved from.
pid_t RunningSidecar::pid() const { return child_ ? child_->pid() : -1; }

SidecarEndpoint RunningSidecar::endpoint() const {
    // The key is copied, so an endpoint taken earlier keeps its key after kill() has cleared the
    // one held here.
    return SidecarEndpoint{fmt::format("http://127.0.0.1:{}", port_), key_};
}

void RunningSidecar::kill(std::string_view label) && {
    // A second kill, or one on a moved-from handle, does nothing.
    if (!child_) return;
    const pid_t pid = child_->pid();
    // A failed kill is logged and not returned; the wait below still runs, since the process may
    // be ending by itself.
    if (Status killed = child_->kill(); !killed) {
        log::warn("[{}] failed to kill sidecar pid {}: {}", label, pid, killed.error().message());
    } else {
        log::info("[{}] killed sidecar pid {}", label, pid);
    }
    // Reaped before this returns, so no process (or zombie) is left behind.
    if (!child_->wait_for_termination(kKillWait)) {
        log::warn("[{}] sidecar pid {} has not ended {} ms after the kill", label, pid,
                  kKillWait.count());
    }
    // Done even when the wait ran out, so the handle counts as finished either way and pid()
    // reports -1.
    child_.reset();
    key_.clear();
}

// The number is a choice and not a reservation: the socket is closed on return so that the server
// can bind the port itself, which is why spawn() also checks that its own child is still running
// when a probe succeeds.
Result<uint16_t> pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("binding loopback :0 to pick a free port",
                    Error::from_errno(errno, std::strerror(errno)));
    }
    // Closes the socket on each way out below, the two failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("binding loopback :0 to pick a free port",
                    Error::from_errno(errno, std::strerror(errno)));
    }
    socklen_t len = sizeof addr;
    // bind() does not write the port the kernel chose back into the address, so it has to be asked
    // for; until this call sin_port is still 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail("reading picked port", Error::from_errno(errno, std::strerror(errno)));
    }
    return ntohs(addr.sin_port);
}

std::string make_key() {
    std::string key;
    for (int i = 0; i < 2; ++i) {
        // Each UUID has 36 characters, 4 of them hyphens, so a pass adds 32 digits.
        for (char c : util::uuid_v4()) {
            if (c != '-') key += c;
        }
    }
    return key;
}

// A refused connection, a timeout and a non-2xx status all read as "not yet", so the start loop
// simply probes again.
bool health_check(const net::Client& client, uint16_t port) {
    auto reply = client.send(net::Request::get(fmt::format("http://127.0.0.1:{}/health", port)));
    return reply && reply->success();
}

std::optional<uint32_t> fetch_n_ctx(const net::Client& client, const SidecarEndpoint& endpoint) {
    auto reply = client.send(endpoint.get("/props"));
    if (!reply || !reply->success()) return std::nullopt;
    return parse_props_n_ctx(reply->body);
}

std::optional<uint32_t> parse_props_n_ctx(std::string_view body) {
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into an absent result.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto settings = doc.find("default_generation_settings");
    if (settings == doc.end() || !settings->is_object()) return std::nullopt;
    const auto n_ctx = settings->find("n_ctx");
    if (n_ctx == settings->end()) return std::nullopt;
    uint64_t value = 0;
    // The parser stores non-negative whole numbers as unsigned, so 4096 takes this branch. A value
    // of -1 is signed and fails the test for greater than zero, and 4096.0 is a float and matches
    // neither.
    if (n_ctx->is_number_unsigned()) {
        value = n_ctx->get<uint64_t>();
    } else if (n_ctx->is_number_integer() && n_ctx->get<int64_t>() > 0) {
        value = static_cast<uint64_t>(n_ctx->get<int64_t>());
    } else {
        return std::nullopt;  // a fraction, a negative number, or not a number
    }
    // Checked before narrowing: 4294967296 would otherwise become 0 in 32 bits.
    if (value < 1 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

Error rejected_error(std::string_view label, std::string_view base_url) {
    log::error(
        "[{}] sidecar at {} rejected our per-launch key (401); not the process Tavvel "
        "started?",
        label, base_url);
    return Error("The local AI engine rejected the request. Restart Tavvel.");
}

// The first match wins, so the order of the tests matters: loader messages are tried before
// allocation ones, and the specific before the general. The lines are searched as a set, but
// has_both() wants both parts within one line.
std::optional<SpawnFailure> classify_spawn_failure(const std::vector<std::string>& lines) {
    auto has = [&](std::string_view part) {
        return any_line(lines, [&](const std::string& l) { return contains(l, part); });
    };
    auto has_both = [&](std::string_view a, std::string_view b) {
        return any_line(lines,
                        [&](const std::string& l) { return contains(l, a) && contains(l, b); });
    };
    if (has("newer than running OS")) return SpawnFailure::UnsupportedOs;
    // The library that lacks the symbol decides. One found through @rpath or inside an .app is the
    // bundle's own, so the installation is at fault; any other, such as one under /usr/lib, is
    // taken to belong to a system that is too old.
    if (has("Symbol not found")) {
        return has_both("Expected in:", "@rpath") || has_both("Expected in:", ".app/")
                   ? SpawnFailure::MissingLibrary
                   : SpawnFailure::UnsupportedOs;
    }
    // A missing "/System/..." library means the system does not have it; a missing "@rpath/..."
    // one means the bundle is incomplete.
    if (has("Library not loaded")) {
        return has_both("Library not loaded:", "/System/") ? SpawnFailure::UnsupportedOs
                                                           : SpawnFailure::MissingLibrary;
    }
    if (has("no suitable image found") || has("code signature")) {
        return SpawnFailure::MissingLibrary;
    }
    // The Linux dynamic loader's words for a library it cannot find or map.
    if (has("error while loading shared libraries") || has("cannot open shared object file")) {
        return SpawnFailure::MissingLibrary;
    }
    if (has_both("unable to allocate", "buffer") || has("failed to allocate buffer")) {
        return SpawnFailure::OutOfMemory;
    }
    // "failed to allocate" covers the compute buffers and the Linux allocators' own texts.
    if (has("failed to allocate") || has("std::bad_alloc") ||
        has("kIOGPUCommandBufferCallbackErrorOutOfMemory")) {
        return SpawnFailure::OutOfMemory;
    }
    // Without a known cause the caller falls back to showing the output lines themselves.
    return std::nullopt;
}

SpawnResult spawn(const SpawnRequest& request) {
    const std::string& label = request.label;
    auto port = pick_free_port();
    if (!port) return tl::unexpected(plain_failure(port.error()));
    const std::string key = make_key();

    std::vector<std::string> args = request.args;
    // This extended copy is what the child receives and also what diag_suffix() later searches for
    // paths to shorten.
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(*port)});
    log::info("[{}] spawning sidecar on port {}: {}", label, *port,
              util::escape_controls(join(args, " ")));

    Result<std::filesystem::path> program =
        request.program ? Result<std::filesystem::path>(*request.program) : sidecar_program();
    if (!program) {
        return tl::unexpected(plain_failure(Error(
            fmt::format("sidecar 'llama-server' not configured: {}", program.error().message()),
            program.error())));
    }
    auto tail = std::make_shared<Tail>();
    auto exited = std::make_shared<Exited>();
    process::Command command;
    command.program = *program;
    command.args = args;
    // The key travels in the environment only; inherited LLAMA_* settings would change the
    // server behind the arguments' back.
    command.environment = process::environment_with(
        {{"LLAMA_API_KEY", key}, {std::string(kOwnerVariable), owner_marker()}}, {"LLAMA_"});
    auto child = process::Child::start(command, output_reader(label, tail, exited));
    if (!child) {
        return tl::unexpected(plain_failure(
            Error(fmt::format("failed to spawn llama-server: {}", child.error().message()))));
    }

    const Timing& timing = request.timing;
    net::ClientOptions probe_options;
    // Bounds each probe, because the exit flag, the abandon callback and the deadline are looked
    // at only between probes.
    probe_options.timeouts = {timing.probe_timeout, timing.probe_timeout, timing.probe_timeout};
    const net::Client client(probe_options);
    const auto deadline = Clock::now() + timing.deadline;
    // Whole seconds for the message, rounded down: 30000 ms reads "30s", 1500 ms reads "1s".
    const auto deadline_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(timing.deadline).count();

    for (;;) {
        // Tested before each probe, so a server that died is reported with its own output instead
        // of being probed until the deadline.
        if (exited->get()) {
            const std::vector<std::string> lines = diag_tail(*tail);
            const std::optional<SpawnFailure> failure = classify_spawn_failure(lines);
            if (!failure) {
                return tl::unexpected(spawn_failure(
                    "sidecar exited before becoming healthy" + diag_suffix(lines, args),
                    std::nullopt));
            }
            // With a known cause the user gets the fixed text, so the raw lines, paths
            // unshortened, are kept in the log alone.
            log::error("[{}] sidecar cannot load ({}); last output: {}", label,
                       debug_name(*failure), join(lines, " | "));
            return tl::unexpected(spawn_failure(
                user_message(*failure, request.minimum_macos, request.estimate_gb), failure));
        }
        // Taken before the probe so that the interval runs from start to start: after a probe of
        // 100 ms the wait is 150 ms of the default 250, and after one longer than the interval
        // there is none.
        const auto probe_started = Clock::now();
        // A 2xx from a process that has just died came from whoever took the port: it counts
        // only while ours is still running.
        if (health_check(client, *port) && !(*child)->has_ended()) {
            log::info("[{}] sidecar healthy on port {}", label, *port);
            return RunningSidecar(key, request.estimate_gb, std::move(*child), exited, tail, *port);
        }
        if (request.abandon && request.abandon()) {
            // Wrapped in a handle just to use its kill(); dropping the child would leave the
            // server running.
            RunningSidecar doomed(key, request.estimate_gb, std::move(*child), exited, tail, *port);
            std::move(doomed).kill(label);
            return tl::unexpected(plain_failure(Error("the start was given up")));
        }
        // Comes after the probe, so a server that gets healthy during the last round is still
        // accepted.
        if (Clock::now() >= deadline) {
            RunningSidecar doomed(key, request.estimate_gb, std::move(*child), exited, tail, *port);
            std::move(doomed).kill(label);
            // The tail is read after the kill, so lines that arrived while the server was ending
            // are included.
            return tl::unexpected(spawn_failure(
                fmt::format("sidecar did not become healthy within {}s", deadline_seconds) +
                    diag_suffix(diag_tail(*tail), args),
                std::nullopt));
        }
        // An exit wakes this wait early and the top of the loop then reports it. The lock is
        // released at the end of the round, so the output reader is not blocked during a probe.
        util::UniqueMutexLock lock(exited->mutex);
        exited->changed.wait_until(lock, probe_started + timing.probe_interval,
                                   [&] { return exited->get(); });
    }
}

}  // namespace tavvel_lib::engine::sidecar
