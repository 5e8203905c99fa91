// Run events: opened URLs and files, second launches, the open-files queue and its drain
// command, the navigation policy and its log lines, and the restore marker at exit.

#include <gtest/gtest.h>

#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/pending_opens.hpp"
#include "lib/run_events.hpp"
#include "lib/session_marker.hpp"
#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;
using tavvel_test::TempDir;
using tavvel_test::write_file;

namespace {

// Calls the run-event handlers directly and checks where the paths and URLs given to them end up:
// in the queue of files to open, in an event for the page, in the write guard's grants or in a log
// line. The fixture runs the full setup on a headless app, then starts each test from an empty
// queue and no recorded events. Opened files and second launches are queued and announced, and the
// drain command later hands the paths over. The path-text and navigation tests need no app, while
// the marker test builds its own so that it can act before the setup.
std::vector<shell::Url> urls(std::initializer_list<std::string> texts) {
    std::vector<shell::Url> out;
    // The parse result is dereferenced without a check, so each text given here must be a valid
    // URL; texts that do not parse are passed to on_opened as plain strings instead.
    for (const auto& t : texts) out.push_back(*shell::Url::parse(t));
    return out;
}

class RunEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queue is reached without going through the app, so paths left by an earlier test in
        // the same process could otherwise still be in it.
        PendingOpens().drain();
        write_file(dir / "docs/a b.md", "# a");
        write_file(dir / "docs/c.md", "# c");
        ASSERT_TRUE(setup(headless.app()));
        // Some tests expect no event at all, so whatever the setup emitted must not be counted.
        headless.events().clear();
    }
    // Empties the queue through the command rather than directly, so the paths come back as text
    // and are granted to the write guard on the way.
    std::vector<std::string> drain() {
        auto r = headless.invoke("drain_pending_open_files");
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value.get<std::vector<std::string>>();
    }
    // Declared before the app because members are initialized in this order and the app takes its
    // folders from this path; on destruction the app goes first, while its folder still exists.
    TempDir dir{"tavvel-run-events"};
    shell::HeadlessApp headless{shell::Folders::under(dir.path()), tavvel_test::program_dispatch()};
};

TEST_F(RunEventsTest, SplitSortsDeepLinksAndExistingFiles) {
    std::string a = (dir / "docs/a b.md").string();
    auto split = split_opened_urls(
        urls({"tavvel://import?u=1", "https://example.com/",
              "file://localhost" + (dir / "docs/a%20b.md").string(), "Tavvel://import?u=2",
              "file:///nonexistent/x.md", "file://server" + (dir / "docs/c.md").string()}));
    // The scheme is matched without regard to case and comes out in lower case. The web address
    // lands in neither list.
    EXPECT_EQ(split.deep_links,
              (std::vector<std::string>{"tavvel://import?u=1", "tavvel://import?u=2"}));
    // One of three file URLs remains: the host localhost counts as this machine and %20 is decoded
    // to a space, while the missing file is dropped and so is docs/c.md, which exists but is named
    // with the host "server".
    EXPECT_EQ(split.files, std::vector<std::filesystem::path>{a});
    EXPECT_EQ(collect_own_scheme_urls(urls({"https://x/", "tavvel://a"})),
              std::vector<std::string>{"tavvel://a"});
}

TEST_F(RunEventsTest, OpenedFilesAreQueuedThenAnnounced) {
    std::string a = (dir / "docs/a b.md").string();
    on_opened(headless.app(),
              {"file://" + (dir / "docs/a%20b.md").string(), "tavvel://import?x=1"});
    auto events = headless.events().named("open-files-requested");
    ASSERT_EQ(events.size(), 1u);
    // The deep link opened in the same call is not among the announced files.
    EXPECT_EQ(events[0].payload, Json::array({a}));
    EXPECT_EQ(drain(), std::vector<std::string>{a});
    // The event only announces; the first drain took the path out, so a second one finds nothing.
    EXPECT_TRUE(drain().empty());
}

TEST_F(RunEventsTest, OpenedWithOnlyWebAddressesOrMissingFilesDoesNothing) {
    log::Capture capture;
    on_opened(headless.app(), {"https://example.com/", "file:///nonexistent/x.md", "not a url"});
    EXPECT_TRUE(headless.events().events().empty());
    // The text that is no URL is passed over without a log line, just like the web address and the
    // missing file.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(drain().empty());
}

