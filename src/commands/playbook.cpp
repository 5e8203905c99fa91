/*
 * Lets the user inspect and approve a playbook, and read or change the exceptions recorded for a
 * path. The command functions parse arguments, take shared handles to the services and hand a job
 * to the blocking pool; the _inner functions hold the playbook logic and get all they need as
 * parameters. Approval rests on a hash: inspection returns the hash of the file as read, and the
 * later position and approve calls send it back, so that a file changed in between is refused.
 * Exception commands pass a privacy check or a write check before their job starts.
 */
#include "commands/playbook.hpp"

#include <limits>
#include <memory>

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/write_guard.hpp"
#include "playbook/exceptions.hpp"
#include "playbook/file.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::playbook {

namespace pb = ::tavvel_lib::playbook;
using trust::registry::TrustRegistry;
using trust::registry::TrustState;

namespace {

// The command's blocking job, after the test hook when one is managed.
template <class F>
auto command_job(shell::Invocation& inv, F job) {
    // The hook is looked up here in the command's task, and the job captures the handle, so inv is
    // not used on the pool thread.
    auto hooks = inv.app().try_state<PlaybookPoolHooks>();
    return blocking(inv.app().runtime(), [hooks, job = std::move(job)]() mutable {
        if (hooks && hooks->before_work) hooks->before_work();
        return job();
    });
}

// Turns an absent value into JSON null, which keeps the key in the object with a fixed shape.
template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The folders whose private files a playbook read refuses: the data folder and the program's
// folder of the user configuration folder. The judgement is made on the blocking pool.
struct PrivateScope {
    // Copies of the paths, so a job can carry the scope without holding on to the config or the
    // guard.
    std::filesystem::path app_data, user_config;
    // Called inside the jobs and not in the command's task. Each call loads the judgement anew.
    filesystem::private_files::PrivateFiles judge() const {
        return filesystem::private_files::PrivateFiles::load(app_data, user_config);
    }
};

Result<PrivateScope> private_scope(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return PrivateScope{config->app_data(), guard->user_config_folder()};
}

Result<Json> playbook_inspect_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    auto registry = svc.trust.get();
    const PrivateScope scope = TRY(private_scope(svc, inv));
    // scope.judge() makes a temporary that lives until inspect_inner has returned, so passing it
    // on by reference is sound. The registry handle is captured by value to keep the registry
    // alive for the job.
    auto inspection = TRY(command_job(
        inv, [path, registry, scope] { return inspect_inner(path, *registry, scope.judge()); }));
    return to_json_value(inspection);
}

Result<Json> playbook_position_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    const std::string position_id = TRY(arg<std::string>(inv, "positionId"));
    // The hash the page got from an earlier inspection. position_inner compares it with the file
    // as it is now.
    const std::string expected = TRY(arg<std::string>(inv, "expectedHash"));
    const PrivateScope scope = TRY(private_scope(svc, inv));
    auto details = TRY(command_job(inv, [path, position_id, expected, scope] {
        return position_inner(path, position_id, expected, scope.judge());
    }));
    return to_json_value(details);
}

Result<Json> playbook_approve_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    const std::string expected = TRY(arg<std::string>(inv, "expectedHash"));
    auto registry = svc.trust.get();
    const PrivateScope scope = TRY(private_scope(svc, inv));
    // Nothing but success or failure comes back, so the result is not kept, and the reply on
    // success is null.
    TRY(command_job(inv, [path, expected, registry, scope] {
        return approve_inner(path, expected, *registry, scope.judge());
    }));
    return Json(nullptr);
}

namespace ex = pb::exceptions;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

// The exception operation on the blocking pool, after the test hook when one is managed; the
// reply is the state after it.
template <class F>
Result<Json> exceptions_job(shell::Invocation& inv, F job) {
    auto hooks = inv.app().try_state<PlaybookPoolHooks>();
    // Uses blocking_document where the playbook commands use blocking. The job returns the state
    // after its operation, so the page needs no second call to refresh.
    auto state =
        TRY(blocking_document(inv.app().runtime(), [hooks, job = std::move(job)]() mutable {
            if (hooks && hooks->before_work) hooks->before_work();
            return job();
        }));
    return ex::to_json_value(state);
}

// The bridge's reading of the structured `exception` argument.
Result<util::json::ObjectReader> exception_object(const shell::Invocation& inv, const Json& value) {
    auto reader = util::json::ObjectReader::open(value);
    // The reader's error is worded again as an invalid "exception" argument. That builds a new
    // error, so the original kind has to be set on it explicitly.
    if (!reader)
        return fail(invalid_args(inv, "exception", reader.error().message())
                        .with_kind(reader.error().kind()));
    return reader;
}

template <class T>
Result<T> exception_field(const shell::Invocation& inv, const util::json::ObjectReader& reader,
                          std::string_view key) {
    // Gives a missing or wrongly typed field the same treatment as exception_object: the message
    // is reported against the whole argument and the kind is carried over.
    auto value = reader.required<T>(key);
    if (!value)
        return fail(invalid_args(inv, "exception", value.error().message())
                        .with_kind(value.error().kind()));
    return value;
}

