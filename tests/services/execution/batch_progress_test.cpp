// The two events of a batch run: their keys in order, "raw" or "error" and never both, and a
// sink that fails to deliver leaving the run untouched.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/execution/batch_progress.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavvel_lib;
namespace ex = services::execution;

// The payloads are compared as dumped text, so a key that moves fails just as a wrong value does.
// The index stays zero-based, as it was passed in, and the heading path {"A"} of the successful
// section does not show up in its event.
TEST(BatchProgressEvents, PayloadsKeepTheirKeyOrder) {
    const struct {
        const char* name;
        Json payload;
        std::string expected;
    } cases[] = {
        {"progress", ex::progress_payload("run-1", 0, 3),
         R"({"execution_id":"run-1","index":0,"total":3})"},
        {"a section that succeeded",
         ex::chunk_result_payload("run-1", 2, 3, ex::ChunkOutcome::success("ok", {"A"}, 2, 3)),
         R"({"execution_id":"run-1","index":2,"total":3,"raw":"ok"})"},
        {"a section that failed",
         ex::chunk_result_payload("run-1", 1, 3, ex::ChunkOutcome::failure("down", {}, 1, 3)),
         R"({"execution_id":"run-1","index":1,"total":3,"error":"down"})"},
        {"an empty answer is still an answer",
         ex::chunk_result_payload("r", 0, 1, ex::ChunkOutcome::success("", {}, 0, 1)),
         R"({"execution_id":"r","index":0,"total":1,"raw":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.payload.dump(), c.expected) << c.name;
}

class FailingSink final : public shell::EventSink {
  public:
    void emit(const std::string&, const Json&) override {
        // Counted before the throw, so an emit that fails still shows in the count.
        ++calls;
        throw std::runtime_error("the page is gone");
    }
    int calls = 0;
};

// Not throwing is half of the check: these calls would also pass if nothing were emitted at all.
// The count of 2 shows that both events reached the sink and that its exception was stopped before
// it got back to the caller.
TEST(BatchProgressEvents, AFailedEmitIsDropped) {
    tavvel_test::TempDir tmp("tavvel-progress");
    // Kept as a shared pointer of the concrete type, so the count can be read after the app has
    // been given the sink.
    auto sink = std::make_shared<FailingSink>();
    shell::App app(shell::Folders::under(tmp.path()), sink,
                   std::make_shared<shell::ScriptedDialogs>(), runtime::RuntimeOptions{1, 1});
    ex::EventProgress progress(app, "run-1");
    EXPECT_NO_THROW(progress.section_start(0, 1));
    EXPECT_NO_THROW(progress.chunk_result(0, 1, ex::ChunkOutcome::success("x", {}, 0, 1)));
    EXPECT_EQ(sink->calls, 2);
}

}  // namespace
