// The KV-shape backfill of installed models at start-up: run by the setup sequence in the
// background, logged once, and nothing more to do at the next start.

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "engine/installed.hpp"
#include "lib/setup.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace installed = engine::installed;
using std::chrono::seconds;

constexpr const char* kRecorded = "[engine] recorded the KV shape of 2 installed model(s)";

long count_lines(const log::Capture& log, const std::string& needle) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// One blocking thread: work posted after the setup runs after the backfill has finished.
runtime::RuntimeOptions one_blocking_thread() {
    runtime::RuntimeOptions o;
    o.blocking_threads = 1;
    return o;
}

void drain_blocking_pool(shell::App& app) {
    auto done = app.runtime().spawn_blocking([] { return true; });
    auto waited = runtime::wait_for(done, seconds(30), "the blocking pool");
    ASSERT_TRUE(waited) << waited.error().message();
}

TEST(ModelBackfillAtStartUp, RecordsTheShapesOnceAndLogsTheCount) {
    TempDir dir;
    const auto folders = shell::Folders::under(dir.path());
    const auto models = folders.app_data / "models";
    install_model(models, sample_record("a", "Q4_K_M"), gguf_header(), 1 << 20);
    install_model(models, sample_record("b", "Q8_0"), gguf_header(), 1 << 20);
    install_model(models, sample_record("e", "F16", installed::ModelRole::Embedding), gguf_header(),
                  1 << 20);
    {
        shell::HeadlessApp h(folders, program_dispatch(), one_blocking_thread());
        log::Capture log;
        ASSERT_TRUE(setup(h.app()));
        drain_blocking_pool(h.app());
        EXPECT_EQ(count_lines(log, kRecorded), 1);
        for (const auto& m : installed::read_installed(models)) {
            const bool chat = m.metadata.role == installed::ModelRole::Chat;
            EXPECT_EQ(m.metadata.kv_bytes_per_token.has_value(), chat) << m.metadata.id;
        }
    }
    // The next start has nothing left to record and says nothing about it.
    shell::HeadlessApp again(folders, program_dispatch(), one_blocking_thread());
    log::Capture log;
    ASSERT_TRUE(setup(again.app()));
    drain_blocking_pool(again.app());
    EXPECT_EQ(count_lines(log, "[engine] recorded the KV shape"), 0);
}

TEST(ModelBackfillAtStartUp, AnUnknownDataFolderOnlyWarns) {
    TempDir dir;
    auto folders = shell::Folders::under(dir.path());
    folders.app_data.clear();
    shell::HeadlessApp h(folders, program_dispatch());
    log::Capture log;
    EXPECT_EQ(start_kv_backfill(h.app()), std::nullopt);
    EXPECT_TRUE(log.contains(
        "[engine] models dir unavailable for the KV backfill: resolving app data dir"));
}

}  // namespace
}  // namespace tavvel_test
