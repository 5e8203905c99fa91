#pragma once
// A fresh data folder per test.

#include <gtest/gtest.h>
#include <limits.h>

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/config.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {

class ConfigDirTest : public ::testing::Test {
  protected:
    ConfigDirTest() : tmp_("tavvel-config") {}

    void SetUp() override {
        tavvel_lib::log::set_quiet(true);
        root_ = tmp_.path();
        data_ = root_ / "data" / "com.tavvel.app";
        config_.emplace(data_);
        ASSERT_TRUE(config_->ensure_app_data());
    }

    const tavvel_lib::filesystem::TavvelConfig& config() const { return *config_; }
    std::filesystem::path settings() const { return config_->config_path(); }
    std::filesystem::path backup() const { return config_->backup_path(); }
    // A real folder under the test's root, as its canonical path.
    std::filesystem::path folder(const std::string& name) const {
        std::filesystem::path p = root_ / "folders" / name;
        std::filesystem::create_directories(p);
        return std::filesystem::canonical(p);
    }

    // A data folder whose path is so long that settings.yaml just fits the system's limit
    // on path length but no name made from it does (the backup, the names beside it, the
    // temporary files): every move or save of settings.yaml there fails, even for root.
    std::filesystem::path crowded_data_folder() const {
        const std::size_t limit = PATH_MAX - 1 - std::string("/settings.yaml").size();
        std::filesystem::path p = root_ / "crowded";
        while (p.string().size() + 1 + 200 < limit) p /= std::string(200, 'd');
        p /= std::string(limit - p.string().size() - 1, 'e');
        std::filesystem::create_directories(p);
        return p;
    }

    TempDir tmp_;
    std::filesystem::path root_;
    std::filesystem::path data_;
    std::optional<tavvel_lib::filesystem::TavvelConfig> config_;
};

}  // namespace tavvel_test
