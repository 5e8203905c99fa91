// The updater's steps end to end, through the update-probe tool: the real net client against
// a loopback feed, packages signed now with minisign, installed into a folder of the layout
// `cmake --install` makes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Each test puts packages and a manifest on a loopback feed, runs the probe once or more as a
// separate process, and judges it by its printed JSON lines, the paths the feed was asked for and
// the files on disk. package() builds, signs and serves an archive, top_level() or a literal wraps
// it in a manifest, and probe() sorts the output into Answers. One run carries out its steps in
// the order given, against the old installation that SetUp lays down. Tests that expect no change
// store a snapshot in before_ and compare it through expect_untouched().
const std::string kProbe = std::string(TAVVEL_BIN_DIR) + "/update-probe";
// Computed on the machine running the tests, so package names and manifest keys are the ones the
// probe will look for there. The version passed in does not show in the key.
const std::string kPlatform =
    tavvel_lib::updater::platform_key(tavvel_lib::updater::this_machine("1.6.1"));

// Every path below `root` with its bytes (links as their target), for "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // A sorted map makes two snapshots comparable whatever order the directories are listed in.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory and reading a file both follow them; a link
        // to a folder would otherwise be recorded as a folder.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else
            out[rel] = it->is_directory() ? "/" : tavvel_test::read_file(it->path());
    }
    return out;
}

// What one run of the probe printed, sorted by kind. Steps keep the order they were printed in, so
// step(0) answers the first step asked for, and raw holds the whole output for failure messages.
struct Answers {
    std::vector<Json> steps;   // {"op", "ok", "value"}
    std::vector<Json> events;  // the progress payloads
    bool restart = false;
    std::string raw;
    const Json& step(std::size_t i) const {
        // An index past the end gives a null value, so comparing a missing step with an expected
        // object fails like any other expectation. It is static because a reference to it is
        // returned.
        static const Json none;
        return i < steps.size() ? steps[i] : none;
    }
};

class UpdateProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);  // the system-install case runs as another user
        fs::create_directories(folder_);
        tavvel_test::write_file(folder_ / "tavvel", "old program");
        fs::permissions(folder_ / "tavvel", fs::perms(0755));
        // No package contains this file, so it tells the old folder from the new one: after an
        // update it must be gone from folder_ and present in tavvel.previous.
        tavvel_test::write_file(folder_ / "old.txt", "old");
    }

    // A package of `version` under `file_name`, signed by `key` with a trusted comment that
    // names `signed_version` (the version itself when empty) and the file name.
    struct Published {
        // The address and signature are what a manifest needs; the file lets a test compare sizes
        // or alter the bytes.
        std::string url, signature;
        fs::path file;
    };
    Published package(const std::string& version, const tavvel_test::MinisignKey& key,
                      std::string signed_version = "", const std::string& signed_file = "") {
        // The defaults give a comment that agrees with the archive. Passing signed_version or
        // signed_file makes it disagree while the signature itself stays genuine.
        if (signed_version.empty()) signed_version = version;
        const std::string name = "tavvel-" + version + "-" + kPlatform + ".tar.gz";
        // The name follows from the version, so a second call with the same version writes over
        // the first archive.
        const fs::path file = dir_ / name;
        tavvel_test::write_tar_gz(file, {{"tavvel", TarEntry::Folder, "", 0755},
                                         {"tavvel/tavvel", TarEntry::File, "new program", 0755},
                                         {"tavvel/new.txt", TarEntry::File, version}});
        // Signing reads the archive, so it has to come after the archive is written.
        const std::string sig = key.sign(file, "version:" + signed_version + " file:" +
                                                   (signed_file.empty() ? name : signed_file));
        feed_.file("/pkg/" + name, file);
        return {feed_.url("/pkg/" + name), sig, file};
    }
    // The version is given apart from the package so that a manifest can announce another release
    // than the one it points to, such as 1.7.1 over a package of 1.5.0.
    static std::string top_level(const std::string& version, const Published& p) {
        return Json{
            {"version", version}, {"notes", "n"}, {"url", p.url}, {"signature", p.signature}}
            .dump();
    }

    // Runs the probe once and returns what it said. Feeds are passed in the order they are to be
    // tried. The extra options follow the fixed ones, so a test can give one again, as the first
    // test does with --current, and the steps come last.
    Answers probe(const std::vector<std::string>& feeds, const std::vector<std::string>& steps,
                  std::vector<std::string> extra = {}, const std::string& as_user = "") {
        std::vector<std::string> args = {"--key", key_.public_base64(), "--current",
                                         "1.6.1", "--install-dir",      folder_.string()};
        for (const auto& f : feeds) args.insert(args.end(), {"--feed", f});
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), steps.begin(), steps.end());
        tavvel_test::ProcessResult r;
        if (as_user.empty()) {
            r = tavvel_test::run_process(kProbe, args);
        } else {
            // setpriv changes user and group and then runs the probe in its own place. Without
            // --clear-groups the process would keep root's supplementary groups. Switching user
            // takes root's rights, so as_user is set only when the tests run as root.
            std::vector<std::string> wrapped = {"--reuid=" + as_user, "--regid=" + as_user,
                                                "--clear-groups", kProbe};
            wrapped.insert(wrapped.end(), args.begin(), args.end());
            r = tavvel_test::run_process("/usr/bin/setpriv", wrapped);
        }
        Answers a;
        a.raw = r.out + r.err;
        // A refused step still ends with exit code 0, its failure being told by "ok" in its line;
        // any other code means the run itself went wrong.
        EXPECT_EQ(r.exit_code, 0) << a.raw;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not JSON becomes a discarded value that contains
            // neither key, so it lands among the steps and shows up there as a wrong answer.
            Json j = Json::parse(line, nullptr, false);
            if (j.contains("event"))
                a.events.push_back(j["event"]);
            else if (j.contains("restart"))
                a.restart = true;
            else
                a.steps.push_back(j);
        }
        return a;
    }

    // The install folder and its parent hold what they held at the start.
    void expect_untouched(const Answers& a) {
        // before_ has to be taken once the test has finished arranging the prefix and before the
        // probe runs. The snapshot covers the whole prefix, so a staging folder left beside the
        // installation counts as a change too.
        EXPECT_EQ(snapshot(dir_ / "prefix"), before_) << a.raw;
        EXPECT_FALSE(a.restart);
    }

    tavvel_test::TempDir dir_{"tavvel-update-probe"};
    // Built from dir_, so it has to be declared after it. Its parent is where tavvel.previous
    // appears, which is why tests look at the parent as well.
    fs::path folder_ = dir_ / "prefix" / "lib" / "tavvel";
    tavvel_test::LoopbackFeed feed_;
    tavvel_test::MinisignKey key_;
    std::map<std::string, std::string> before_;
};

TEST_F(UpdateProbe, AFailingFeedIsSkippedAnd204MeansNoUpdate) {
    feed_.status("/one", 500);
    feed_.status("/two", 204);
    feed_.json("/three", top_level("1.7.0", package("1.7.0", key_)));
    // Status 500 passes the question on to the next feed, while 204 is an answer and ends the
    // search, so /three is never asked although it offers a valid 1.7.0.
    auto a = probe({feed_.url("/one"), feed_.url("/two"), feed_.url("/three")}, {"check"});
    // "No update" is a success with a null value, which keeps it apart from a check that failed.
    EXPECT_EQ(a.step(0), (Json{{"op", "check"}, {"ok", true}, {"value", nullptr}})) << a.raw;
    EXPECT_EQ(feed_.asked(), (std::vector<std::string>{"/one", "/two"}));
    // A feed offering this very version, or an older one, has no update either, and a
    // download says why; nothing of it is fetched.
    for (const char* version : {"1.6.1", "1.5.0"}) {
        SCOPED_TRACE(version);
        feed_.json("/same", top_level(version, package(version, key_)));
        auto same = probe({feed_.url("/same")}, {"check", "download"});
        EXPECT_EQ(same.step(0)["value"], nullptr) << same.raw;
        EXPECT_EQ(same.step(1), (Json{{"op", "download"},
                                      {"ok", false},
                                      {"value", "The update is not newer than this version."}}))
            << same.raw;
        // Here the probe runs as the very version offered and without a check before it, so
        // download has to compare the versions itself.
        auto alone = probe({feed_.url("/same")}, {"download"}, {"--current", version});
        EXPECT_EQ(alone.step(0)["value"], "The update is not newer than this version.")
            << alone.raw;
    }
    // Searching backwards from position 0 can match only at the start, so this asks whether a path
    // begins with /pkg/, where package() serves its archives.
    for (const auto& path : feed_.asked()) EXPECT_EQ(path.rfind("/pkg/", 0), std::string::npos);
    // A feed that has nothing to offer still has nothing to download.
    auto nothing = probe({feed_.url("/two")}, {"download"});
    EXPECT_EQ(nothing.step(0)["value"], "There is no update to download.") << nothing.raw;
    // No feed answering at all is an error, not "no update".
    auto none = probe({feed_.url("/one"), feed_.url("/missing")}, {"check"});
    EXPECT_EQ(none.step(0)["ok"], false) << none.raw;
    // Only this part of the message is looked for; the rest of its wording is left open.
    EXPECT_NE(none.step(0)["value"].get<std::string>().find("No update feed answered"),
              std::string::npos);
}

