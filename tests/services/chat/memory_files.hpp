#pragma once
// A workspace root in a temporary folder, the settings that name it, a write guard and a
// runtime: what the chat's memory writes are judged and run with. A second folder lies
// outside every root.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "runtime/runtime.hpp"
#include "services/chat/memory_persist.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {

class MemoryFilesTest : public ::testing::Test {
  protected:
    MemoryFilesTest()
        : home_("tavvel-chat-home"), root_("tavvel-chat-root"), outside_("tavvel-chat-outside") {}

    void SetUp() override {
        tavvel_lib::log::set_quiet(true);
        config_ =
            std::make_shared<tavvel_lib::filesystem::TavvelConfig>(home_.path() / "com.tavvel.app");
        ASSERT_TRUE(config_->ensure_app_data());
        tavvel_lib::filesystem::UserConfig settings;
        settings.workspaces.roots = {{root().string(), true}};
        ASSERT_TRUE(config_->save_user_config(settings));
        guard_ = std::make_shared<tavvel_lib::filesystem::write_guard::WriteGuard>();
    }

    std::filesystem::path root() const { return std::filesystem::canonical(root_.path()); }
    std::filesystem::path outside() const { return std::filesystem::canonical(outside_.path()); }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto p = root() / name;
        write_file(p, text);
        return p;
    }
    // Names in a folder, hidden ones included: a write leaves no temporary behind.
    static std::set<std::string> names(const std::filesystem::path& folder) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }

    tavvel_lib::services::chat::MemoryFiles files() const {
        return {guard_, config_, before_write_};
    }

    TempDir home_, root_, outside_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvel_lib::filesystem::write_guard::WriteGuard> guard_;
    std::function<void(const std::filesystem::path&)> before_write_;
};

}  // namespace tavvel_test
