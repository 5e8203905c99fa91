#include <gtest/gtest.h>

#include <string>

#include "shell/headless/headless_app.hpp"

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
        SCOPED_TRACE(payload.dump(-1, ' ', true, Json::error_handler_t::replace));
        EXPECT_NO_THROW(sink.emit("open-files-requested", payload));
    }
}

}  // namespace