TEST_F(UpdateProbe, AManifestWithoutUrlOrSignatureGivesItsMessage) {
    const auto p = package("1.7.0", key_);
    // The last row lacks its signature inside the platform's own entry, and the message is the
    // same as for the top-level form.
    const std::pair<Json, std::string> cases[] = {
        {{{"version", "1.7.0"}, {"signature", p.signature}},
         "the `url` field was not set on the updater response"},
        {{{"version", "1.7.0"}, {"url", p.url}},
         "the `signature` field was not set on the updater response"},
        {{{"version", "1.7.0"}, {"platforms", {{kPlatform, {{"url", p.url}}}}}},
         "the `signature` field was not set on the updater response"},
    };
    for (const auto& [manifest, message] : cases) {
        // Each round publishes at the same path, so the new answer has to take the place of the
        // one before.
        feed_.json("/latest.json", manifest.dump());
        auto a = probe({feed_.url("/latest.json")}, {"check"});
        EXPECT_EQ(a.step(0), (Json{{"op", "check"}, {"ok", false}, {"value", message}})) << a.raw;
    }
}

TEST_F(UpdateProbe, ThePlatformsFormAndTheTopLevelFormBothDownload) {
    const auto p = package("1.7.0", key_);
    // The windows entry points to an address off this feed, so choosing it could not yield the
    // size of p.file checked below.
    const Json platforms = {
        {"version", "1.7.0"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"windows-x86_64", {{"url", "https://x.test/w"}, {"signature", "eA=="}}},
          {kPlatform, {{"url", p.url}, {"signature", p.signature}}}}}};
    for (const std::string& manifest : {platforms.dump(), top_level("1.7.0", p)}) {
        SCOPED_TRACE(manifest);
        feed_.json("/latest.json", manifest);
        auto a = probe({feed_.url("/latest.json")}, {"check", "download"});
        ASSERT_EQ(a.steps.size(), 2u) << a.raw;
        EXPECT_EQ(a.step(0)["value"]["version"], "1.7.0") << a.raw;
        EXPECT_EQ(a.step(0)["value"]["currentVersion"], "1.6.1");
        // The size reported must be that of the archive on disk, which shows that the whole
        // package arrived.
        EXPECT_EQ(a.step(1),
                  (Json{{"op", "download"},
                        {"ok", true},
                        {"value", {{"version", "1.7.0"}, {"size", fs::file_size(p.file)}}}}))
            << a.raw;
        // front() and back() are undefined on an empty vector, so the test stops here if no
        // progress was reported.
        ASSERT_FALSE(a.events.empty());
        EXPECT_EQ(a.events.front()["phase"], "started");
        // A download on its own ends with "finished"; "installed" is the last event only when the
        // update is put in place. What comes between the first and last event is not fixed here.
        EXPECT_EQ(a.events.back(), (Json{{"phase", "finished"}, {"version", "1.7.0"}}));
    }
}

TEST_F(UpdateProbe, PercentEncodedPlaceholdersAreReplaced) {
    // Skipping the six characters of "linux-" leaves the architecture, for example aarch64 from
    // linux-aarch64.
    feed_.status("/updates/linux/" + kPlatform.substr(6) + "/1.6.1", 204);
    auto a = probe({feed_.url("/updates/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}")},
                   {"check"});
    EXPECT_EQ(a.step(0)["value"], nullptr) << a.raw;
    // The feed must have been asked for the expanded path and for nothing else, so the replacement
    // happened before the request was sent.
    EXPECT_EQ(feed_.asked(),
              std::vector<std::string>{"/updates/linux/" + kPlatform.substr(6) + "/1.6.1"});
}

