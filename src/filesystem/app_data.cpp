#include "filesystem/app_data.hpp"

#include "filesystem/lossy_text.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace tavvel_lib::filesystem {

Result<PreparedAppData> prepare_app_data(const std::filesystem::path& app_data) {
    if (app_data.empty()) {
        return fail("Failed to get app_data_dir: no application data folder could be found.");
    }
    TavvelConfig config(app_data);
    if (auto made = config.ensure_app_data(); !made) {
        return fail(made.error().prefixed("Failed to create app_data directory: "));
    }
    config.remove_stale_temp_files();
    config.detect_pending_recovery();
    auto settings = config.load_user_config();
    std::string theme = settings ? settings->editor.theme_or_default() : "system";
    log::info("App data at {}", quote_path(config.app_data()));
    return PreparedAppData{std::move(config), std::move(theme)};
}

Result<PreparedAppData> prepare_app_data(const shell::App& app) {
    return prepare_app_data(app.folders().app_data);
}

}  // namespace tavvel_lib::filesystem