// The check for the two commands that do not call check_writes, read and confirm. It runs in the
// command's task, so a private path is refused before a job is started.
Status not_private(const std::string& path, const TavvelConfig& config) {
    if (filesystem::write_guard::is_app_private_path(path, config))
        return fail(std::string(filesystem::private_files::kAppPrivateMessage));
    return ok();
}

Result<Json> playbook_exceptions_read_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    auto registry = svc.trust.get();
    auto config = svc.config.get();
    TRY(not_private(path, *config));
    return exceptions_job(inv, [path, registry] { return ex::read_state(path, *registry); });
}

Result<Json> playbook_exception_add_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    // Kept in a named local for as long as the reader opened on it is in use.
    const Json value = TRY(arg<Json>(inv, "exception"));
    const auto reader = TRY(exception_object(inv, value));
    ex::NewException decision;
    decision.playbook = TRY(exception_field<std::string>(inv, reader, "playbook"));
    decision.position = TRY(exception_field<std::string>(inv, reader, "position"));
    decision.accepted_text =
        TRY(exception_field<std::optional<std::string>>(inv, reader, "accepted_text"));
    decision.note = TRY(exception_field<std::optional<std::string>>(inv, reader, "note"));
    // A missing "addId" counts as false, so the caller has to ask for it expressly.
    decision.add_id = TRY(opt_arg<bool>(inv, "addId")).value_or(false);
    auto registry = svc.trust.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // Refuses a forbidden path before any pool work. The guard and config also go into the job,
    // where ex::add receives them for its own use.
    TRY(guard->check_writes({path}, *config));
    return exceptions_job(inv, [path, decision, registry, guard, config] {
        return ex::add(path, decision, *registry, {*guard, *config});
    });
}

Result<Json> playbook_exception_remove_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    const Json value = TRY(arg<Json>(inv, "exception"));
    const auto reader = TRY(exception_object(inv, value));
    // The key is made of four parts, one more than the match fields of an added exception: it also
    // names the document. With accepted_text among them, entries for the same position can be told
    // apart by their text.
    ex::ExceptionKey key;
    key.document = TRY(exception_field<std::string>(inv, reader, "document"));
    key.playbook = TRY(exception_field<std::string>(inv, reader, "playbook"));
    key.position = TRY(exception_field<std::string>(inv, reader, "position"));
    key.accepted_text =
        TRY(exception_field<std::optional<std::string>>(inv, reader, "accepted_text"));
    auto registry = svc.trust.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    TRY(guard->check_writes({path}, *config));
    return exceptions_job(inv, [path, key, registry, guard, config] {
        return ex::remove(path, key, *registry, {*guard, *config});
    });
}

Result<Json> playbook_exceptions_clear_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    auto registry = svc.trust.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // The same write check as for adding and removing, since clearing changes the record too.
    TRY(guard->check_writes({path}, *config));
    return exceptions_job(inv, [path, registry, guard, config] {
        return ex::clear(path, *registry, {*guard, *config});
    });
}

Result<Json> playbook_exceptions_confirm_command(const Services& svc, shell::Invocation& inv) {
    const std::string path = TRY(path_arg(inv, "path"));
    const std::string expected = TRY(arg<std::string>(inv, "expectedHash"));
    auto registry = svc.trust.get();
    auto config = svc.config.get();
    TRY(not_private(path, *config));
    // The expected hash is handed to ex::confirm together with the path. Neither guard nor config
    // is captured, unlike in the three changing commands above.
    return exceptions_job(
        inv, [path, expected, registry] { return ex::confirm(path, expected, *registry); });
}

}  // namespace

Json to_json_value(const PlaybookInspection& i) {
    Json j = Json::object();
    j["path"] = i.path;
    j["file_name"] = i.file_name;
    j["hash"] = i.hash;
    j["trust"] = trust::registry::to_json_value(i.trust);
    j["playbook"] = pb::types::to_json_value(i.playbook);
    // Null unless the trust state is a change that can be shown; inspect_inner keeps the two
    // fields in step.
    j["diff"] = i.diff ? trust::diff::to_json_value(*i.diff) : Json(nullptr);
    j["head_tokens"] = i.head_tokens;
    return j;
}

Json to_json_value(const PositionDetails& d) {
    Json j = Json::object();
    j["id"] = d.id;
    j["title"] = d.title;
    j["note"] = optional_value(d.note);
    j["model_wording"] = optional_value(d.model_wording);
    return j;
}