TEST_F(RunEventsTest, SecondLaunchQueuesExistingPathsOnly) {
    std::string a = (dir / "docs/a b.md").string(), c = (dir / "docs/c.md").string();
    log::Capture capture;
    on_second_launch(headless.app(), {"/usr/bin/tavvel", "--flag", a, "", "-x", c, "missing.md", a},
                     dir.path());
    EXPECT_TRUE(capture.contains("Single-instance: secondary launch, 8 arg(s)"));
    auto events = headless.events().named("open-files-requested");
    ASSERT_EQ(events.size(), 1u);
    // The program name, the flags, the empty text and the missing file add nothing, although all 8
    // arguments are counted in the log line. A path given twice stays twice, in the order of the
    // arguments.
    EXPECT_EQ(events[0].payload, Json::array({a, c, a}));
    EXPECT_EQ(drain(), (std::vector<std::string>{a, c, a}));
}

TEST_F(RunEventsTest, SecondLaunchResolvesRelativePathsInItsOwnFolder) {
    // The last argument is the folder that relative names are resolved against, so the result does
    // not depend on where the test process itself runs.
    on_second_launch(headless.app(), {"tavvel", "docs/c.md"}, dir.path());
    EXPECT_EQ(drain(), std::vector<std::string>{(dir / "docs/c.md").string()});
}

TEST_F(RunEventsTest, SecondLaunchWithoutArgumentsQueuesNothing) {
    on_second_launch(headless.app(), {"tavvel"}, dir.path());
    EXPECT_TRUE(headless.events().events().empty());
    EXPECT_TRUE(drain().empty());
}

TEST_F(RunEventsTest, PathTextReplacesInvalidUtf8ButTheQueueKeepsTheBytes) {
    std::filesystem::path odd = dir / "docs/bad\xff\xfe.md";
    write_file(odd, "x");
    on_second_launch(headless.app(), {"tavvel", odd.string()}, dir.path());
    // Neither FF nor FE can occur in UTF-8, so each byte becomes its own U+FFFD, written EF BF BD:
    // two bad bytes give two replacements.
    EXPECT_EQ(drain(),
              std::vector<std::string>{(dir / "docs/bad\xEF\xBF\xBD\xEF\xBF\xBD.md").string()});
    push_path(odd);
    // Draining the queue directly skips the conversion to text, so the path still names the real
    // file on disk.
    EXPECT_EQ(PendingOpens().drain(), std::vector<std::filesystem::path>{odd});
}

TEST_F(RunEventsTest, QueuedAndDrainedPathsAreGrantedToTheWriteGuard) {
    auto guard = *headless.app().state<filesystem::write_guard::WriteGuard>();
    auto config = *headless.app().state<filesystem::TavvelConfig>();
    auto a = dir / "docs/a b.md", c = dir / "docs/c.md";
    // Checked first so that the permission seen after the launch can only have come from the
    // launch.
    EXPECT_FALSE(guard->is_write_allowed(a, *config));
    on_second_launch(headless.app(), {"tavvel", a.string()}, dir.path());
    EXPECT_TRUE(guard->is_write_allowed(a, *config));
    push_path(c);  // queued without a grant: the drain grants it
    EXPECT_FALSE(guard->is_write_allowed(c, *config));
    // The first path is still queued, because its grant was made when it was queued and nothing
    // has drained it since.
    EXPECT_EQ(drain(), (std::vector<std::string>{a.string(), c.string()}));
    EXPECT_TRUE(guard->is_write_allowed(c, *config));
}

TEST_F(RunEventsTest, DropsAreNotedByTheWriteGuard) {
    auto guard = *headless.app().state<filesystem::write_guard::WriteGuard>();
    auto config = *headless.app().state<filesystem::TavvelConfig>();
    auto folder = dir / "docs", file = dir / "docs/c.md";
    on_dropped(headless.app(), {folder, file});
    // A folder and a file are recorded differently: the folder is remembered as dropped, the file
    // becomes writable.
    EXPECT_TRUE(guard->was_dropped_dir(folder));
    EXPECT_TRUE(guard->is_write_allowed(file, *config));
    // The page learns the paths, in the order dropped, to add the folder as a root.
    auto events = headless.events().named(std::string(kFilesDroppedEvent));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json::array({folder.string(), file.string()}));
    // Completes the path the page would take: the folder named in the event is accepted as a
    // workspace root.
    auto added = headless.invoke("add_workspace_root", Json{{"path", folder.string()}});
    EXPECT_TRUE(added.ok) << added.value.dump();
}

TEST_F(RunEventsTest, AnEmptyDropAnnouncesNothing) {
    on_dropped(headless.app(), {});
    EXPECT_TRUE(headless.events().named(std::string(kFilesDroppedEvent)).empty());
}

// The number of replacements follows from where a sequence stops being valid. A lone C3 is a
// cut-off two-byte sequence and gives one. C0 can never start a character, so C0 and AF are
// replaced separately, giving two. After ED the next byte must lie in 80 to 9F, so A0 breaks the
// sequence at once and ED, A0 and 80 give three.
TEST(LossyPathText, ReplacesEachInvalidSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(filesystem::paths::norm(in), out);
}

