#pragma once
// The setup sequence: builds every long-lived service in a fixed order and registers it
// as managed state. Later steps read what earlier steps registered.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

// What a start brings up. Every kind builds the same services, so every command finds the
// state it reads; a one-shot start leaves out the work that only pays off over a long run.
enum class StartKind {
    // The window or the headless program: every step below.
    Session,
    // One command, then exit (tavvel-invoke). Left out: the file watcher, the watcher of the
    // prompt overlay, the indexing start, the start-up tidying, the KV backfill, the
    // reaping scan of inference servers and the removal of the folder an update left.
    OneShot,
    // One command that may start an inference server: the reaping scan runs first, as in a
    // session, so a server left by a crashed run goes before a new one starts.
    OneShotWithEngines,
};

// Runs once on the main thread before the window exists. An error stops start-up; its
// message is the one the failing step names.
Status setup(shell::App& app);
Status setup(shell::App& app, StartKind kind);
// The same with the check of the legal documents given: start-up runs the embedded ones
// through `legal::verify_all_at_startup`; tests hand in others.
Status setup(shell::App& app, const std::function<Status()>& verify_legal);

// Removes the deep-link import folder left by an earlier run. Only a real folder of this
// user's own is removed; a link or somebody else's folder is left alone with a warning.
void clear_deeplink_imports(const std::filesystem::path& dir);

// Records the KV-cache shape of installed chat models on the blocking pool, without waiting;
// logs how many it recorded. Nothing when the models folder cannot be resolved (logged).
std::optional<std::future<std::size_t>> start_kv_backfill(const shell::App& app);

// The build's distribution channel; this build is always Direct.
enum class DistributionChannel { Direct, MicrosoftStore };
DistributionChannel channel();
const char* channel_log_name(DistributionChannel c);   // "Direct"
const char* channel_wire_name(DistributionChannel c);  // "direct"

}  // namespace tavvel_lib
