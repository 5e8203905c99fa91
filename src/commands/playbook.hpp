#pragma once
// The playbook commands: `playbook_inspect` (the parse, hash, trust state, the diff against
// the approved version and the prompt cost of a playbook file), `playbook_position` (the
// private fields of one position, only while the playbook is the version a check used) and
// `playbook_approve` (the reviewed version approved, only when it is still the one shown),
// and the five commands of a document's playbook exceptions (read, add, remove, clear,
// confirm). Their file work runs on the blocking pool through `blocking` and
// `blocking_document`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "filesystem/private_files.hpp"
#include "lib/command_table.hpp"
#include "playbook/types.hpp"
#include "runtime/runtime.hpp"
#include "trust/diff.hpp"
#include "trust/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::playbook {

inline constexpr std::string_view kPlaybookNotRead = "The playbook could not be read.";
inline constexpr std::string_view kDocumentNotRead = "The document could not be read.";
inline constexpr std::string_view kChangedSinceCheck =
    "The playbook changed since this check. Run the check again.";
inline constexpr std::string_view kNoSuchPosition = "This position is no longer in the playbook.";
inline constexpr std::string_view kFormatErrorsBeforeApproval =
    "This playbook has format errors. Fix them before approving.";
inline constexpr std::string_view kChangedSincePreview =
    "The playbook changed since the preview. Review it again.";
inline constexpr std::string_view kApprovalNotSaved = "The approval could not be saved.";

// Far beyond reading and hashing the largest playbook; a job still running then is given up.
inline constexpr std::chrono::minutes kBlockingLimit{5};

// Runs `job` (giving a Result) on the blocking pool and waits for it; when it cannot finish
// (it throws, the pool drops it at shutdown, or it outlives the bound) the outcome is
// `failure` and what went wrong is dropped.
template <class F>
auto off_runtime(runtime::Runtime& rt, std::string_view failure, F job) -> std::invoke_result_t<F> {
    const std::string message(failure);
    if (rt.shutting_down()) return fail(message);
    try {
        auto future = rt.spawn_blocking(std::move(job));
        if (future.wait_for(kBlockingLimit) != std::future_status::ready) return fail(message);
        return future.get();
    } catch (...) {
        return fail(message);
    }
}

template <class F>
auto blocking(runtime::Runtime& rt, F job) {
    return off_runtime(rt, kPlaybookNotRead, std::move(job));
}

template <class F>
auto blocking_document(runtime::Runtime& rt, F job) {
    return off_runtime(rt, kDocumentNotRead, std::move(job));
}

// Managed state a test adds to make a command's blocking job fail: `before_work` runs on the
// pool thread first, and what it throws ends the job.
struct PlaybookPoolHooks {
    std::function<void()> before_work;
};

struct PlaybookInspection {
    std::string path;
    std::string file_name;
    std::string hash;
    trust::registry::TrustState trust;
    ::tavvel_lib::playbook::types::Playbook playbook;
    std::optional<trust::diff::PlaybookDiff> diff;  // only when `trust` is changed
    uint32_t head_tokens = 0;
};

struct PositionDetails {
    std::string id;
    std::string title;
    std::optional<std::string> note;
    std::optional<std::string> model_wording;
};

Json to_json_value(const PlaybookInspection& inspection);
Json to_json_value(const PositionDetails& details);

// Estimated prompt tokens of the playbook's model-facing fields: a quarter of their compact
// JSON's bytes, rounded up.
uint32_t head_tokens(const ::tavvel_lib::playbook::types::Playbook& playbook);

// Each reads the playbook file, never one of `judge`'s private files.
Result<PlaybookInspection> inspect_inner(std::string_view path,
                                         trust::registry::TrustRegistry& registry,
                                         const filesystem::private_files::PrivateFiles& judge);
Result<PositionDetails> position_inner(std::string_view path, std::string_view position_id,
                                       std::string_view expected_hash,
                                       const filesystem::private_files::PrivateFiles& judge);
Status approve_inner(std::string_view path, std::string_view expected_hash,
                     trust::registry::TrustRegistry& registry,
                     const filesystem::private_files::PrivateFiles& judge);

}  // namespace tavvel_lib::commands::playbook

namespace tavvel_lib::commands {

void register_playbook_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
