#include "window/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "util/hash.hpp"

using tavvel_lib::Json;

namespace tavvel_window_test {

namespace {

Json value_of_reply(const HttpReply& r) {
    return r.body.is_object() && r.body.contains("value") ? r.body["value"] : Json(nullptr);
}

std::string error_of(const HttpReply& r) {
    const Json value = value_of_reply(r);
    return value.is_object() && value["error"].is_string() ? value["error"].get<std::string>() : "";
}

bool stale(const HttpReply& r) { return error_of(r) == "stale element reference"; }

// A pointer move onto the middle of the element `id`, taking `duration` ms.
Json move_onto(const std::string& id, int duration) {
    return Json{{"type", "pointerMove"},
                {"duration", duration},
                {"origin", {{kElementKey, id}}},
                {"x", 0},
                {"y", 0}};
}

Json mouse(Json actions) {
    return Json::array({{{"type", "pointer"},
                         {"id", "mouse"},
                         {"parameters", {{"pointerType", "mouse"}}},
                         {"actions", std::move(actions)}}});
}

}  // namespace

std::filesystem::path failure_png(const std::string& name) {
    return std::filesystem::path(TAVVEL_BIN_DIR).parent_path() / "window-test-failures" /
           (name + ".png");
}

void report_failure(DesktopSession& desktop) {
    if (!desktop.ok() || !::testing::Test::HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto png = failure_png(info ? info->name() : "unnamed");
    if (Page(desktop).screenshot(png)) std::cerr << "screenshot of the failure: " << png << "\n";
    std::cerr << "application log:\n" << desktop.app_log() << "\n";
}

Page::Page(DesktopSession& desktop)
    : command_([&desktop](const std::string& m, const std::string& p, const Json* b) {
          return desktop.command(m, p, b);
      }) {}

Page::Page(const std::unique_ptr<DesktopSession>& desktop)
    : command_([&desktop](const std::string& m, const std::string& p, const Json* b) {
          return desktop->command(m, p, b);
      }) {}

HttpReply Page::command(const std::string& method, const std::string& path,
                        const Json* body) const {
    return command_(method, path, body);
}

Json Page::execute(const std::string& script, Json args) const {
    Json body = {{"script", script}, {"args", args}};
    return value_of_reply(command("POST", "/execute/sync", &body));
}

Json Page::execute_async(const std::string& script, Json args) const {
    Json body = {{"script", script}, {"args", args}};
    return value_of_reply(command("POST", "/execute/async", &body));
}

bool Page::ready(bool accept_legal) const {
    // The program's whole start-up comes first, which a busy machine stretches to tens of
    // seconds.
    if (!eventually(
            [&] {
                return execute("return document.body && document.body.dataset.ready === 'true';") ==
                       true;
            },
            kStartLimit))
        return false;
    if (!accept_legal || execute("return !!document.getElementById('legal-acceptance');") != true)
        return true;
    return click("#legal-accept") && eventually([&] {
               return execute("return !document.getElementById('legal-acceptance');") == true;
           });
}

std::string Page::find(const std::string& css) const {
    std::string id;
    eventually([&] {
        Json query = {{"using", "css selector"}, {"value", css}};
        auto reply = command("POST", "/element", &query);
        if (reply.status != 200 || !reply.body["value"].contains(kElementKey)) return false;
        id = reply.body["value"][kElementKey].get<std::string>();
        return true;
    });
    return id;
}

HttpReply Page::on_elements(const std::vector<std::string>& css, const ElementAction& act) const {
    HttpReply reply;
    for (int attempt = 0; attempt < kStaleTries; ++attempt) {
        std::vector<std::string> ids;
        for (const auto& c : css) {
            ids.push_back(find(c));
            if (ids.back().empty()) {
                std::cerr << "no element matches " << c << "\n";
                return HttpReply{};
            }
        }
        reply = act(ids);
        if (!stale(reply)) return reply;
    }
    return reply;
}

bool Page::click(const std::string& css) const {
    HttpReply reply;
    // Something else may take the click for a while (a toast over it, a panel that is still
    // laying out): tried again until the deadline. An element that never came or stayed stale
    // ends it.
    eventually([&] {
        reply = on_elements({css}, [&](const std::vector<std::string>& ids) {
            // The driver does not scroll a control that is cut at the edge of the page's
            // scrolled area; a user would scroll it into sight first. One wholly in the window
            // that takes the click at its middle stays where it is.
            execute(
                "const e = document.querySelector(arguments[0]); if (!e) return;"
                "const r = e.getBoundingClientRect();"
                "const inside = r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight &&"
                "  r.right <= window.innerWidth;"
                "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / "
                "2);"
                "if (!inside || !hit || !e.contains(hit)) e.scrollIntoView({block: 'center'});",
                Json::array({css}));
            Json none = Json::object();
            return command("POST", "/element/" + ids.front() + "/click", &none);
        });
        return reply.status == 200 || reply.status == 0 || stale(reply);
    });
    if (reply.status != 200) std::cerr << "click on " << css << ": " << reply.body.dump() << "\n";
    return reply.status == 200;
}

bool Page::keys(const std::string& text, const std::string& chord) const {
    return keys(text, chord.empty() ? std::vector<std::string>{} : std::vector{chord});
}

bool Page::keys(const std::string& text, const std::vector<std::string>& held) const {
    // A long text goes in pieces, each one command within the driver's bound: on a busy
    // machine a key takes a good part of a second.
    std::size_t i = 0;
    do {
        Json actions = Json::array();
        for (const auto& h : held) actions.push_back({{"type", "keyDown"}, {"value", h}});
        for (std::size_t keys = 0; i < text.size() && keys < kKeysPerCommand; ++keys) {
            // The WebDriver keys are three bytes of UTF-8; the text typed here is ASCII.
            std::size_t n = (static_cast<unsigned char>(text[i]) >= 0xE0) ? 3 : 1;
            std::string key = text.substr(i, n);
            actions.push_back({{"type", "keyDown"}, {"value", key}});
            actions.push_back({{"type", "keyUp"}, {"value", key}});
            i += n;
        }
        for (auto h = held.rbegin(); h != held.rend(); ++h)
            actions.push_back({{"type", "keyUp"}, {"value", *h}});
        if (!perform(Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})))
            return false;
    } while (i < text.size());
    return true;
}

