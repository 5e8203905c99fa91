// What a start tidies beside the installed folder: the installation an update kept for going
// back and the staging folders of an update cut short, but nothing an update under way in
// another process holds, nothing that is not a folder and nothing of another name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "updater/install.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::util::UniqueFd;

// Holds the folder as an update under way does.
UniqueFd held(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
}

TEST(UpdateLeftovers, AStartRemovesWhatAnUpdateLeftAndNothingElse) {
    tavvel_test::TempDir dir("tavvel-leftovers");
    const fs::path lib = dir / "prefix" / "lib";
    const fs::path folder = lib / "tavvel";
    tavvel_test::write_file(folder / "tavvel", "program");
    const fs::path outside = dir / "outside";
    tavvel_test::write_file(outside / "kept.txt", "kept");

    const struct {
        const char* name;
        bool removed;
    } folders[] = {
        {"tavvel.previous", true},        {".tavvel.update-Ab12Cd", true},
        {".tavvel.update-Ef34Gh", false},  // held
        {".tavvel.updates", false},       {".other.update-Ab12Cd", false},
    };
    for (const auto& f : folders) tavvel_test::write_file(lib / f.name / "tavvel", "left");
    fs::create_directory_symlink(outside, lib / ".tavvel.update-Link00");
    tavvel_test::write_file(lib / ".tavvel.update-File00", "a file");
    const UniqueFd under_way = held(lib / ".tavvel.update-Ef34Gh");

    EXPECT_TRUE(tavvel_lib::updater::remove_previous_install(folder));
    for (const auto& f : folders) EXPECT_EQ(fs::exists(lib / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::is_symlink(lib / ".tavvel.update-Link00"));
    EXPECT_EQ(tavvel_test::read_file(outside / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_regular_file(lib / ".tavvel.update-File00"));
    EXPECT_EQ(tavvel_test::read_file(folder / "tavvel"), "program");

    // The installation an update under way has just kept for going back stays too.
    tavvel_test::write_file(lib / "tavvel.previous" / "tavvel", "kept by the update");
    {
        const UniqueFd keeping = held(lib / "tavvel.previous");
        EXPECT_FALSE(tavvel_lib::updater::remove_previous_install(folder));
        EXPECT_TRUE(fs::exists(lib / "tavvel.previous" / "tavvel"));
    }
    EXPECT_TRUE(tavvel_lib::updater::remove_previous_install(folder));
    EXPECT_FALSE(fs::exists(lib / "tavvel.previous"));
}

}  // namespace
