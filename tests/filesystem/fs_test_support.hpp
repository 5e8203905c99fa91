#pragma once
// Small helpers for the document-file tests: a temporary folder, file listing and the
// layout checks the id writers share.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {

class FilesTest : public ::testing::Test {
  protected:
    FilesTest() : tmp_("tavvel-fs") {}
    void SetUp() override { tavvel_lib::log::set_quiet(true); }

    std::filesystem::path dir() const { return std::filesystem::canonical(tmp_.path()); }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const auto p = dir() / name;
        write_file(p, content);
        return p;
    }
    // Names in the folder, hidden ones included.
    std::set<std::string> names(const std::filesystem::path& folder) const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }
    std::set<std::string> names() const { return names(dir()); }

    TempDir tmp_;
};

// "2024-05-01T10:00:00+00:00" with 0, 3, 6 or 9 fraction digits.
inline bool is_utc_offset_time(const std::string& text) {
    static const std::regex re(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    return std::regex_match(text, re);
}

}  // namespace tavvel_test
