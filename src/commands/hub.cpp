/*
 * Answers the model library's questions to the hub: a search page, the files of a repository, and
 * a preview of one file. Each handler reads its arguments, then gathers the hub settings, the
 * token and, except for the search, a memory reader, and passes them to the engine, whose result
 * becomes JSON. Nothing is kept between calls; paging works through the cursor the client sends
 * back. A failed token lookup ends the command before the hub is asked.
 */
#include "commands/hub.hpp"

#include "commands/args.hpp"
#include "engine/hub_preview.hpp"
#include "engine/hub_repo.hpp"
#include "engine/hub_search.hpp"
#include "engine/installed.hpp"
#include "secrets/secret_manager.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::commands {
namespace {

namespace hf = engine::hf_search;

hf::HubSettings hub_settings(const shell::Invocation& inv) {
    const auto managed = inv.app().try_state<hf::HubSettings>();
    return managed ? *managed : hf::HubSettings{};
}

Result<std::optional<std::string>> token(const Services& svc) {
    return hf::hf_token(svc.secrets.maybe().get());
}

// Returns a reference, so the caller must keep the shared pointer alive as long as it uses the
// reader; that is what the second parameter is for. It stays null when the system reader is used.
const engine::compat::MemoryReader& memory(const shell::Invocation& inv,
                                           std::shared_ptr<engine::compat::MemoryReader>& keep) {
    keep = inv.app().try_state<engine::compat::MemoryReader>();
    return keep ? *keep : engine::compat::system_memory();
}

Result<Json> hf_search_models(const Services& svc, shell::Invocation& inv) {
    hf::SearchParams params;
    params.query = TRY(arg<std::string>(inv, "query"));
    params.sort = TRY(opt_arg<std::string>(inv, "sort")).value_or("downloads");
    params.cursor = TRY(opt_arg<std::string>(inv, "cursor"));
    // Fixed here, so a client gets further results through the cursor and not by asking for a
    // larger page.
    params.page_size = 30;
    const auto hub_token = TRY(token(svc));
    return hf::to_json(TRY(hf::search(hub_settings(inv), hub_token, params)));
}

Result<Json> hf_repo_files(const Services& svc, shell::Invocation& inv) {
    const auto repo = TRY(arg<std::string>(inv, "repo"));
    const auto revision = TRY(opt_arg<std::string>(inv, "revision")).value_or("main");
    const auto hub_token = TRY(token(svc));
    std::shared_ptr<engine::compat::MemoryReader> keep;
    const auto& machine = memory(inv, keep);
    const shell::App& app = inv.app();
    return hf::to_json(TRY(hf::repo_files(
        hub_settings(inv), [&app] { return engine::models_dir(app); }, machine, repo, revision,
        hub_token)));
}

Result<Json> hf_preview_file(const Services& svc, shell::Invocation& inv) {
    const auto repo = TRY(arg<std::string>(inv, "repo"));
    const auto revision = TRY(opt_arg<std::string>(inv, "revision")).value_or("main");
    const auto file = TRY(path_arg(inv, "file"));
    const auto size = TRY(opt_arg<uint64_t>(inv, "sizeBytes"));
    const auto hub_token = TRY(token(svc));
    std::shared_ptr<engine::compat::MemoryReader> keep;
    const auto& machine = memory(inv, keep);
    return hf::to_json(
        TRY(hf::preview_file(hub_settings(inv), machine, repo, revision, file, size, hub_token)));
}

}  // namespace

void register_hub_commands(CommandTable& table) {
    table.add("hf_search_models", Subsystem::Engine, CommandMode::Async, hf_search_models);
    table.add("hf_repo_files", Subsystem::Engine, CommandMode::Async, hf_repo_files);
    table.add("hf_preview_file", Subsystem::Engine, CommandMode::Async, hf_preview_file);
}

}  // namespace tavvel_lib::commands
