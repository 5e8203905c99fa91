/*
 * Makes the folder and points XDG_DATA_HOME at it once, during static initialization, then has a
 * gtest environment remove it after the last test.
 */
#include "support/trash_home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace tavvel_test {

namespace fs = std::filesystem;

const fs::path& trash_home() {
    static const fs::path home = [] {
        std::string templ = (fs::temp_directory_path() / "tavvel-trash-XXXXXX").string();
        // mkdtemp replaces the X's in place, so templ holds the folder's real name from here on.
        if (!::mkdtemp(templ.data())) return fs::path();
        ::setenv("XDG_DATA_HOME", templ.c_str(), 1);
        return fs::canonical(templ);
    }();
    return home;
}

namespace {

// Made before any test runs, so no test reaches GLib first.
const bool kTrashHomeSet = !trash_home().empty();

class TrashHomeCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(trash_home(), ec);
    }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TrashHomeCleanup);

}  // namespace

}  // namespace tavvel_test
