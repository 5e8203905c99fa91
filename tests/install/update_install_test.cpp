// An update installed into a prefix that `cmake --install` made: the package (this build's
// installed folder, stripped, with one file more) signed now, served on loopback and
// installed by the update-probe tool; the program then starts from the new folder and
// removes the old one. A package with a ".." entry leaves the prefix as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/feed.hpp"
#include "util/json.hpp"

using tavvel_lib::Json;
using tavvel_test::TarEntry;
namespace fs = std::filesystem;

namespace {

const fs::path kBuildDir = fs::path(TAVVEL_BIN_DIR).parent_path();
// Taken from the machine running the test, so the package name fits whatever platform the probe
// finds itself on.
const std::string kPlatform =
    tavvel_lib::updater::platform_key(tavvel_lib::updater::this_machine("1.6.1"));
// The same name goes into the served path, the feed's url and the signed comment, and install()
// relies on the three agreeing.
const std::string kPackageName = "tavvel-1.7.0-" + kPlatform + ".tar.gz";

// Names, kinds and sizes below `root`: enough to see that nothing was added, removed or cut.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked folders, and lstat below describes a link itself,
    // so a link is recorded by the length of its target.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // st_mode holds both the kind and the permissions: a regular file with mode 0755 and 10
        // bytes gives "33261 10". Folders are given size 0 because their own size depends on the
        // file system. Contents are not compared, so a change that keeps the size would go unseen.
        out[fs::relative(it->path(), root).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    }
    return out;
}

