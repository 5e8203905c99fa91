// The real executable in a real window: WebKitWebDriver loads the page from the private
// origin, the page invokes commands and receives events, a second launch hands its file to
// the running instance, navigations and windows the policy forbids are refused, and pages,
// frames and scripts that are not the window's bridge cannot call the core.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "shell/gtk/shell_gtk.hpp"
#include "shell/manifest.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

// One program instance serves the WindowTest cases: the suite starts it, and each case drives it
// through WebDriver requests, page scripts and extra launches, then judges by the answers, the log
// and the window's state. The window, its settings, its queues and its log carry over from case to
// case, so a case that changes the theme or the size puts it back, drains what it queued, and
// counts a log line beforehand where an earlier case may have left the same one. TearDown returns
// a window that was led away to the entry page. Cases about start-up or closing launch a process
// of their own with a prepared folder or environment, and the link and GPU checks call the shell's
// functions without any window.
const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";
// Compared as a whole string, so a query or fragment added to the address would count as having
// left the page.
const std::string kEntryUrl = "tavvel-app://localhost/index.html";

// A web server on a loopback port that answers every request with a small page and counts
// the requests; it stops when destroyed.
class LoopbackPage {
  public:
    // Binding with port 0 lets the system pick a free port, which getsockname then reads back. If
    // any step fails the constructor returns early with port_ still 0 and no thread, so a user of
    // this class has to check port() before relying on it.
    LoopbackPage() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters: the socket must be bound before it listens, and it listens before the
        // port is given out, so a connection made before the thread first runs waits in the
        // backlog instead of being turned away.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        // Started last, when fd_ and port_ have their final values; the thread reads fd_ without a
        // lock.
        thread_ = std::thread([this] { serve(); });
    }
    // The flag goes first, then the join, then the close: closing earlier would pull the
    // descriptor from under a thread still polling it. An idle server ends within about 100 ms;
    // one holding a silent client may take some two seconds more. After a failed constructor there
    // is no thread to join and perhaps no descriptor to close.
    ~LoopbackPage() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Counts accepted connections, not parsed requests: the number moves before anything is read,
    // so a TLS handshake or a connection that sends nothing counts too.
    int requests() const { return requests_; }

  private:
    // Handles one client at a time on the server's thread until stopping_ is set.
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit is what lets the loop look at stopping_ again; a plain accept would
            // block for good when nobody connects, and the destructor's join with it. Zero (time
            // out) and a negative result (error) both just go round again.
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            ++requests_;
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            // One read of up to 4096 bytes, waited for at most 2 seconds; what it holds does not
            // matter. Taking the request in before closing matters, since closing a socket with
            // unread data can reset the connection and lose the reply.
            if (poll(&c, 1, 2000) > 0) (void)read(client, buffer, sizeof buffer);
            const std::string page = "<!doctype html><title>outside</title><p>outside</p>";
            // Content-Length is taken from the body, 51 bytes for this page, so the two stay in
            // step when the text changes.
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                "Content-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page;
            (void)write(client, reply.data(), reply.size());
            close(client);
        }
    }
    // -1 means no socket was made, which the destructor checks before closing.
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the server's thread writes it while the test's thread reads it; stopping_
    // goes the other way for the same reason.
    std::atomic<int> requests_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Moves on by one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa". Cases compare a count taken before an action with one taken after it, which tells a new
// log line from an older equal one.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The session is shared by the suite, so a case must not rely on a fresh page: text in the page's
// event list, variables on window and log lines from earlier cases may still be there.
class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A dark editor theme in the settings makes the window dark.
        desktop = std::make_unique<DesktopSession>(kBinary, [](const std::filesystem::path& root) {
            auto data = root / "data" / "com.tavvel.app";
            std::filesystem::create_directories(data);
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete on disk before the callback returns.
            std::ofstream(data / "settings.yaml") << "editor:\n  theme: dark\n";
        });
    }
    static void TearDownTestSuite() { desktop.reset(); }

    // A failed assertion here skips the body of the case, though TearDown still runs. The session
    // is checked before the page, as the page can only be asked through a session that started.
    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready; url " << desktop->current_url();
    }

    // With no working session there is nothing to send commands to, so it returns before any of
    // them.
    void TearDown() override {
        if (!desktop->ok()) return;
        report_failure(*desktop);
        // A test that left the page (or whose refusal failed) hands the next one the app.
        Json top = {{"id", nullptr}};
        // A null id selects the top-level document in WebDriver. Without it, a case that stopped
        // while inside a frame would leave the next case's scripts running in that frame.
        desktop->command("POST", "/frame", &top);
        // Loads the page again only when the window is elsewhere, for example on about:blank;
        // after other cases the page stays loaded with its state.
        if (desktop->current_url() != kEntryUrl) {
            Json to = {{"url", kEntryUrl}};
            desktop->command("POST", "/url", &to);
        }
    }

    // Runs a command through the page's own form and gives back the shown answer.
    static std::pair<std::string, std::string> run_in_form(const std::string& name,
                                                           const std::string& args) {
        // The old state and text are wiped before the click, so an answer left by an earlier
        // command cannot be taken for this one's.
        desktop->execute(
            "document.getElementById('command').value = arguments[0];"
            "document.getElementById('args').value = arguments[1];"
            "const a = document.getElementById('answer'); a.dataset.state = ''; a.textContent = '';"
            "document.getElementById('invoke').click();",
            Json::array({name, args}));
        Json shown;
        // The result of the wait is not used; the check after it decides. Until the command is
        // answered the script gives null, so only an array, state first and text second, ends the
        // wait early.
        eventually([&] {
            shown = desktop->execute(
                "const a = document.getElementById('answer');"
                "return ['ok', 'error'].includes(a.dataset.state) ? [a.dataset.state, "
                "a.textContent] : null;");
            return shown.is_array();
        });
        // On a time out this gives the state "none", so the caller's comparison fails with a
        // readable value instead of an error from indexing something that is not an array.
        if (!shown.is_array()) return {"none", ""};
        return {shown[0].get<std::string>(), shown[1].get<std::string>()};
    }

    // Set by SetUpTestSuite and empty before it. page below is made during static initialization,
    // while this is still empty, so neither is of use until the suite has started.
    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> WindowTest::desktop;

