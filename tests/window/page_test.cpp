// The page helpers against a driver of our own that answers "stale element reference" for
// the elements a case names, as WebDriver does for an element a re-render replaced: the
// helper finds the element again by its locator, a bounded number of times, and a drag goes
// on from where it stood without a second press or an early release.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

// Every find makes a new element, named "<css>@<n>" for the n-th find of that locator. An
// element in `stale` (or every element, with `always_stale`) is refused; what the driver did
// is written to `log`.
struct FakeDriver {
    std::set<std::string> stale;
    bool always_stale = false;
    std::map<std::string, int> finds;
    std::vector<std::string> log;

    bool refused(const std::string& id) const { return always_stale || stale.contains(id); }

    static HttpReply stale_reply() {
        return {404,
                {{"value",
                  {{"error", "stale element reference"},
                   {"message", "The element is no longer in the document."}}}}};
    }

    HttpReply operator()(const std::string& method, const std::string& path, const Json* body) {
        if (method == "POST" && path == "/element") {
            const std::string css = (*body)["value"].get<std::string>();
            const std::string id = css + "@" + std::to_string(++finds[css]);
            return {200, {{"value", {{kElementKey, id}}}}};
        }
        if (method == "POST" && path == "/execute/sync") return {200, {{"value", nullptr}}};
        if (method == "DELETE" && path == "/actions") {
            log.push_back("release");
            return {200, {{"value", nullptr}}};
        }
        const std::string element = "/element/";
        if (method == "POST" && path.starts_with(element) && path.ends_with("/click")) {
            const std::string id = path.substr(
                element.size(), path.size() - element.size() - std::string("/click").size());
            if (refused(id)) {
                log.push_back("stale " + id);
                return stale_reply();
            }
            log.push_back("click " + id);
            return {200, {{"value", nullptr}}};
        }
        if (method == "POST" && path == "/actions") {
            // The whole list is checked first: a stale element ends it before any of it is done.
            const Json& actions = (*body)["actions"][0]["actions"];
            for (const auto& a : actions) {
                if (a.contains("origin") && a["origin"].is_object()) {
                    const std::string id = a["origin"][kElementKey].get<std::string>();
                    if (refused(id)) {
                        log.push_back("stale " + id);
                        return stale_reply();
                    }
                }
            }
            for (const auto& a : actions) {
                const std::string type = a["type"].get<std::string>();
                if (type == "pointerDown")
                    log.push_back("down");
                else if (type == "pointerUp")
                    log.push_back("up");
                else if (a["origin"].is_object())
                    log.push_back("move " + a["origin"][kElementKey].get<std::string>());
                else
                    log.push_back("nudge");
            }
            return {200, {{"value", nullptr}}};
        }
        return {404, {{"value", {{"error", "unknown command"}, {"message", path}}}}};
    }
};

struct Case {
    const char* name;
    std::set<std::string> stale;
    bool always_stale;
    bool drag;  // a drag of #a onto #b, else a click on #b
    bool done;
    std::vector<std::string> log;
};

std::vector<std::string> stale_clicks(int times) {
    std::vector<std::string> out;
    for (int i = 1; i <= times; ++i) out.push_back("stale #b@" + std::to_string(i));
    return out;
}

TEST(PageStaleElements, FoundAgainByTheLocatorABoundedNumberOfTimes) {
    const std::vector<Case> cases = {
        {"click on an element replaced once",
         {"#b@1"},
         false,
         false,
         true,
         {"stale #b@1", "click #b@2"}},
        {"click on an element replaced every time",
         {},
         true,
         false,
         false,
         stale_clicks(kStaleTries)},
        {"drag whose first element was replaced before the press",
         {"#a@1"},
         false,
         true,
         true,
         {"stale #a@1", "move #a@2", "down", "nudge", "move #b@1", "up", "release"}},
        // The button stays down while the drop target is found again: one press, one release.
        {"drag whose drop target was replaced during the gesture",
         {"#b@1", "#b@2"},
         false,
         true,
         true,
         {"move #a@1", "down", "nudge", "stale #b@1", "stale #b@2", "move #b@3", "up", "release"}},
        {"drag that never finds a live element",
         {},
         true,
         true,
         false,
         [] {
             std::vector<std::string> out;
             for (int i = 1; i <= kStaleTries; ++i) out.push_back("stale #a@" + std::to_string(i));
             out.push_back("release");
             return out;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver driver{c.stale, c.always_stale, {}, {}};
        const Page page([&driver](const std::string& m, const std::string& p, const Json* b) {
            return driver(m, p, b);
        });
        EXPECT_EQ(c.drag ? page.drag("#a", "#b") : page.click("#b"), c.done);
        EXPECT_EQ(driver.log, c.log);
    }
}

}  // namespace
