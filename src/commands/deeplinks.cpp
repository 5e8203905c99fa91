#include "commands/deeplinks.hpp"

#include "commands/args.hpp"
#include "deeplink/import_fetch.hpp"
#include "deeplink/link.hpp"
#include "deeplink/pending.hpp"
#include "deeplink/security.hpp"
#include "filesystem/write_guard.hpp"
#include "shell/folders.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands {
namespace {

// Every queued link routed; refused ones are logged without their query and left out.
Result<Json> drain_pending_deeplink_imports(const Services& svc, shell::Invocation& inv) {
    auto security = svc.security.get();
    const deeplink::DeeplinkRouter router(security);
    Json out = Json::array();
    for (const auto& link : deeplink::drain_urls()) {
        auto routed = router.route(link);
        if (!routed) {
            log::warn("Deep link {} refused: {}", deeplink::describe_link(link),
                      routed.error().message());
            continue;
        }
        out.push_back(
            deeplink::PendingDeeplinkImport{routed->request_id, deeplink::display_url(routed->url)}
                .to_json());
    }
    return out;
}

// The user's answer; an approved request is downloaded and its file granted for the import.
Result<Json> confirm_deeplink_import(const Services& svc, shell::Invocation& inv) {
    auto request_id = TRY(arg<std::string>(inv, "requestId"));
    auto approved = TRY(arg<bool>(inv, "approved"));
    auto security = svc.security.get();
    auto guard = svc.write_guard.get();
    auto url = security->take_confirmed_import(request_id, approved);
    if (!url) return Json();
    deeplink::FetchOptions options;
    if (auto settings = inv.app().try_state<deeplink::ImportFetchSettings>())
        options = settings->options;
    if (options.download_dir.empty())
        options.download_dir = shell::deeplink_import_dir(inv.app().folders());
    auto path = deeplink::fetch_import(*url, options);
    if (!path) {
        // The deepest cause is the transport's or the system's own text; the middle ones may
        // name the address with its query, which can carry a token.
        const Error* root = &path.error();
        while (root->cause()) root = root->cause();
        log::warn("Deep-link import download failed: {} ({})", path.error().message(),
                  root->message());
        return fail(path.error());
    }
    guard->allow_path_transient(*path);
    return util::lossy_utf8(path->string());
}

}  // namespace

void register_deeplink_commands(CommandTable& table) {
    table.add("drain_pending_deeplink_imports", Subsystem::Shell, CommandMode::Sync,
              drain_pending_deeplink_imports);
    table.add("confirm_deeplink_import", Subsystem::Shell, CommandMode::Async,
              confirm_deeplink_import);
}

}  // namespace tavvel_lib::commands