// Estimates the size of the playbook's review fields in tokens, at four bytes of compact JSON
// each, rounded up: 8 bytes give 2, and 10 bytes give 10 / 4 = 2 plus 1 for the remainder, so 3.
// Testing the remainder avoids the overflow that adding 3 before the division could cause. A count
// too large for 32 bits is held at the maximum instead of wrapping to a small number.
uint32_t head_tokens(const pb::types::Playbook& playbook) {
    const std::size_t bytes =
        pb::types::to_compact_json(pb::types::ReviewFields::from_playbook(playbook)).size();
    const std::size_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    return tokens > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(tokens);
}

Result<PlaybookInspection> inspect_inner(std::string_view path, TrustRegistry& registry,
                                         const filesystem::private_files::PrivateFiles& judge) {
    pb::file::LoadedPlaybook loaded = TRY(pb::file::read_playbook(path, judge));
    // Asked with both path and hash, so the answer concerns this content at this place. It has to
    // come before the moves below empty loaded.
    TrustState trust = registry.playbook_state(loaded.path, loaded.hash);
    std::optional<trust::diff::PlaybookDiff> diff;
    if (trust.kind == TrustState::Kind::Changed) {
        // Without the approved snapshot, or with nothing to show, a change cannot be
        // reviewed as one: the playbook reads as never approved.
        if (auto approved = registry.snapshot(trust.previous_hash)) {
            // Compares the approved snapshot with the content just read, in that order, so the
            // diff runs from the approved version to the present one.
            auto found = trust::diff::diff(
                *approved, pb::types::PlaybookContent::from_playbook(loaded.playbook));
            if (found.any()) diff = std::move(found);
        }
        // Keeps the rule that a Changed state comes with a diff. If the snapshot for previous_hash
        // is gone, or the comparison finds nothing, the page is told "unapproved" and never gets a
        // change it cannot display.
        if (!diff) trust = TrustState::unapproved();
    }
    PlaybookInspection out;
    // Must stay ahead of the moves: loaded.playbook is moved from a few lines below, and counting
    // after that would measure an emptied object.
    out.head_tokens = head_tokens(loaded.playbook);
    out.path = std::move(loaded.path);
    out.file_name = std::move(loaded.file_name);
    out.hash = std::move(loaded.hash);
    out.trust = std::move(trust);
    out.playbook = std::move(loaded.playbook);
    out.diff = std::move(diff);
    return out;
}

Result<PositionDetails> position_inner(std::string_view path, std::string_view position_id,
                                       std::string_view expected_hash,
                                       const filesystem::private_files::PrivateFiles& judge) {
    const pb::file::LoadedPlaybook loaded = TRY(pb::file::read_playbook(path, judge));
    // Compared before the search, so a changed file is reported as changed even if the wanted
    // position has disappeared from it. Details are never mixed from two versions of the file.
    if (loaded.hash != expected_hash) return fail(std::string(kChangedSinceCheck));
    // The first position with the id is returned, also if the id occurs twice.
    for (const auto& p : loaded.playbook.positions)
        if (p.id == position_id) return PositionDetails{p.id, p.title, p.note, p.model_wording};
    return fail(std::string(kNoSuchPosition));
}

// Reads the file again instead of relying on the earlier inspection. The playbook passed to the
// registry is the one from this read, whose hash was compared, so a change on disk after the read
// does not alter what gets approved.
Status approve_inner(std::string_view path, std::string_view expected_hash, TrustRegistry& registry,
                     const filesystem::private_files::PrivateFiles& judge) {
    const pb::file::LoadedPlaybook loaded = TRY(pb::file::read_playbook(path, judge));
    // Format errors first: a file that both changed and has errors reports the errors.
    if (!loaded.playbook.errors.empty()) return fail(std::string(kFormatErrorsBeforeApproval));
    if (loaded.hash != expected_hash) return fail(std::string(kChangedSincePreview));
    if (auto approved = registry.approve(loaded.path, loaded.playbook); !approved) {
        // The warning stays general and the full cause goes to the debug log. The caller gets a
        // fixed message, so the registry's error text does not reach the page.
        log::warn("playbook approval not saved");
        log::debug("playbook approval not saved: {}", approved.error().full_message());
        return fail(std::string(kApprovalNotSaved));
    }
    return ok();
}

}  // namespace tavvel_lib::commands::playbook

namespace tavvel_lib::commands {

// Binds the command names to their handlers. The handlers have internal linkage, so these entries
// are the way in from outside, while the _inner functions can also be called directly.
void register_playbook_commands(CommandTable& table) {
    table.add("playbook_inspect", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_inspect_command);
    table.add("playbook_position", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_position_command);
    table.add("playbook_approve", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_approve_command);
    table.add("playbook_exceptions_read", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_exceptions_read_command);
    table.add("playbook_exception_add", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_exception_add_command);
    table.add("playbook_exception_remove", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_exception_remove_command);
    table.add("playbook_exceptions_clear", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_exceptions_clear_command);
    table.add("playbook_exceptions_confirm", Subsystem::Playbooks, CommandMode::Async,
              playbook::playbook_exceptions_confirm_command);
}

}  // namespace tavvel_lib::commands