TEST_F(UpdateProbe, RefusedPackagesLeaveTheInstallationAsItWas) {
    tavvel_test::MinisignKey other;
    const std::string mismatch = "The update's signature does not match its release.";
    struct Case {
        const char* what;
        std::string manifest;
        std::string message;
    };
    std::vector<Case> cases;
    {
        auto p = package("1.7.0", key_);
        std::string bytes = tavvel_test::read_file(p.file);
        // Flips one bit in the middle of the archive, after the signature was made over the
        // unchanged bytes.
        bytes[bytes.size() / 2] ^= 0x20;
        const auto changed = dir_ / "changed.tar.gz";
        tavvel_test::write_file(changed, bytes);
        // The changed copy sits in another folder of the feed but keeps its file name, so the name
        // still agrees with the signed comment and the changed byte alone is the cause.
        feed_.file("/pkg/changed/" + p.file.filename().string(), changed);
        p.url = feed_.url("/pkg/changed/" + p.file.filename().string());
        cases.push_back({"one byte changed", top_level("1.7.0", p), mismatch});
    }
    // Version and file name agree here; only the key differs from the one the probe is given.
    cases.push_back({"another key", top_level("1.8.0", package("1.8.0", other)), mismatch});
    // A genuine older release offered as a newer one: its signed comment names another
    // release than the manifest's.
    cases.push_back({"an older release", top_level("1.7.1", package("1.5.0", key_)), mismatch});
    cases.push_back(
        {"an older version signed", top_level("1.7.0", package("1.7.0", key_, "1.5.0")), mismatch});
    cases.push_back(
        {"another version signed", top_level("1.9.0", package("1.9.0", key_, "1.9.1")), mismatch});
    // The empty signed_version falls back to 2.0.0, so the version agrees and only the signed file
    // name is wrong.
    cases.push_back({"another file signed",
                     top_level("2.0.0", package("2.0.0", key_, "", "tavvel-other.tar.gz")),
                     mismatch});
    // The packages lie in dir_ beside the prefix, so publishing them does not show in the
    // snapshot.
    before_ = snapshot(dir_ / "prefix");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        feed_.json("/latest.json", c.manifest);
        // The second step shows that a refused package is not kept: install must find nothing
        // downloaded.
        auto a = probe({feed_.url("/latest.json")}, {"download_and_install", "install"});
        EXPECT_EQ(a.step(0),
                  (Json{{"op", "download_and_install"}, {"ok", false}, {"value", c.message}}))
            << a.raw;
        EXPECT_EQ(a.step(1)["value"],
                  "There is no downloaded update to install; download it first.");
        expect_untouched(a);
    }
}

TEST_F(UpdateProbe, AnUnsetKeyAnswersEveryStepAndAsksNothing) {
    feed_.json("/latest.json", top_level("1.7.0", package("1.7.0", key_)));
    // Written out because probe() always passes the fixture's real key, and this test needs an
    // empty one.
    std::vector<std::string> args = {"--key",         "",
                                     "--current",     "1.6.1",
                                     "--install-dir", folder_.string(),
                                     "--feed",        feed_.url("/latest.json"),
                                     "check",         "download",
                                     "install",       "download_and_install"};
    auto r = tavvel_test::run_process(kProbe, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n)
        EXPECT_EQ(Json::parse(line)["value"], "Updates are not set up in this build.") << line;
    // The loop would pass on empty output, so the count makes sure that each of the four steps
    // gave its answer.
    EXPECT_EQ(n, 4);
    // A valid newer release is waiting on the feed, so an empty list shows that the key is checked
    // before any request goes out.
    EXPECT_TRUE(feed_.asked().empty());
}

