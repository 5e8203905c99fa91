#pragma once
// The updater as the shell's operations reach it: the page's "plugin:updater|check",
// "download", "install", "download_and_install" and "cancel" (of a download under way). The setup
// registers the program's one as managed state; the shell itself knows nothing of feeds, keys or
// packages.

#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {

// Every updater operation's answer in a build without an update key.
inline constexpr std::string_view kUpdatesNotSetUp = "Updates are not set up in this build.";

// The event through which download and install report their progress to the page.
inline constexpr std::string_view kUpdaterProgressEvent = "updater:progress";

class Updater {
  public:
    virtual ~Updater() = default;
    // Runs `operation` ("check", "download", "install" or "download_and_install") off the
    // caller's thread ("cancel" at once, on it); `reply` is called once, from any thread, with the
    // answer or the failure's message.
    virtual void run(const std::string& operation, const Json& args,
                     std::function<void(Result<Json>)> reply) = 0;
};

}  // namespace tavvel_lib::shell
