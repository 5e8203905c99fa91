// The content-security policy as the real window holds it, seen from the page: what it
// blocks is counted through securitypolicyviolation events against a loopback server of
// another origin (which then hears of none of it), and what it admits loads. The page's
// updater operations in a build without an update key.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "util/hash.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

// A 1 by 1 PNG.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// One program window serves both tests, so what a test leaves in the page is still there for the
// next one. The first test therefore removes the elements it added before it reports.
class WindowContentPolicy : public ::testing::Test {
  protected:
    // A session that fails to start does not throw here: the constructor returns early with its
    // error set, and SetUp turns that into a test failure.
    static void SetUpTestSuite() { desktop = std::make_unique<DesktopSession>(kBinary); }
    static void TearDownTestSuite() { desktop.reset(); }
    // A fatal assertion here keeps the test body from running. The session is checked before the
    // page, so a failed start is reported with its own error instead of a page that never became
    // ready.
    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready; url " << desktop->current_url();
    }
    // gtest calls this even when SetUp failed, so the guard keeps the failure report away from a
    // session that never came up.
    void TearDown() override {
        if (desktop->ok()) report_failure(*desktop);
    }
    static std::unique_ptr<DesktopSession> desktop;
    // Built during static initialization, while `desktop` is still null. The session exists only
    // once SetUpTestSuite has run, so the page may be used from SetUp on, not earlier.
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> WindowContentPolicy::desktop;

// The page tries to load the same kinds of source from a foreign origin and from data and blob
// URLs. Three independent views must then agree: the load results, the violation events and the
// requests the other server saw.
TEST_F(WindowContentPolicy, OtherOriginsAreBlockedAndDataAndBlobSourcesLoad) {
    tavvel_test::LoopbackFeed other;
    for (const char* path : {"/s.js", "/i.png", "/o.html", "/f.html", "/form", "/fetch", "/f.ttf"})
        other.route(path, [](const httplib::Request&, httplib::Response& res) {
            // Each path gets a real answer, so a request that slipped through would be recorded by
            // the server. The body is no valid image or font, so for those an error event alone
            // does not prove a block; the violations and the empty request list do.
            res.set_content("x", "text/plain");
        });
    // FontFace.load() rejects data it cannot decode, so the data URL has to carry a genuine font
    // for "loaded" to mean that the policy admitted it.
    const std::string font = tavvel_lib::util::base64_encode(
        tavvel_test::read_file("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"));
    ASSERT_FALSE(font.empty());
    // The script receives the three values below, and WebDriver appends the `done` callback as the
    // fourth. The violation listener is registered before the first load starts, so no event is
    // missed.
    Json seen = desktop->execute_async(R"JS(
      const [base, png, font, done] = arguments;
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
      const settled = (el) => new Promise((r) => {
        el.addEventListener("load", () => r("loaded"));
        el.addEventListener("error", () => r("blocked"));
      });
      const image = (src) => { const i = new Image(); const p = settled(i); i.src = src; return p; };
      const add = (el) => { el.hidden = true; document.body.appendChild(el); return el; };
      const script = document.createElement("script");
      const scriptDone = settled(script);
      script.src = base + "/s.js";
      add(script);
      const inline = document.createElement("script");
      window.__inlineRan = false;
      inline.textContent = "window.__inlineRan = true;";
      add(inline);
      const object = document.createElement("object");
      object.data = base + "/o.html";
      object.type = "text/html";
      // An object that is not shown loads nothing, so this one is, out of the way.
      object.width = object.height = 10;
      document.body.appendChild(object);
      const frame = document.createElement("iframe");
      frame.src = base + "/f.html";
      add(frame);
      const form = add(document.createElement("form"));
      form.method = "post";
      form.action = base + "/form";
      form.submit();
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const blob = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
      const face = (name, src) => new FontFace(name, "url(" + src + ")").load()
        .then(() => "loaded", () => "blocked");
      Promise.all([
        scriptDone,
        image(base + "/i.png"),
        fetch(base + "/fetch").then(() => "loaded", () => "blocked"),
        image("data:image/png;base64," + png),
        image(blob),
        face("DataFont", "data:font/ttf;base64," + font),
        face("RemoteFont", base + "/f.ttf"),
      ]).then((loads) => {
        // Frames, objects, forms and inline scripts say nothing but their violation: wait for all
        // eight, bounded.
        const until = Date.now() + 15000;
        const finish = () => {
          if (violations.length >= 8 || Date.now() > until) {
            [script, inline, object, frame, form].forEach((el) => el.remove());
            URL.revokeObjectURL(blob);
            done({ loads, violations, inlineRan: window.__inlineRan });
          } else {
            setTimeout(finish, 50);
          }
        };
        finish();
      });
    )JS",
                                       Json::array({other.url(""), kPng, font}));
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    // The results keep the order of the Promise.all list: remote script, remote image, fetch, data
    // image, blob image, data font, remote font.
    EXPECT_EQ(seen["loads"], Json::array({"blocked", "blocked", "blocked", "loaded", "loaded",
                                          "loaded", "blocked"}))
        << seen.dump();
    EXPECT_EQ(seen["inlineRan"], false);
    std::set<std::string> directives;
    int inline_scripts = 0;
    // An inline script has no URL, so its event carries the word "inline" and is counted apart.
    // The others must name an address that starts with the other server's base.
    for (const auto& v : seen["violations"]) {
        const std::string blocked = v["blocked"].get<std::string>();
        if (blocked == "inline") {
            ++inline_scripts;
            EXPECT_EQ(v["directive"], "script-src-elem");
            continue;
        }
        EXPECT_EQ(blocked.rfind(other.url(""), 0), 0u) << v.dump();
        directives.insert(v["directive"].get<std::string>());
    }
    EXPECT_EQ(inline_scripts, 1) << seen.dump();
    // Compared as a set because the events come in no fixed order. The inline script's directive
    // is not added above, so "script-src-elem" here stands for the remote script.
    EXPECT_EQ(directives,
              (std::set<std::string>{"script-src-elem", "img-src", "connect-src", "object-src",
                                     "frame-src", "form-action", "font-src"}))
        << seen.dump();
    // Seven remote loads plus one inline script make eight. The set hides repeats, so only this
    // count would show a directive that was violated twice.
    EXPECT_EQ(seen["violations"].size(), 8u) << seen.dump();
    // Nothing that was blocked reached the other origin.
    EXPECT_TRUE(other.asked().empty()) << other.asked().size();
    // A form that was let through would have navigated the window to the other server.
    EXPECT_EQ(desktop->current_url(), "tavvel-app://localhost/index.html");
}

TEST_F(WindowContentPolicy, UpdaterOperationsSayThisBuildHasNoUpdates) {
    for (const char* op : {"check", "download", "install", "download_and_install"})
        EXPECT_EQ(desktop->invoke(std::string("plugin:updater|") + op),
                  (Json{{"ok", false}, {"value", "Updates are not set up in this build."}}))
            << op;
    // This command is turned away by the permission list, so its message differs from the one the
    // four operations above give.
    EXPECT_EQ(desktop->invoke("plugin:updater|set_endpoints"),
              (Json{{"ok", false},
                    {"value", "Command plugin:updater|set_endpoints not allowed by ACL"}}));
}

}  // namespace
