/*
 * Exercises the two event sinks of the shell. The logging sink is called directly with payloads
 * that are not all valid UTF-8. The recording sink is reached through a HeadlessApp: the
 * application emits, and the test reads the events back in order, by name and by waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/headless/headless_app.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;

namespace {

// Event payloads come from file names and other outside text; logging one must not throw.
TEST(LoggingEventSinkTest, LogsPayloadsWhateverTheirBytes) {
    const std::vector<Json> payloads = {
        Json::array({"notes.md"}), Json::array({std::string("caf\xe9.md")}),  // Latin-1 file name
        Json{{"path", std::string("\xff\xfe/x")}},
        Json(std::string("\xc3")),  // cut-off sequence
    };
    shell::LoggingEventSink sink;
    for (const auto& payload : payloads) {
        // By default dump throws on invalid UTF-8. The replace handler keeps the trace itself from
        // failing before the sink is tried.
        SCOPED_TRACE(payload.dump(-1, ' ', true, Json::error_handler_t::replace));
        EXPECT_NO_THROW(sink.emit("open-files-requested", payload));
    }
}

// What the application emits is what a test of the headless shell sees, in order.
TEST(RecordingEventSinkTest, RecordsEachEventWithItsNameAndPayload) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h{shell::Folders::under(dir.path())};
    const std::vector<shell::RecordedEvent> sent = {
        {"open-files-requested", Json::array({"/w/a.md", "/w/b.md"})},
        {"index-stats-changed", Json{{"documents", 3}, {"chunks", 12}}},
        {"open-files-requested", Json::array({"/w/c.md"})},
        {"window-focused", Json(nullptr)},
    };
    for (const auto& e : sent) h.app().emit(e.name, e.payload);

    const auto recorded = h.events().events();
    ASSERT_EQ(recorded.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(recorded[i].name, sent[i].name) << i;
        EXPECT_EQ(recorded[i].payload, sent[i].payload) << i;
    }
    // Filtering by name keeps the order of sending, so the second match is the third event sent.
    const auto opens = h.events().named("open-files-requested");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].payload, Json::array({"/w/c.md"}));
    // With no time to wait, only an event recorded earlier can satisfy this.
    EXPECT_TRUE(h.events().wait_for("window-focused", std::chrono::seconds(0)));
    EXPECT_FALSE(h.events().wait_for("never-sent", std::chrono::seconds(0)));
    h.events().clear();
    EXPECT_TRUE(h.events().events().empty());
}

}  // namespace