TEST_F(WindowTest, PageComesFromThePrivateOriginWithItsPolicy) {
    EXPECT_EQ(desktop->current_url(), "tavvel-app://localhost/index.html");
    EXPECT_EQ(desktop->execute("return document.title;"), "Tavvel - AI Document Workbench");
    // The page's own script ran under script-src 'self' plus hashes; an inline script does not.
    Json inline_ran = desktop->execute_async(
        "const done = arguments[0];"
        "window.__inlineRan = false;"
        "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
        "document.head.appendChild(s);"
        "setTimeout(() => done(window.__inlineRan), 50);");
    // A script that was let through would have set the flag the moment it was appended, so after
    // the 50 ms the flag tells a refusal, not a delay.
    EXPECT_EQ(inline_ran, false);
    Json size = desktop->invoke("plugin:window|inner_size");
    // The size of a launch without a saved window state. The case about the minimum size puts 1400
    // by 900 back, so this holds in whichever order the two run.
    EXPECT_EQ(size["value"]["width"], 1400) << size.dump();
    EXPECT_EQ(size["value"]["height"], 900) << size.dump();
}

TEST_F(WindowTest, SettingsThemeChoosesTheWindowAppearance) {
    // Asked from both sides: the program's own answer here, and below the media query by which the
    // page's styles follow the window.
    EXPECT_EQ(desktop->invoke("plugin:window|theme"), (Json{{"ok", true}, {"value", "dark"}}));
    EXPECT_EQ(desktop->execute("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
}

TEST_F(WindowTest, SavedEditorThemeSwitchesTheRunningWindow) {
    auto theme = [] { return desktop->invoke("plugin:window|theme")["value"]; };
    auto light = run_in_form("update_editor_settings",
                             R"({"settings":{"theme":"light","defaults_version":2}})");
    // The command gives back null, which the form shows as the text "null"; the comparison is with
    // that text, not with a JSON value.
    EXPECT_EQ(light, (std::pair<std::string, std::string>{"ok", "null"}));
    // Polled, because the command's answer alone does not prove that the window has already
    // switched.
    EXPECT_TRUE(eventually([&] { return theme() == "light"; })) << theme();
    // A refused value saves nothing and leaves the window as it is.
    auto refused = run_in_form("update_editor_settings", R"({"settings":{"theme":"Dark"}})");
    EXPECT_EQ(refused.first, "error");
    // Names are matched by case: "Dark" is refused here, while "dark" is accepted a few lines
    // below.
    EXPECT_EQ(refused.second, "invalid theme 'Dark' (expected one of: system, light, dark)");
    EXPECT_EQ(theme(), "light");
    // Back to the dark window the other cases start from.
    auto dark = run_in_form("update_editor_settings",
                            R"({"settings":{"theme":"dark","defaults_version":2}})");
    EXPECT_EQ(dark.first, "ok") << dark.second;
    EXPECT_TRUE(eventually([&] { return theme() == "dark"; })) << theme();
}

TEST_F(WindowTest, WindowCannotBeMadeSmallerThanItsMinimum) {
    Json small = {{"width", 500}, {"height", 400}};
    // Both sides are under the minimum, so each has to be raised on its own: 500 becomes 800 and
    // 400 becomes 600.
    desktop->command("POST", "/window/rect", &small);
    Json size;
    eventually(
        [&] {
            size = desktop->invoke("plugin:window|inner_size")["value"];
            // Waits for the width to leave 1400, so the size is not read before the resize takes
            // effect. If it never changes, the wait ends after 5 seconds and the comparison below
            // fails showing 1400.
            return size.is_object() && size["width"] != 1400;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(size["width"], 800) << size.dump();
    EXPECT_EQ(size["height"], 600) << size.dump();
    Json large = {{"width", 1400}, {"height", 900}};
    // Puts back the launch size that another case checks.
    desktop->command("POST", "/window/rect", &large);
}

TEST_F(WindowTest, CommandFromThePageIsAnswered) {
    // An empty list is expected because the case that queues a file through a second launch also
    // drains it before it ends.
    auto [state, text] = run_in_form("drain_pending_open_files", "{}");
    EXPECT_EQ(state, "ok");
    EXPECT_EQ(text, "[]");

    auto unknown = run_in_form("no_such_command", "{}");
    EXPECT_EQ(unknown.first, "error");
    EXPECT_EQ(unknown.second, "Command no_such_command not found");

    // Raw bytes travel as a POST on the private scheme and reach the same dispatch.
    Json bytes = desktop->execute_async(
        "const done = arguments[0];"
        "window.__TAVVEL__.invoke('no_such_command', new Uint8Array([1, 2, 3]), {headers: "
        "{'X-Part': '1'}})"
        "  .then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, value: e }));");
    EXPECT_EQ(bytes, (Json{{"ok", false}, {"value", "Command no_such_command not found"}}));
    // Without the bridge's key, the page scheme refuses.
    Json keyless = desktop->execute_async(
        "const done = arguments[0];"
        "fetch('/__invoke/drain_pending_open_files', {method: 'POST', body: 'x'}).then((r) => "
        "done(r.status));");
    // The request carries no Tavvel-Bridge-Key header. The status comes from the scheme itself, so
    // the command is not reached and no command answer is expected.
    EXPECT_EQ(keyless, 403);
}

TEST_F(WindowTest, APdfExportLeavesTheWindowAnswering) {
    // Long enough that its render outlasts everything sent after it by far.
    std::string doc;
    // 300 sections of three paragraphs, a table and a code block each: 900 paragraphs in all.
    // Making this much shorter would weaken the case, as a quick render could finish before the
    // command sent after it.
    for (int i = 0; i < 300; ++i) {
        doc += "# Section " + std::to_string(i) + "\n\n";
        // Each paragraph begins with 60 characters of which the ones at 10 and 30 become spaces,
        // giving words of 10, 19 and 29 letters.
        for (int p = 0; p < 3; ++p)
            doc += std::string(60, 'w').replace(10, 1, " ").replace(30, 1, " ") +
                   " words of a paragraph that wraps over the width of the page once or twice "
                   "before it ends.\n\n";
        doc += "| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n\n";
    }
    // The page notes the order in which three things finish. The export is sent first; a zero
    // timer then clicks a button, whose handler runs at once inside click(), and sends a quick
    // command, noted when its answer arrives. "export" is noted when the PDF is there. If the
    // export fails, the answer holds only an error, so the checks below fail and print it.
    Json got = desktop->execute_async(
        "const [doc, done] = arguments;"
        "const order = [];"
        "const button = document.createElement('button');"
        "button.addEventListener('click', () => order.push('click'));"
        "document.body.appendChild(button);"
        "const pdf = window.__TAVVEL__.invoke('export_to_pdf',"
        "  { content: doc, title: 'Long', includeMetadata: false });"
        "setTimeout(() => {"
        "  button.click();"
        "  window.__TAVVEL__.invoke('drain_pending_open_files', {})"
        "    .then(() => order.push('command'));"
        "}, 0);"
        "pdf.then((v) => { order.push('export'); button.remove();"
        "  done({ order, bytes: v instanceof Uint8Array,"
        "         head: String.fromCharCode(...v.slice(0, 5)) }); },"
        "  (e) => { button.remove(); done({ error: String(e) }); });",
        Json::array({doc}));
    // The command runs on the window's own thread: it could answer before the export only
    // if that thread was free during the render.
    EXPECT_EQ(got["order"], Json::array({"click", "command", "export"})) << got.dump();
    EXPECT_EQ(got["bytes"], true) << got.dump();
    EXPECT_EQ(got["head"], "%PDF-") << got.dump();
}

TEST_F(WindowTest, RawBytesRepliesReachThePageAsBytes) {
    // The length is given because the first byte is zero, at which a plain literal would end,
    // leaving an empty string. The bytes are chosen to suffer from any handling as text: FF and a
    // lone C3 at the end are not valid UTF-8, and 7B 22 reads like the start of a JSON object.
    const std::string bytes("\x00\xFF\x7B\x22\x0A\xC3", 6);
    tavvel_test::TempDir dir("tavvel-window-bytes");
    const auto file = dir.path() / "blob.bin";
    tavvel_test::write_file(file, bytes);
    // An async script gets WebDriver's callback as its last argument: with one value passed it is
    // arguments[1], with none it is arguments[0].
    Json got = desktop->execute_async(
        "const done = arguments[1];"
        "window.__TAVVEL__.invoke('read_binary_file', { filePath: arguments[0] })"
        "  .then((v) => done({ bytes: v instanceof Uint8Array, value: Array.from(v) }),"
        "        (e) => done({ error: String(e) }));",
        Json::array({file.string()}));
    EXPECT_EQ(got["bytes"], true) << got.dump();
    // The same six bytes in decimal: 7B is 123, 22 is 34, 0A is 10 and C3 is 195.
    EXPECT_EQ(got["value"], Json({0, 255, 123, 34, 10, 195})) << got.dump();
}

TEST_F(WindowTest, ArgumentsNestedTooDeeplyAreAnsweredWithTheReadersError) {
    // `extra` is ignored by the command, but the arguments are read whole first.
    Json answers = desktop->execute_async(
        "const done = arguments[0];"
        "const nest = (n) => { let v = []; for (let i = 1; i < n; i++) v = [v]; return v; };"
        "const call = (depth) => window.__TAVVEL__"
        "  .invoke('get_setting', { key: 'theme', extra: nest(depth - 1) })"
        "  .then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: String(e) }));"
        "Promise.all([call(128), call(129), call(40000), call(60000)]).then(done);");
    // Asserted, since the checks below index into the four answers.
    ASSERT_TRUE(answers.is_array() && answers.size() == 4u) << answers.dump();
    // The arguments read {"key":"theme","extra":[[[... and the object itself is level 1. Its first
    // 23 characters end at the colon after "extra", so level 2 opens at column 24 and level 129 at
    // column 24 + 127 = 151, the first bracket over the limit of 128.
    const Json too_deep = {{"ok", false},
                           {"value", "recursion limit exceeded at line 1 column 151"}};
    // nest(n) gives n arrays inside each other, and the object around them adds one, so call(128)
    // is exactly 128 levels deep and still accepted.
    EXPECT_EQ(answers[0], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(answers[1], too_deep);
    // The same column as for 129 levels, because reading stops at the first bracket too many
    // however many follow.
    EXPECT_EQ(answers[2], too_deep);
    // The page's own JSON writer gives up on 60,000 levels; either way it is an error and the
    // window goes on answering.
    EXPECT_EQ(answers[3]["ok"], false) << answers[3].dump();
    EXPECT_EQ(run_in_form("drain_pending_open_files", "{}"),
              (std::pair<std::string, std::string>{"ok", "[]"}));
}

TEST_F(WindowTest, MessagesWithoutTheBridgeKeyAreRefusedAndLogged) {
    // Goes straight to WebKit's message channel, past the bridge. The script waits for no reply,
    // so the refusal is judged by the log.
    desktop->execute(
        "window.webkit.messageHandlers.tavvel.postMessage(JSON.stringify("
        "  {key: 'guess', id: 1, cmd: 'drain_pending_open_files', args: {}}));");
    EXPECT_TRUE(eventually([] {
        return desktop->app_log().find(
                   "Refused a call from tavvel-app://localhost: it did not come "
                   "from the window's bridge") != std::string::npos;
    })) << desktop->app_log();
}

TEST_F(WindowTest, ShellOperationsFollowTheGrants) {
    // Operations that are granted answer with their value; the ones below that are not granted
    // answer with an error naming the command.
    EXPECT_EQ(desktop->invoke("plugin:app|version"), (Json{{"ok", true}, {"value", "1.6.1"}}));
    EXPECT_EQ(desktop->invoke("plugin:app|name"), (Json{{"ok", true}, {"value", "tavvel"}}));
    EXPECT_EQ(desktop->invoke("plugin:dialog|open"),
              (Json{{"ok", false}, {"value", "Command plugin:dialog|open not allowed by ACL"}}));
    EXPECT_EQ(
        desktop->invoke("plugin:clipboard|write_text", {{"text", "x"}}),
        (Json{{"ok", false}, {"value", "Command plugin:clipboard|write_text not allowed by ACL"}}));
    EXPECT_EQ(desktop->invoke("plugin:window|close"),
              (Json{{"ok", false}, {"value", "Command plugin:window|close not allowed by ACL"}}));
    // Only the refusal is checked here, not its words; which addresses the opener admits is tested
    // case by case in LinkOpener.
    Json refused_open = desktop->invoke("plugin:shell|open", {{"path", "http://outside.invalid/"}});
    EXPECT_EQ(refused_open["ok"], false) << refused_open.dump();
}

TEST_F(WindowTest, EventsFromThePageReachItsListeners) {
    // The event makes a round trip: the page sends it through the bridge, and the listener that
    // fills the page's #events list has to receive it. The payload is compared as shown text, so
    // its exact JSON spelling counts.
    desktop->invoke("plugin:event|emit",
                    {{"event", "menu:command"}, {"payload", {{"id", "test"}}}});
    EXPECT_TRUE(eventually([] {
        return desktop->execute(
                   "const li = document.querySelector('#events li[data-event=\"menu:command\"] "
                   "code');"
                   "return li ? li.textContent : null;") == "{\"id\":\"test\"}";
    }));
}

TEST_F(WindowTest, SecondLaunchWithAFileReachesTheFirstInstance) {
    // The space in the name shows that the path arrives as one argument and is not split on the
    // way.
    auto file = desktop->root() / "home" / "second launch.md";
    std::ofstream(file) << "# hello\n";
    // Launched with the running session's environment, so both launches share the same display and
    // data folders.
    Child second =
        spawn({kBinary.string(), file.string()}, desktop->env(), desktop->root() / "second.log");
    // Ending by itself with 0 is the sign of the hand-over: a launch that became an instance of
    // its own would still be running when the 30 seconds are up.
    ASSERT_EQ(wait_exit(second, std::chrono::seconds(30)), 0)
        << "the second launch did not hand over";

    // The core announced the file to the page ...
    Json expected = Json::array({file.string()});
    EXPECT_TRUE(eventually([&] {
        Json shown = desktop->execute(
            "const li = document.querySelector('#events li[data-event=\"open-files-requested\"] "
            "code');"
            "return li ? li.textContent : null;");
        // The parse is told not to throw: text that is not JSON gives a discarded value, which
        // equals no list, so the wait just goes on.
        return shown.is_string() &&
               Json::parse(shown.get<std::string>(), nullptr, false) == expected;
    })) << desktop->app_log();
    // ... and queued it for the drain command; a second drain is empty.
    auto [state, text] = run_in_form("drain_pending_open_files", "{}");
    EXPECT_EQ(state, "ok");
    EXPECT_EQ(Json::parse(text, nullptr, false), expected);
    // This also leaves the queue empty for the cases that expect "[]" from the same command.
    EXPECT_EQ(run_in_form("drain_pending_open_files", "{}").second, "[]");
    // Still one window.
    EXPECT_EQ(desktop->invoke("plugin:window|get_all_windows")["value"], Json::array({"main"}));
    // The two arguments are the program's path and the file.
    EXPECT_NE(desktop->app_log().find("Single-instance: secondary launch, 2 arg(s)"),
              std::string::npos);
}

// The installed desktop entry: the system's URL opener, with the install prefix among the
// data folders, hands a tavvel:// link to the installed program, which passes it to the
// instance that runs.
TEST_F(WindowTest, ATavvelLinkOpenedByTheDesktopReachesTheRunningInstance) {
    const auto prefix = desktop->root() / "installed";
    // cmake --install takes the build folder, here the parent of the folder with the executables,
    // and copies into a prefix under the session's root, so nothing is installed on the machine
    // itself.
    Child install = spawn(
        {TAVVEL_CMAKE_COMMAND, "--install",
         std::filesystem::path(TAVVEL_BIN_DIR).parent_path().string(), "--prefix", prefix.string()},
        desktop->env(), desktop->root() / "install.log");
    ASSERT_EQ(wait_exit(install, std::chrono::seconds(120)), 0)
        << std::ifstream(desktop->root() / "install.log").rdbuf();

    auto env = desktop->env();
    // The prefix comes first, so its desktop entry is found before one of the system's; /usr/share
    // stays in the list for the system's own data.
    env["XDG_DATA_DIRS"] = (prefix / "share").string() + ":/usr/share";
    const std::string link = "tavvel://import?url=https%3A%2F%2Fexample.com%2Fcontract.docx";
    Child opener = spawn({"xdg-open", link}, env, desktop->root() / "xdg-open.log");
    // A 0 only says that the opener did its part. Whether the link arrived is judged by the
    // running instance's log and by its queue.
    ASSERT_EQ(wait_exit(opener, std::chrono::seconds(30)), 0)
        << std::ifstream(desktop->root() / "xdg-open.log").rdbuf();

    // The running instance got the installed program's arguments and took the link as one.
    EXPECT_TRUE(eventually([] {
        return desktop->app_log().find("Opened with 1 deep link(s)") != std::string::npos;
    })) << desktop->app_log();
    EXPECT_NE(desktop->app_log().find("Single-instance: secondary launch, 2 arg(s)"),
              std::string::npos);
    // Queued for the page, which drains it into one import request waiting for the user.
    const Json drained = desktop->invoke("drain_pending_deeplink_imports")["value"];
    // Asserted, because the next line reads the first entry.
    ASSERT_EQ(drained.size(), 1u) << drained.dump();
    EXPECT_EQ(drained[0]["display_url"], "example.com/contract.docx");
    EXPECT_EQ(desktop->invoke("plugin:window|get_all_windows")["value"], Json::array({"main"}));
}

// The window asks the display's clipboard, which nobody has filled on this desktop.
TEST_F(WindowTest, ClipboardHasNoTextOnAFreshDisplay) {
    // The ok part matters as much as the false: the clipboard was asked and has no text, which is
    // not the same as a failed question.
    EXPECT_EQ(desktop->invoke("clipboard_has_text"), (Json{{"ok", true}, {"value", false}}));
}

TEST_F(WindowTest, NavigationToAnOutsideAddressIsRefused) {
    // The variable lives only as long as this document. Reading it back afterwards shows that the
    // page was not replaced or loaded again, which the address alone would not tell. Names under
    // .invalid never resolve, so no network is needed.
    desktop->execute("window.__stillHere = 'yes'; location.href = 'https://outside.invalid/page';");
    EXPECT_TRUE(eventually([] {
        return desktop->app_log().find("navigation refused: https://outside.invalid") !=
               std::string::npos;
    })) << desktop->app_log();
    EXPECT_EQ(desktop->current_url(), "tavvel-app://localhost/index.html");
    EXPECT_EQ(desktop->execute("return window.__stillHere;"), "yes");
}

TEST_F(WindowTest, NewWindowsAreRefused) {
    // Uses the application's own address, so the refusal is shown to concern new windows as such
    // and not just outside pages.
    EXPECT_EQ(desktop->execute("return window.open('tavvel-app://localhost/index.html') === null;"),
              true);
    EXPECT_TRUE(eventually([] {
        return desktop->app_log().find("new window refused: tavvel-app://localhost") !=
               std::string::npos;
    })) << desktop->app_log();
    EXPECT_EQ(desktop->invoke("plugin:window|get_all_windows")["value"], Json::array({"main"}));
}

TEST_F(WindowTest, NavigationToTheLoopbackAssetHostIsRefused) {
    // The name resolves to this machine: any local web server could take over the window.
    LoopbackPage server;
    // Port 0 means that the server did not start, and then a count of no requests would prove
    // nothing.
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    // Each target is paired with the beginning of its log line. The line stops before the port,
    // which differs from run to run, and the scheme keeps the http and https lines apart.
    const std::pair<std::string, std::string> cases[] = {
        {"http://tavvel.localhost:" + port + "/", "navigation refused: http://tavvel.localhost"},
        {"https://tavvel.localhost:" + port + "/", "navigation refused: https://tavvel.localhost"},
        {"http://127.0.0.1:" + port + "/", "navigation refused: http://127.0.0.1"},
    };
    for (const auto& [target, line] : cases) {
        SCOPED_TRACE(target);
        const std::size_t before = count_of(desktop->app_log(), line);
        desktop->execute("window.__stillHere = 'yes'; location.href = arguments[0];",
                         Json::array({target}));
        EXPECT_TRUE(eventually([&] { return count_of(desktop->app_log(), line) > before; }))
            << desktop->app_log();
        EXPECT_EQ(desktop->current_url(), kEntryUrl);
        EXPECT_EQ(desktop->execute("return window.__stillHere;"), "yes");
    }
    // Checked after all the targets. The counter moves on a bare connection, so even an https
    // attempt that got no further than its handshake would show.
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(WindowTest, BridgeKeyStaysHiddenFromPatchedGlobals) {
    // Page code replaces every global and prototype method the bridge could reach at call
    // time and notes each string it is handed; the key (64 hex digits) must not be among them.
    Json seen = desktop->execute_async(R"JS(
      const done = arguments[0];
      const strings = [];
      const ownKeys = Reflect.ownKeys, describe = Object.getOwnPropertyDescriptor;
      const hexKey = /[0-9a-f]{64}/;
      const note = (v, depth) => {
        if (typeof v === "string") { strings.push(v); return; }
        if (depth > 3 || v === null || typeof v !== "object") return;
        if (v instanceof Headers) { Headers.prototype.forEach.call(v, (x, k) => strings.push(k, x)); return; }
        for (const k of ownKeys(v)) {
          const d = describe(v, k);
          if (d && "value" in d) note(d.value, depth + 1);
        }
      };
      const restore = [];
      const wrap = (owner, name) => {
        const original = owner[name];
        restore.push(() => { owner[name] = original; });
        owner[name] = function (...args) { note(this, 1); note(args, 0); return Reflect.apply(original, this, args); };
      };
      const watch = (name) => {
        restore.push(() => { delete Object.prototype[name]; });
        Object.defineProperty(Object.prototype, name, { configurable: true,
          get() { note(this, 1); return undefined; },
          set(v) { note(v, 0); Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); } });
      };
      wrap(JSON, "stringify"); wrap(Object, "assign"); wrap(window, "fetch");
      wrap(window, "encodeURIComponent"); wrap(ArrayBuffer, "isView");
      wrap(Function.prototype, "call"); wrap(Function.prototype, "apply"); wrap(Function.prototype, "bind");
      wrap(Promise.prototype, "then"); wrap(Map.prototype, "set"); wrap(Map.prototype, "get");
      wrap(Headers.prototype, "append"); wrap(Headers.prototype, "set");
      wrap(Response.prototype, "json");
      wrap(Object.getPrototypeOf(window.webkit.messageHandlers.tavvel), "postMessage");
      // Objects made through Object.create tell what is stored into them.
      const create = Object.create;
      restore.push(() => { Object.create = create; });
      Object.create = (...args) => new Proxy(create(...args), {
        set(target, name, value) { note(value, 0); target[name] = value; return true; } });
      for (const name of ["toJSON", "key", "Tavvel-Bridge-Key", "headers", "signal", "window",
                          "cache", "credentials", "integrity", "mode", "redirect", "referrer"])
        watch(name);
      const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
      const calls = [
        settle(window.__TAVVEL__.invoke("drain_pending_open_files", {})),
        settle(window.__TAVVEL__.invoke("no_such_command", new Uint8Array([1, 2]), { headers: { "X-Part": "1" } })),
      ];
      Promise.all(calls).then((answers) => {
        restore.reverse().forEach((undo) => undo());
        done({ answers, leaked: strings.filter((s) => hexKey.test(s)).length, noted: strings.length });
      });
    )JS");
    // Patches are undone in reverse order before the script answers, so the cases after this one
    // get the original globals back.
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    // The pattern is not anchored, so a key inside a longer string counts as well. The traps look
    // through receivers and arguments down to nested objects, reading property descriptors rather
    // than properties so that no getter runs. The number of strings noted is printed on failure.
    EXPECT_EQ(seen["leaked"], 0) << "strings seen: " << seen["noted"];
    // The calls must still succeed and fail as usual while the globals are replaced; otherwise
    // finding no key could just mean that the bridge did not work. One call has plain arguments,
    // the other raw bytes and a header.
    EXPECT_EQ(seen["answers"],
              Json::array({{{"ok", true}, {"value", Json::array()}},
                           {{"ok", false}, {"value", "Command no_such_command not found"}}}));
}

TEST_F(WindowTest, PagesOfOtherOriginsCannotCallCommands) {
    // The blank page is allowed, shares nothing of the bridge, and a message from it is refused
    // before its key is even read.
    const std::string refused = "Refused a call from about://: not a page of the application";
    const std::size_t before = count_of(desktop->app_log(), refused);
    desktop->execute("location.href = 'about:blank';");
    // Asserted, since the scripts that follow would otherwise run in the application's page and
    // prove nothing about another origin. TearDown brings the window back.
    ASSERT_TRUE(eventually([] { return desktop->current_url() == "about:blank"; }))
        << desktop->current_url();
    EXPECT_EQ(desktop->execute("return typeof window.__TAVVEL__;"), "undefined");
    desktop->execute(
        "window.webkit.messageHandlers.tavvel.postMessage(JSON.stringify("
        "  {key: 'guess', id: 1, cmd: 'drain_pending_open_files', args: {}}));");
    EXPECT_TRUE(eventually([&] { return count_of(desktop->app_log(), refused) > before; }))
        << desktop->app_log();
    Json keyless = desktop->execute_async(
        "const done = arguments[0];"
        "fetch('tavvel-app://localhost/__invoke/drain_pending_open_files', {method: 'POST', "
        "body: 'x', headers: {'Tavvel-Bridge-Key': 'guess'}}).then((r) => done(r.status), () => "
        "done('failed'));");
    // Refused by the scheme, or not even let through by the web view.
    EXPECT_TRUE(keyless == 403 || keyless == "failed") << keyless.dump();
}

TEST_F(WindowTest, FramesCannotCallCommands) {
    const std::string refused =
        "Refused a call from tavvel-app://localhost: it did not come from the window's bridge";
    // The sandbox allows scripts but not the same origin, so the frame gets an opaque origin and
    // reading the parent's bridge throws. Returning the element gives a WebDriver reference to it,
    // which the frame command below needs.
    Json frame = desktop->execute(
        "const f = document.createElement('iframe'); f.id = 'probe';"
        "f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<p>frame</p>';"
        "document.body.appendChild(f); return f;");
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    Json to = {{"id", frame}};
    // Without this switch the probes below would run in the top page, where the bridge does exist.
    ASSERT_EQ(desktop->command("POST", "/frame", &to).status, 200);
    // Waits for the frame's own text, as a new frame may still hold an empty document when it is
    // first entered.
    ASSERT_TRUE(eventually([] {
        return desktop->execute("return document.body && document.body.textContent;") == "frame";
    }));
    Json inside = desktop->execute(
        "let parentBridge; try { parentBridge = typeof window.parent.__TAVVEL__; } catch (e) { "
        "parentBridge = 'blocked'; }"
        "const channel = window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers.tavvel;"
        "return { bridge: typeof window.__TAVVEL__, parentBridge, channel: !!channel };");
    EXPECT_EQ(inside["bridge"], "undefined") << inside.dump();
    EXPECT_EQ(inside["parentBridge"], "blocked") << inside.dump();
    // WebKit hands the message channel to every frame and does not say which one posted:
    // only the key, which the top frame's bridge alone holds, tells the bridge apart.
    EXPECT_EQ(inside["channel"], true) << inside.dump();
    // Counted first, because the case that posts a guessed key from the top page logs this very
    // line in the same session.
    const std::size_t before = count_of(desktop->app_log(), refused);
    desktop->execute(
        "window.webkit.messageHandlers.tavvel.postMessage(JSON.stringify("
        "  {key: 'guess', id: 1, cmd: 'drain_pending_open_files', args: {}}));");
    EXPECT_TRUE(eventually([&] { return count_of(desktop->app_log(), refused) > before; }))
        << desktop->app_log();
    Json top = {{"id", nullptr}};
    // Back to the top document before the removal, as the frame element belongs to that document
    // and cannot be found from inside the frame.
    desktop->command("POST", "/frame", &top);
    desktop->execute("document.getElementById('probe').remove();");
}

TEST_F(WindowTest, ResponsesOfThePrivateSchemeCarryTheirContentType) {
    Json answers = desktop->execute_async(R"JS(
      const done = arguments[0];
      const script = document.querySelector("script[src]").getAttribute("src");
      const style = document.querySelector("link[rel=stylesheet]").getAttribute("href");
      const paths = ["/", "/index.html", "/no/such/page", script, style, "/tavvel.svg"];
      const head = (r) => ({ status: r.status, type: r.headers.get("content-type"),
                             policy: r.headers.get("content-security-policy") !== null });
      Promise.all([
        ...paths.map((p) => fetch(p).then(head)),
        fetch("/__invoke/drain_pending_open_files", { method: "POST", body: "x" }).then(head),
      ]).then(done, (e) => done(String(e)));
    )JS");
    // If any request fails the script answers with the error's text, and this check prints it
    // instead of a long comparison.
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    // In the order of the requests: an unknown path is answered with status 200 as HTML, like the
    // index page; the policy comes with HTML answers and not with the script, style or image; and
    // the last entry is the command call without a key, refused with a JSON body.
    const Json expected = Json::array({
        {{"status", 200}, {"type", "text/html"}, {"policy", true}},
        {{"status", 200}, {"type", "text/html"}, {"policy", true}},
        {{"status", 200}, {"type", "text/html"}, {"policy", true}},
        {{"status", 200}, {"type", "text/javascript"}, {"policy", false}},
        {{"status", 200}, {"type", "text/css"}, {"policy", false}},
        {{"status", 200}, {"type", "image/svg+xml"}, {"policy", false}},
        {{"status", 403}, {"type", "application/json"}, {"policy", false}},
    });
    EXPECT_EQ(answers, expected) << answers.dump(1);
}

TEST_F(WindowTest, FailureToBuildTheContextExitsWithItsMessage) {
    // Without random bytes there is no bridge key: the launch stops before any window.
    auto root = desktop->root() / "no-random";
    for (const char* d : {"data", "config", "home"}) std::filesystem::create_directories(root / d);
    // Names a random generator that OpenSSL does not have, so its requests for random bytes fail.
    // The file takes effect only through OPENSSL_CONF in the environment of the process launched
    // below.
    std::ofstream(root / "openssl.cnf") << "openssl_conf = init\n[init]\nrandom = random\n"
                                           "[random]\nrandom = NO-SUCH-GENERATOR\n";
    auto env = desktop->env();
    env["OPENSSL_CONF"] = (root / "openssl.cnf").string();
    // Folders of its own keep this launch apart from the settings and data of the session that is
    // running.
    env["HOME"] = (root / "home").string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    auto log = root / "out.log";
    Child app = spawn({kBinary.string()}, env, log);
    EXPECT_EQ(wait_exit(app, std::chrono::seconds(30)), 101);
    if (app.pid > 0) stop(app);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("The application context failed during creation: the bridge key "
                              "could not be made: no random bytes are available."),
              std::string::npos)
        << text.str();
}

TEST(LinkOpener, AdmitsOnlyWholeHttpsAddresses) {
    // The pattern the program runs with, from its own manifest.
    const std::string pattern = tavvel_lib::shell::build_manifest().open_pattern;
    const std::pair<std::string, bool> cases[] = {
        {"https://example.com/", true}, {"https://x", true},     {"https://", false},
        {"http://example.com/", false}, {"mailto:a@b.c", false}, {"tel:+4812345", false},
        {" https://x", false},          {"https://a\nb", false}, {"HTTPS://x", false},
    };
    for (const auto& [address, allowed] : cases)
        EXPECT_EQ(tavvel_lib::shell::gtk::shell_open_allowed(pattern, address), allowed) << address;
}

// Accelerated compositing stays WebKit's default wherever a GPU can draw: only a render node
// says so (a card node alone is a display without a render engine for this user).
TEST(Compositing, AGpuIsARenderNodeInTheDeviceFolder) {
    struct Case {
        std::vector<std::string> nodes;
        bool gpu;
    };
    // The name must begin with renderD, as "xrenderD128" shows, while its number is free: 128 and
    // 129 both count. Other entries beside it do not matter.
    const Case cases[] = {
        {{}, false},
        {{"card0"}, false},
        {{"card0", "renderD128"}, true},
        {{"by-path", "renderD129"}, true},
        {{"xrenderD128"}, false},
    };
    for (const auto& c : cases) {
        tavvel_test::TempDir dri("tavvel-dri");
        // Ordinary empty files will do, since the answer depends on names in the folder and not on
        // real devices.
        for (const auto& n : c.nodes) tavvel_test::write_file(dri / n, "");
        EXPECT_EQ(tavvel_lib::shell::gtk::has_render_node(dri.path()), c.gpu)
            << testing::PrintToString(c.nodes);
    }
    tavvel_test::TempDir none("tavvel-dri");
    // A folder that does not exist means no GPU, not an error.
    EXPECT_FALSE(tavvel_lib::shell::gtk::has_render_node(none / "missing"));
}

}  // namespace

namespace {

// A launch with a saved window state opens at the saved size and saves the new one when
// the window closes.
TEST(WindowStateRestore, OpensAtTheSavedSizeAndSavesOnClose) {
    // Declared outside the callback, which fills it in, because the path is needed again after the
    // window has closed.
    std::filesystem::path state_file;
    DesktopSession desktop(
        kBinary, [&](const std::filesystem::path& root) {
            auto data = root / "data" / "com.tavvel.app";
            std::filesystem::create_directories(data);
            state_file = data / ".window-state.json";
            std::ofstream(state_file)
                << R"({"main": {"width": 1000, "height": 700, "maximized": false}})";
        });
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    Json size;
    ASSERT_TRUE(eventually([&] {
        size = desktop.invoke("plugin:window|inner_size")["value"];
        return size.is_object();
    }));
    EXPECT_EQ(size["width"], 1000) << size.dump();
    EXPECT_EQ(size["height"], 700) << size.dump();

    // Differs from the saved 1000 by 700 in both sides, so finding 1100 in the file later proves
    // that this run wrote it.
    Json rect = {{"width", 1100}, {"height", 750}};
    desktop.command("POST", "/window/rect", &rect);
    // The new size has to be in effect before the window goes; otherwise the close could save the
    // old one.
    ASSERT_TRUE(eventually(
        [&] { return desktop.invoke("plugin:window|inner_size")["value"]["width"] == 1100; }));
    // Closing through plugin:window|close is not granted to the page, so the case ends the window
    // with destroy. The answer is not looked at, as the page that asked goes away with the window.
    desktop.invoke("plugin:window|destroy");
    Json saved;
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(state_file);
        std::stringstream ss;
        ss << in.rdbuf();
        // The file may be missing or half written while it is polled. Parsing without exceptions
        // turns that into a value that is not an object, and the next round reads the file again.
        saved = Json::parse(ss.str(), nullptr, false);
        return saved.is_object() && saved["main"].is_object() && saved["main"]["width"] == 1100;
    })) << saved.dump();
    EXPECT_EQ(saved["main"]["height"], 750);
    EXPECT_EQ(saved["main"]["maximized"], false);
}

}  // namespace