// Unlike the suite in install_test.cpp, this one installs afresh for each test, because an update
// changes the prefix.
class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = tavvel_test::run_process(
            TAVVEL_CMAKE_COMMAND, {"--install", kBuildDir.string(), "--prefix", prefix_.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        ASSERT_TRUE(fs::is_regular_file(folder_ / "tavvel"));
    }

    // Publishes `package` as the release 1.7.0 and runs download_and_install on the prefix.
    Json install(const fs::path& package) {
        feed_.file("/" + kPackageName, package);
        // The feed entry ties the parts together: the url points at the package served above, and
        // the signature's comment names the version and the file. Changing the version here means
        // changing kPackageName too.
        feed_.json("/latest.json",
                   Json{{"version", "1.7.0"},
                        {"url", feed_.url("/" + kPackageName)},
                        {"signature", key_.sign(package, "version:1.7.0 file:" + kPackageName)}}
                       .dump());
        // 1.6.1 is below the published 1.7.0, so the release counts as an update.
        auto r = tavvel_test::run_process(
            TAVVEL_BIN_DIR "/update-probe",
            {"--key", key_.public_base64(), "--current", "1.6.1", "--install-dir", folder_.string(),
             "--feed", feed_.url("/latest.json"), "download_and_install"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        Json out = Json::array();
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Parsing without exceptions turns a malformed line into a discarded value. That has
            // no "event" key, so it is kept and upsets the answer count the callers check. Event
            // lines are dropped, which leaves the answers in the order they were printed.
            Json j = Json::parse(line, nullptr, false);
            if (!j.contains("event")) out.push_back(j);
        }
        return out;
    }

    // Members are initialised in the order they are declared: prefix_ is built from root_, and
    // folder_ from prefix_, so this order has to stay.
    tavvel_test::TempDir root_{"tavvel-update-install"};
    fs::path prefix_ = root_ / "prefix";
    fs::path folder_ = prefix_ / "lib" / "tavvel";
    tavvel_test::LoopbackFeed feed_;
    tavvel_test::MinisignKey key_;
};

TEST_F(UpdateInstall, TheNewFolderIsInPlaceAndTheProgramStartsFromIt) {
    // The release: the installed folder, its programs without debug sections, and a marker.
    const fs::path stage = root_ / "stage" / "tavvel";
    // Creates the parent alone; the recursive copy then makes the folder "tavvel" itself.
    fs::create_directories(stage.parent_path());
    fs::copy(folder_, stage, fs::copy_options::recursive);
    // Stripping also makes the new program smaller than the installed one, which the size
    // comparison further down uses to tell the two apart.
    for (const char* program : {"tavvel", "tavvel-invoke"}) {
        auto s = tavvel_test::run_process("/usr/bin/strip",
                                          {"--strip-debug", (stage / program).string()});
        ASSERT_EQ(s.exit_code, 0) << s.err;
    }
    tavvel_test::write_file(stage / "update-marker.txt", "1.7.0");
    const fs::path package = root_ / kPackageName;
    // Packing from the parent folder gives every entry the leading "tavvel/".
    auto tar = tavvel_test::run_process(
        "/usr/bin/tar", {"-C", stage.parent_path().string(), "-czf", package.string(), "tavvel"});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;

    Json answers = install(package);
    // The count is fatal because the checks after it index into the answers.
    ASSERT_EQ(answers.size(), 2u) << answers.dump();
    EXPECT_EQ(
        answers[0],
        (Json{{"op", "download_and_install"}, {"ok", true}, {"value", {{"version", "1.7.0"}}}}));
    EXPECT_EQ(answers[1], (Json{{"restart", true}}));
    EXPECT_EQ(tavvel_test::read_file(folder_ / "update-marker.txt"), "1.7.0");
    // The update moves the old folder aside. It must still be whole here, without the marker,
    // since it is the started program that removes it.
    const fs::path previous = prefix_ / "lib" / "tavvel.previous";
    EXPECT_TRUE(fs::is_regular_file(previous / "tavvel"));
    EXPECT_FALSE(fs::exists(previous / "update-marker.txt"));
    EXPECT_LT(fs::file_size(folder_ / "tavvel"), fs::file_size(previous / "tavvel"));

    // The installed program, started by its link in bin/, runs from the new folder and
    // removes the previous one.
    tavvel_test::BackgroundProcess::Options options;
    const std::string home = (root_ / "run").string();
    // The run gets folders of its own under root_, so it does not touch the settings or data of
    // the user running the tests.
    options.env = {{"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"HOME", home + "/home"},
                   {"XDG_DATA_HOME", home + "/data"},
                   {"XDG_CONFIG_HOME", home + "/config"}};
    auto program =
        tavvel_test::BackgroundProcess::start((prefix_ / "bin/tavvel").string(), {}, options);
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(program.wait_for_output("Start-up complete", std::chrono::seconds(60)))
        << program.output();
    // /proc names the file really being executed, with links resolved, so this has to be read
    // before the signal ends the process.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe"),
              fs::canonical(folder_ / "tavvel"));
    // Polled, because the start-up message does not promise that the removal is finished. The wait
    // also has to come before SIGTERM, which could cut the removal short.
    EXPECT_TRUE(
        tavvel_test::eventually([&] { return !fs::exists(previous); }, std::chrono::seconds(30)));
    program.signal(SIGTERM);
    // An exit code of 0 shows that the program handled SIGTERM and shut down in order.
    EXPECT_EQ(program.finish(std::chrono::seconds(30)).exit_code, 0) << program.output();
    EXPECT_NE(program.output().find("removed the previous installation"), std::string::npos)
        << program.output();
}

TEST_F(UpdateInstall, APackageWithADotDotEntryLeavesThePrefixAsItWas) {
    const fs::path package = root_ / kPackageName;
    // The first two entries are ordinary, so the refusal comes from the third. With "tavvel"
    // placed in lib/, that path would climb from lib/tavvel to lib, then to the prefix, and end as
    // bin/evil beside the real links.
    tavvel_test::write_tar_gz(package, {{"tavvel", TarEntry::Folder, "", 0755},
                                        {"tavvel/tavvel", TarEntry::File, "#!/bin/sh\n", 0755},
                                        {"tavvel/../../bin/evil", TarEntry::File, "evil", 0755}});
    const auto before = listing(prefix_);
    Json answers = install(package);
    // A single answer means that no restart was announced. The probe still exits with 0, as
    // install() expects: a refusal is an answer, not a crash.
    ASSERT_EQ(answers.size(), 1u) << answers.dump();
    EXPECT_EQ(answers[0]["ok"], false);
    EXPECT_EQ(answers[0]["value"],
              "The update package was refused: its entry \"tavvel/../../bin/evil\" climbs out "
              "with \"..\".");
    // Equality also rules out leftovers, such as a half-unpacked folder or a tavvel.previous.
    EXPECT_EQ(listing(prefix_), before);
}

}  // namespace
