#include "lib/setup.hpp"

#include <filesystem>

#include "lib/pending_opens.hpp"
#include "util/log.hpp"

namespace tavvel_lib {

DistributionChannel channel() { return DistributionChannel::Direct; }

const char* channel_log_name(DistributionChannel c) {
    return c == DistributionChannel::Direct ? "Direct" : "MicrosoftStore";
}

const char* channel_wire_name(DistributionChannel c) {
    return c == DistributionChannel::Direct ? "direct" : "microsoft_store";
}

Status setup(shell::App& app) {
    // Application data folder.
    const auto& app_data = app.folders().app_data;
    if (app_data.empty())
        return fail("Failed to get app_data_dir: no data folder could be resolved.");
    std::error_code ec;
    std::filesystem::create_directories(app_data, ec);
    if (ec) return fail("Failed to create app_data directory: " + ec.message());
    log::open_file(app_data / "logs" / "tavvel.log");

    log::info("App data at \"{}\"", app_data.string());
    log::info("Distribution channel: {}", channel_log_name(channel()));

    app.manage_new<PendingOpens>();
    return ok();
}

}  // namespace tavvel_lib
