#include "lib/run_events.hpp"

#include "deeplink/pending.hpp"
#include "engine/chat_engine.hpp"
#include "engine/embedding_server.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/pending_opens.hpp"
#include "lib/session_marker.hpp"
#include "shell/origin.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib {
namespace {

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::string url_text(const shell::Url& u) {
    std::string out = u.scheme + ":";
    if (u.host) {
        out += "//" + *u.host;
        if (u.port) out += ":" + std::to_string(*u.port);
    }
    out += u.path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

std::string scheme_and_host(std::string_view text) {
    auto url = shell::Url::parse(text);
    if (!url) return std::string(text.substr(0, text.find(':'))) + "://";
    return url->scheme + "://" + url->host.value_or("");
}

// Grants each path to the write guard (when there is one), queues it for the front end,
// then tells the front end; the opened event and second launches both do this.
void queue_and_announce(shell::App& app, const std::vector<std::filesystem::path>& paths) {
    auto guard = app.try_state<filesystem::write_guard::WriteGuard>();
    Json payload = Json::array();
    for (const auto& p : paths) {
        if (guard) guard->allow_path(p);
        push_path(p);
        payload.push_back(filesystem::paths::norm(p));
    }
    app.emit("open-files-requested", payload);
}

}  // namespace

OpenedSplit split_opened_urls(const std::vector<shell::Url>& urls) {
    OpenedSplit out;
    out.deep_links = collect_own_scheme_urls(urls);
    for (const auto& u : urls) {
        auto path = shell::file_url_to_path(u);
        if (path && path_exists(*path)) out.files.emplace_back(*path);
    }
    return out;
}

std::vector<std::string> collect_own_scheme_urls(const std::vector<shell::Url>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls)
        if (u.scheme == "tavvel") out.push_back(url_text(u));
    return out;
}

bool navigation_allowed(std::string_view url_text) {
    // The exact origins the main window may show; a look-alike name, another port, user
    // information or a web host on this machine would hand the window to someone else.
    static constexpr std::string_view kOrigins[] = {shell::kPageOrigin};
    auto url = shell::Url::parse(url_text);
    if (!url) return false;
    if (url->scheme == "about") return true;
    for (auto origin : kOrigins)
        if (shell::on_origin(url_text, origin)) return true;
    return false;
}

bool allow_navigation(std::string_view text) {
    if (navigation_allowed(text)) return true;
    log::warn("navigation refused: {}", scheme_and_host(text));
    return false;
}

void refuse_new_window(std::string_view text) {
    log::warn("new window refused: {}", scheme_and_host(text));
}

void on_exit_requested(shell::App& app) {
    if (auto chat = app.try_state<engine::llama_server::ChatEngineHandle>()) chat->shutdown();
    if (auto embed = app.try_state<engine::embedding_server::EmbeddingEngineHandle>())
        embed->shutdown();
}

void on_exit(shell::App& app) {
    if (auto config = app.try_state<filesystem::TavvelConfig>())
        session::clear_marker(config->app_data());
}

void on_opened(shell::App& app, const std::vector<std::string>& url_texts) {
    std::vector<shell::Url> urls;
    for (const auto& t : url_texts)
        if (auto u = shell::Url::parse(t)) urls.push_back(std::move(*u));
    auto split = split_opened_urls(urls);
    if (!split.deep_links.empty()) {
        log::info("Opened with {} deep link(s); queued for the front end", split.deep_links.size());
        // Queued first, announced second: the page may not be listening yet.
        for (auto& link : split.deep_links) deeplink::push_url(std::move(link));
        app.emit("deeplink-requested", Json());
    }
    if (!split.files.empty()) {
        log::info("Opened event: queueing {} path(s)", split.files.size());
        queue_and_announce(app, split.files);
    }
}

void on_second_launch(shell::App& app, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd) {
    log::info("Single-instance: secondary launch, {} arg(s)", args.size());
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || a.front() == '-') continue;
        // The desktop entry hands over deep links and file URLs as arguments.
        if (auto u = shell::Url::parse(a); u && (u->scheme == "tavvel" || u->scheme == "file")) {
            urls.push_back(a);
            continue;
        }
        std::filesystem::path p(a);
        // A relative path means what it meant in the shell that started the second launch.
        if (p.is_relative() && !cwd.empty()) p = cwd / p;
        if (path_exists(p)) paths.push_back(p);
    }
    if (!paths.empty()) queue_and_announce(app, paths);
    if (!urls.empty()) on_opened(app, urls);
}

void on_dropped(shell::App& app, const std::vector<std::filesystem::path>& paths) {
    if (auto guard = app.try_state<filesystem::write_guard::WriteGuard>()) guard->note_drop(paths);
    // The page sees a dropped file only by its name; it learns the paths from here, after
    // the guard has noted them, so a dropped folder can be added as a root at once.
    Json payload = Json::array();
    for (const auto& p : paths) payload.push_back(filesystem::paths::norm(p));
    if (!payload.empty()) app.emit(std::string(kFilesDroppedEvent), payload);
}

}  // namespace tavvel_lib