TEST(NavigationPolicy, AllowsOnlyThePageOriginAsWritten) {
    const std::tuple<std::string, bool, std::string> cases[] = {
        {"about:blank", true, ""},
        {"about:srcdoc", true, ""},
        {"tavvel-app://localhost/index.html", true, ""},
        {"tavvel-app://localhost", true, ""},
        {"tavvel-app://localhost/", true, ""},
        {"tavvel-app://localhost?x=1", true, ""},
        {"tavvel-app://localhost#top", true, ""},
        {"tavvel-app://localhost/docs/a%20b?x=1#y", true, ""},
        // The loopback name is a web server anyone on this machine can run.
        {"http://tavvel.localhost/index.html", false,
         "navigation refused: http://tavvel.localhost"},
        {"http://tavvel.localhost:8080/", false, "navigation refused: http://tavvel.localhost"},
        {"https://tavvel.localhost/", false, "navigation refused: https://tavvel.localhost"},
        {"http://localhost:1420/", false, "navigation refused: http://localhost"},
        // Look-alikes of the page origin.
        {"tavvel-app://localhost.evil/", false, "navigation refused: tavvel-app://localhost.evil"},
        {"tavvel-app://localhost@evil/", false, "navigation refused: tavvel-app://evil"},
        {"tavvel-app://evil@localhost/", false, "navigation refused: tavvel-app://localhost"},
        {"tavvel-app://localhost:80/", false, "navigation refused: tavvel-app://localhost"},
        {"tavvel-app://localhost:/", false, "navigation refused: tavvel-app://localhost"},
        {"tavvel-app://localhost\\@evil/", false, "navigation refused: tavvel-app://evil"},
        {"tavvel-app://LOCALHOST/", false, "navigation refused: tavvel-app://localhost"},
        {"tavvel-app://LocalHost/index.html", false, "navigation refused: tavvel-app://localhost"},
        {"TAVVEL-APP://localhost/", false, "navigation refused: tavvel-app://localhost"},
        {"tavvel-app://local%68ost/", false, "navigation refused: tavvel-app://localhost"},
        {"tavvel-app:///index.html", false, "navigation refused: tavvel-app://"},
        {"tavvel-app:localhost/index.html", false, "navigation refused: tavvel-app://"},
        {"tavvel-app://localhostx/", false, "navigation refused: tavvel-app://localhostx"},
        // Everything else.
        {"https://outside.invalid/page", false, "navigation refused: https://outside.invalid"},
        {"data:text/html,<p>x</p>", false, "navigation refused: data://"},
        {"file:///etc/passwd", false, "navigation refused: file://"},
        {"tavvel://import", false, "navigation refused: tavvel://import"},
        {"blob:tavvel-app://localhost/1", false, "navigation refused: blob://"},
        {"mailto:a@b.c", false, "navigation refused: mailto://"},
        {"javascript:alert(1)", false, "navigation refused: javascript://"},
        {"", false, "navigation refused: ://"},
    };
    for (const auto& [text, allowed, line] : cases) {
        SCOPED_TRACE(text);
        // A new capture for each case, so that the count of one line below belongs to this address
        // alone.
        log::Capture capture;
        EXPECT_EQ(allow_navigation(text), allowed);
        if (allowed) {
            // Only refusals are logged; an allowed address leaves no trace.
            EXPECT_TRUE(capture.lines().empty());
        } else {
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_TRUE(capture.contains(line)) << capture.lines()[0];
        }
    }
}

TEST(NavigationPolicy, NewWindowsAreRefusedEvenForOwnPages) {
    log::Capture capture;
    // The navigation policy allows this same address in the current window; as a new window it is
    // refused and logged by its origin.
    refuse_new_window("tavvel-app://localhost/index.html");
    EXPECT_TRUE(capture.contains("new window refused: tavvel-app://localhost"));
}

TEST(RestoreMarker, ExitRemovesItAndAMissingOneIsFine) {
    TempDir dir("tavvel-marker");
    shell::HeadlessApp headless(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    auto data = headless.app().folders().app_data;
    write_file(data / session::kRestoreMarker, "1");
    on_exit(headless.app());  // before the setup there is no configuration handle: kept
    EXPECT_TRUE(std::filesystem::exists(data / session::kRestoreMarker));
    ASSERT_TRUE(setup(headless.app()));
    // Started after the setup, so that only lines from the two exits below are counted.
    log::Capture capture;
    on_exit(headless.app());
    EXPECT_FALSE(std::filesystem::exists(data / session::kRestoreMarker));
    // The marker is already gone by now; a second exit must neither fail nor log anything.
    on_exit(headless.app());
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