HttpReply Page::hold(const Json& sources) const {
    Json body = {{"actions", sources}};
    auto reply = command("POST", "/actions", &body);
    if (reply.status != 200) std::cerr << "actions: " << reply.body.dump() << "\n";
    return reply;
}

void Page::release() const { command("DELETE", "/actions"); }

bool Page::perform(const Json& sources) const {
    const bool done = hold(sources).status == 200;
    release();
    return done;
}

// Each half names its element in its first action only: a stale answer comes before anything
// of the half was done, so doing the half again with the element found anew is safe.
bool Page::drag_start(const std::string& from_css) const {
    auto reply = on_elements({from_css}, [&](const std::vector<std::string>& ids) {
        return hold(mouse(Json::array({move_onto(ids.front(), 0),
                                       {{"type", "pointerDown"}, {"button", 0}},
                                       {{"type", "pointerMove"},
                                        {"duration", 100},
                                        {"origin", "pointer"},
                                        {"x", 0},
                                        {"y", 12}}})));
    });
    if (reply.status != 200) release();
    return reply.status == 200;
}

bool Page::drag_end(const std::string& to_css) const {
    auto reply = on_elements({to_css}, [&](const std::vector<std::string>& ids) {
        return hold(mouse(
            Json::array({move_onto(ids.front(), 300), {{"type", "pointerUp"}, {"button", 0}}})));
    });
    release();
    return reply.status == 200;
}

bool Page::drag(const std::string& from_css, const std::string& to_css) const {
    return drag_start(from_css) && drag_end(to_css);
}

Json Page::value_of(const std::string& css) const {
    return execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;",
                   Json::array({css}));
}

