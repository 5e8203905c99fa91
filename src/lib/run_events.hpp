#pragma once
// What the application does with the shell's run and window events: exit, files and URLs
// handed over by the system or by a second launch, drops on the window, and the navigation
// policy of the main window.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/url.hpp"

namespace tavvel_lib {

struct OpenedSplit {
    std::vector<std::string> deep_links;       // full URL texts of the tavvel scheme
    std::vector<std::filesystem::path> files;  // local paths of file URLs that exist
};

// Sorts opened URLs into deep links and existing local files, each in input order; every
// other URL is dropped without a message.
OpenedSplit split_opened_urls(const std::vector<shell::Url>& urls);
std::vector<std::string> collect_own_scheme_urls(const std::vector<shell::Url>& urls);

// True when the main window may navigate to the URL: "about" pages and the private page
// origin exactly as written (no other case, port, user information or host).
bool navigation_allowed(std::string_view url_text);
// Decides on a URL text and logs the refusal ("navigation refused: scheme://host").
bool allow_navigation(std::string_view url_text);
// Logs the refusal of a request for a new window ("new window refused: scheme://host").
void refuse_new_window(std::string_view url_text);

// The user or the system asked to quit: the engines stop their servers.
void on_exit_requested(shell::App& app);
// The event loop is ending: the session-restore marker goes.
void on_exit(shell::App& app);
// URL texts the system asked us to open (file URLs and deep links): queued, then announced.
void on_opened(shell::App& app, const std::vector<std::string>& url_texts);
// A second launch: its arguments (the program first) and its working folder.
void on_second_launch(shell::App& app, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd);
// The event that hands the page the paths dropped on the window (an array of path texts).
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";
// Paths dropped on the main window: noted by the write guard, then announced.
void on_dropped(shell::App& app, const std::vector<std::filesystem::path>& paths);

}  // namespace tavvel_lib