TEST_F(UpdateProbe, OnlyAdmittedAddressesAreFollowedAndTheDownloadIsBounded) {
    const auto p = package("1.7.0", key_);
    // The routes below keep the archive's own file name, which is the one its signature names.
    const std::string name = p.file.filename().string();
    // p is captured by reference, which holds because the probes that call this route all run
    // before the test returns.
    feed_.route("/moved/" + name, [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(p.url, 302);
    });
    feed_.route("/away/" + name, [](const httplib::Request&, httplib::Response& res) {
        // The .invalid domain is reserved and never resolves, so no real host can be reached even
        // if the redirect were followed.
        res.set_redirect("http://example.invalid/pkg.tar.gz", 302);
    });
    // Without a length announced, the bound holds as the bytes come.
    const std::string bytes = tavvel_test::read_file(p.file);
    feed_.route("/chunked/" + name, [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/gzip", [bytes](size_t, httplib::DataSink& sink) {
                // Pieces of 64 bytes mean that a bound of 100 is passed within the second piece,
                // after the first has already arrived. The min keeps the last piece inside the
                // archive when its size is no multiple of 64.
                for (std::size_t at = 0; at < bytes.size(); at += 64)
                    sink.write(bytes.data() + at, std::min<std::size_t>(64, bytes.size() - at));
                // Ends the chunked body; without it the client could not tell that the package is
                // complete.
                sink.done();
                return true;
            });
    });
    struct Case {
        std::string url;
        std::vector<std::string> extra;
        // The type selects the check: an object is the value of a successful download, a string is
        // the exact error message, and null is an error that only has to name the refused address.
        Json expected;
    };
    const Case cases[] = {
        {feed_.url("/moved/" + name), {}, {{"version", "1.7.0"}, {"size", fs::file_size(p.file)}}},
        {feed_.url("/away/" + name), {}, nullptr},
        {"http://example.invalid/" + name,
         {},
         "The update address http://example.invalid/" + name + " is not an https address."},
        {p.url,
         {"--max-bytes", "100"},
         "The update package is larger than 100 bytes; it was not kept."},
        {feed_.url("/chunked/" + name),
         {"--max-bytes", "100"},
         "The update package is larger than 100 bytes; it was not kept."},
        {feed_.url("/chunked/" + name),
         {},
         {{"version", "1.7.0"}, {"size", fs::file_size(p.file)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // One signature serves all rows, because the direct, redirected and chunked routes deliver
        // the same bytes.
        feed_.json("/latest.json",
                   Json{{"version", "1.7.0"}, {"url", c.url}, {"signature", p.signature}}.dump());
        auto a = probe({feed_.url("/latest.json")}, {"download"}, c.extra);
        if (c.expected.is_null()) {
            EXPECT_EQ(a.step(0)["ok"], false) << a.raw;
            EXPECT_NE(a.step(0)["value"].get<std::string>().find("http://example.invalid"),
                      std::string::npos)
                << a.raw;
        } else {
            EXPECT_EQ(a.step(0)["value"], c.expected) << a.raw;
            // Only rows that expect a success hold an object, so its type also gives the expected
            // "ok".
            EXPECT_EQ(a.step(0)["ok"], c.expected.is_object()) << a.raw;
        }
    }
}

TEST_F(UpdateProbe, InstallSwapsTheFolderKeepsTheOldOneAndAsksForARestart) {
    // What an earlier update kept gives way to the installation this one replaces.
    tavvel_test::write_file(folder_.parent_path() / "tavvel.previous" / "older.txt", "older");
    feed_.json("/latest.json", top_level("1.7.0", package("1.7.0", key_)));
    // Asking for install first shows that the step does not fetch a package itself; the run then
    // goes on to the next step despite the error.
    auto a = probe({feed_.url("/latest.json")}, {"install", "download_and_install"});
    EXPECT_EQ(a.step(0)["value"], "There is no downloaded update to install; download it first.");
    EXPECT_EQ(
        a.step(1),
        (Json{{"op", "download_and_install"}, {"ok", true}, {"value", {{"version", "1.7.0"}}}}))
        << a.raw;
    EXPECT_TRUE(a.restart);
    EXPECT_EQ(tavvel_test::read_file(folder_ / "tavvel"), "new program");
    EXPECT_EQ(tavvel_test::read_file(folder_ / "new.txt"), "1.7.0");
    // The old file being gone shows that the folder was replaced as a whole, not unpacked over.
    EXPECT_FALSE(fs::exists(folder_ / "old.txt"));
    const auto previous = folder_.parent_path() / "tavvel.previous";
    EXPECT_EQ(tavvel_test::read_file(previous / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(previous / "older.txt"));
    // Nothing else is left beside them.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(folder_.parent_path()))
        beside.push_back(e.path().filename().string());
    // Directory listings come in no fixed order, so the names are sorted before they are compared.
    std::sort(beside.begin(), beside.end());
    // A staging folder left behind by the update would appear here as a third name.
    EXPECT_EQ(beside, (std::vector<std::string>{"tavvel", "tavvel.previous"}));
    EXPECT_EQ(a.events.back(), (Json{{"phase", "installed"}, {"version", "1.7.0"}}));
}

TEST_F(UpdateProbe, AValidPackageThatCannotBeUnpackedWhollyLeavesNoTrace) {
    // Signed as it should be, but without the program, or with an entry that climbs out, is
    // absolute, links out or is a device after others were already written. The installation
    // an earlier update left for going back stays too.
    const std::string name = "tavvel-1.7.0-" + kPlatform + ".tar.gz";
    const TarEntry program = {"tavvel/tavvel", TarEntry::File, "new program", 0755};
    // In the second row, tavvel/sub lies two levels deep and three ".." follow, so the entry would
    // land one level above the unpacking folder. The link in the fourth row starts from tavvel,
    // one level deep, and also climbs three.
    const std::pair<std::vector<TarEntry>, std::string> cases[] = {
        {{{"tavvel", TarEntry::Folder, "", 0755}, {"tavvel/readme.txt", TarEntry::File, "x"}},
         "The update package holds no program named tavvel."},
        {{program,
          {"tavvel/sub/a.txt", TarEntry::File, "a"},
          {"tavvel/sub/../../../escape.txt", TarEntry::File, "e"}},
         "The update package was refused: its entry \"tavvel/sub/../../../escape.txt\" climbs "
         "out with \"..\"."},
        {{program, {"/tmp/escape.txt", TarEntry::File, "e"}},
         "The update package was refused: its entry \"/tmp/escape.txt\" is an absolute path."},
        {{program, {"tavvel/out", TarEntry::Symlink, "../../.."}},
         "The update package was refused: its entry \"tavvel/out\" is a link that leads out of "
         "the package."},
        {{program, {"tavvel/null", TarEntry::CharDevice}},
         "The update package was refused: its entry \"tavvel/null\" is a device, pipe or socket, "
         "not a file."},
    };
    const fs::path previous = folder_.parent_path() / "tavvel.previous";
    fs::create_directories(previous);
    // This lies below the prefix, so the snapshot taken next covers it and expect_untouched()
    // notices if a failed update removes or replaces it.
    tavvel_test::write_file(previous / "tavvel", "older program");
    before_ = snapshot(dir_ / "prefix");
    for (const auto& [entries, message] : cases) {
        SCOPED_TRACE(message);
        const fs::path file = dir_ / name;
        tavvel_test::write_tar_gz(file, entries);
        feed_.file("/pkg/" + name, file);
        // Every archive is signed anew with the right version and name, so it passes verification
        // and the refusal has to come from unpacking.
        feed_.json("/latest.json",
                   Json{{"version", "1.7.0"},
                        {"url", feed_.url("/pkg/" + name)},
                        {"signature", key_.sign(file, "version:1.7.0 file:" + name)}}
                       .dump());
        auto a = probe({feed_.url("/latest.json")}, {"download_and_install"});
        EXPECT_EQ(a.step(0)["value"], message) << a.raw;
        expect_untouched(a);
    }
}

TEST_F(UpdateProbe, AFolderTheUserCannotWriteIsNotTouched) {
    feed_.json("/latest.json", top_level("1.7.0", package("1.7.0", key_)));
    std::string as_user;
    // Permission bits do not hold root back, so as root the probe runs under another user who does
    // not own the folders. SetUp opens dir_ to others so that this user can reach the installation
    // at all.
    if (::geteuid() == 0) {
        as_user = "65534";  // root may write anywhere; the system's other users may not
    } else {
        // The parent is closed, not the installed folder, because putting a new folder in place
        // and keeping the old one beside it both change entries of the parent.
        fs::permissions(folder_.parent_path(), fs::perms(0555));
    }
    before_ = snapshot(dir_ / "prefix");
    auto a = probe({feed_.url("/latest.json")}, {"download_and_install"}, {}, as_user);
    EXPECT_EQ(a.step(0)["value"],
              "This installation is managed by the system; update it with the system's package "
              "manager.")
        << a.raw;
    expect_untouched(a);
    // Not even downloaded.
    for (const auto& path : feed_.asked()) EXPECT_EQ(path.rfind("/pkg/", 0), std::string::npos);
    // Entries cannot be removed from a folder without write permission, so it is given back before
    // the temporary folder is cleaned up.
    fs::permissions(folder_.parent_path(), fs::perms(0755));
}

}  // namespace