Json Page::text_of(const std::string& css) const {
    return execute(
        "const e = document.querySelector(arguments[0]);"
        "return e && !e.hidden ? e.textContent : null;",
        Json::array({css}));
}

Json Page::details_value(const std::string& label) const {
    return execute(
        "const dt = [...document.querySelectorAll('#details-body dt')]"
        ".find((d) => d.textContent === arguments[0]);"
        "return dt ? dt.nextElementSibling.textContent : null;",
        Json::array({label}));
}

Json Page::tab_dirty(const std::filesystem::path& file) const {
    return execute(
        "const t = [...document.querySelectorAll('#editor-tabs .tab')]"
        ".find((e) => e.dataset.path === arguments[0]);"
        "return t ? t.dataset.dirty : null;",
        Json::array({file.string()}));
}

void Page::watch_policy_violations() const {
    execute(
        "if (!window.__violations) { window.__violations = [];"
        "document.addEventListener('securitypolicyviolation', (e) =>"
        " window.__violations.push(e.blockedURI)); } return true;");
}

tavvel_lib::Json Page::policy_violations() const { return execute("return window.__violations;"); }

std::string Page::editor_text() const {
    Json t = execute(
        "const c = document.querySelector('#editor-surface .cm-content');"
        "return c ? [...c.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n') "
        ": null;");
    return t.is_string() ? t.get<std::string>() : "";
}

void Page::open_at_end(const std::filesystem::path& file) const {
    // An earlier flow may have left another view of the sidebar (the search) in its place.
    if (execute("return document.getElementById('view-tab-workspace')"
                "?.getAttribute('aria-selected') ?? null;") == "false")
        ASSERT_TRUE(click("#view-tab-workspace"));
    ASSERT_TRUE(click(".tree-file[data-path=\"" + file.string() + "\"]"))
        << "the file is not in the tree";
    // A tab the file already had is clean before the click as after it: the editor must show it.
    ASSERT_TRUE(eventually([&] {
        return tab_dirty(file) == "false" &&
               execute("return document.getElementById('editor-path')?.textContent ?? null;") ==
                   file.string();
    })) << "no tab for the file";
    ASSERT_TRUE(click("#editor-surface .cm-content"));
    ASSERT_TRUE(keys(kEnd, kControl));
}

bool Page::screenshot(const std::filesystem::path& png) const {
    // The driver's snapshot waits for the page's next paint, which a page at rest never makes:
    // a pixel in the corner flickers between two invisible shades while it is taken.
    execute(
        "if (!window.__shotTick) {"
        "  const d = document.createElement('div');"
        "  d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;"
        "pointer-events:none;z-index:2147483647';"
        "  document.documentElement.appendChild(d);"
        "  let on = false;"
        "  const step = () => {"
        "    on = !on;"
        "    d.style.background = on ? 'rgba(127,127,127,0.01)' : 'rgba(127,127,127,0.02)';"
        "    window.__shotTick = requestAnimationFrame(step);"
        "  };"
        "  window.__shotDiv = d;"
        "  window.__shotTick = requestAnimationFrame(step);"
        "}");
    auto r = command("GET", "/screenshot");
    execute(
        "cancelAnimationFrame(window.__shotTick); window.__shotDiv?.remove();"
        "window.__shotTick = 0;");
    if (!r.body.is_object() || !r.body["value"].is_string()) {
        std::cerr << "screenshot " << png.filename() << ": " << r.body.dump().substr(0, 300)
                  << "\n";
        return false;
    }
    auto bytes = tavvel_lib::util::base64_decode(r.body["value"].get<std::string>());
    if (!bytes) return false;
    std::filesystem::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary);
    out << *bytes;
    return out.good();
}

bool Page::keep_screen(const std::string& name, const std::string& before) const {
    // Two frames on, the last painted frame shows all the page holds.
    execute_async(before +
                  "const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    return screenshot(std::filesystem::path(TAVVEL_BIN_DIR).parent_path() / "window-screens" /
                      (name + ".png"));
}

}  // namespace tavvel_window_test