namespace {

TEST(NoDisplay, RunsWithoutAWindowAndSaysWhy) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's
    // in place.
    char tmpl[] = "/tmp/tavvel-nodisplay-XXXXXX";
    std::filesystem::path root = mkdtemp(tmpl);
    auto log = root / "out.log";
    // Both display variables are set but empty, so neither X11 nor Wayland offers a display. The
    // home, data and config folders are named but not created here, unlike in the case without
    // random bytes.
    Child app = spawn({kBinary.string()},
                      {{"DISPLAY", ""},
                       {"WAYLAND_DISPLAY", ""},
                       {"HOME", (root / "home").string()},
                       {"XDG_DATA_HOME", (root / "data").string()},
                       {"XDG_CONFIG_HOME", (root / "config").string()}},
                      log);
    // Opens the log anew on each call, since the program goes on writing to it while the test
    // waits.
    auto text = [&] {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    EXPECT_TRUE(eventually([&] { return text().find("Start-up complete") != std::string::npos; }))
        << text();
    // Read without another wait: the reason has to be in the log by the time start-up is reported
    // as complete.
    EXPECT_NE(text().find("Tavvel is running without a window: no display is available"),
              std::string::npos)
        << text();
    // The program keeps running without a window, so it has to be stopped, and must then end with
    // 0. The folder is removed only afterwards, when nothing writes into it any more.
    EXPECT_EQ(stop(app), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
