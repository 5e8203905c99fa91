// A batch run killed outright, again and again: `tavvel-invoke --events` runs a six-section
// list tavvel on the fake inference server and is stopped with SIGKILL at a different moment
// each round. After each kill the document and the tavvel files are as they were, no
// temporary file is left, the database is sound and every section whose result event came out
// is in the journal; a rerun calls the server only for the sections that were not journaled
// and answers exactly as an uninterrupted run does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "support/database_support.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
using tavvel_test::BackgroundProcess;
using tavvel_test::read_file;
using tavvel_test::write_file;

constexpr int kSections = 6;

// Six parts of about 9000 bytes: at a window of 4096 each is a section of its own.
std::string document() {
    std::string out;
    for (int k = 1; k <= kSections; ++k) {
        std::string p = "## Part " + std::to_string(k) + "\n\n";
        for (int m = 1; p.size() < 9000; ++m)
            p += "Term " + std::to_string(k) + "." + std::to_string(m) + " binds. ";
        out += p + "\n\n";
    }
    return out;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
}

class BatchCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The program finds its inference server beside itself: a copy of tavvel-invoke sits
        // beside a launcher of the fake server that answers from each request.
        fs::create_directories(bin_);
        for (const char* name : {"tavvel-invoke", "vec0.so"}) {
            std::error_code ec;
            fs::create_hard_link(tavvel_test::bin_path(name), bin_ / name, ec);
            if (ec) fs::copy_file(tavvel_test::bin_path(name), bin_ / name);
        }
        write_file(bin_ / "llama-server", "#!/bin/sh\necho $$ >> '" + pids_.string() + "'\nexec '" +
                                              tavvel_test::bin_path("fake-llama-server") +
                                              "' --echo '" + calls_.string() +
                                              "' --echo-delay-ms 120 --life 120 \"$@\"\n");
        ::chmod((bin_ / "llama-server").c_str(), 0755);

        fs::create_directories(app_data_);
        auto record = tavvel_test::sample_record("tiny", "Q4_K_M");
        record.context_length = 32768;
        tavvel_test::install_model(app_data_ / "models", record, "not a header", 1 << 20);
        {
            auto db = database::Database::open(app_data_ / "tavvel.db");
            ASSERT_TRUE(db) << db.error().message();
            auto st = (*db)->with_conn([](const database::Connection& c) -> Status {
                TRY(database::upsert_setting(c, "local_context_window_mode", "manual"));
                TRY(database::upsert_setting(c, "local_context_window_value", "4096"));
                return ok();
            });
            ASSERT_TRUE(st) << st.error().message();
        }
        fs::create_directories(app_data_ / "tavvels");
        write_file(app_data_ / "tavvels" / "crash-list.yaml",
                   "id: crash-list\nname: Crash List\ndescription: d\noutput:\n  type: list\n"
                   "params:\n  mode: fast\n  max_tokens: 64\ntemplate: \"{{content}}\"\n");
        write_file(doc_path_, document());
        args_ = Json{{"executionId", "crash"},
                     {"tavvelId", "crash-list"},
                     {"context", {{"content", document()}}},
                     {"provider", "local"}}
                    .dump();
    }

    BackgroundProcess start() {
        return BackgroundProcess::start(
            (bin_ / "tavvel-invoke").string(),
            {"--data-dir", root_.string(), "--events", "execute_tavvel_batch", args_});
    }
    // The calls the servers of the last runs started received: their pids are those written
    // since the pid list was last emptied.
    int server_calls() const {
        std::set<std::string> pids;
        std::istringstream list(read_file(pids_));
        for (std::string line; std::getline(list, line);) pids.insert(line);
        std::istringstream in(read_file(calls_));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (pids.contains(line.substr(0, line.find(' ')))) ++n;
        return n;
    }
    // Ends the servers a killed run left and waits (bounded) until each is gone, so that no
    // call of theirs is counted as one of the next run.
    void end_servers() const {
        std::istringstream in(read_file(pids_));
        for (std::string line; std::getline(in, line);) {
            const pid_t pid = static_cast<pid_t>(std::stol(line));
            ::kill(pid, SIGKILL);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                const std::string stat = read_file("/proc/" + line + "/stat");
                const auto close = stat.rfind(')');
                if (stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    // The answers in the journal.
    std::multiset<std::string> journaled() const {
        const Json rows = tavvel_test::db::sqlite_cli_json(
            app_data_ / "tavvel.db", "SELECT answer FROM tavvel_batch_journal");
        std::multiset<std::string> out;
        for (const Json& row : rows) {
            auto answer = util::json::parse_strict(row["answer"].get<std::string>());
            EXPECT_TRUE(answer);
            if (answer) out.insert((*answer)["content"].get<std::string>());
        }
        return out;
    }
    // The "raw" of every result event in what the run printed.
    static std::vector<std::string> results(const std::string& output) {
        std::vector<std::string> out;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            auto json = util::json::parse_strict(line);
            if (!json || !json->is_object() || (*json)["event"] != "tavvels:batch_chunk_result")
                continue;
            out.push_back((*json)["payload"]["raw"].get<std::string>());
        }
        return out;
    }
    // The answer line of a run that ended by itself.
    std::string answer_of(BackgroundProcess& run) {
        const auto done = run.finish(std::chrono::seconds(120));
        EXPECT_EQ(done.exit_code, 0) << done.out.substr(0, 2000);
        std::istringstream in(done.out);
        std::string answer;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("{\"content\"")) answer = line;
        return answer;
    }

    tavvel_test::TempDir tmp_{"tavvel-batch-crash"};
    fs::path bin_ = tmp_.path() / "bin";
    fs::path calls_ = tmp_.path() / "server-calls.log";
    fs::path pids_ = tmp_.path() / "server-pids";
    fs::path root_ = tmp_.path() / "root";
    fs::path app_data_ = root_ / "data" / "com.tavvel.app";
    fs::path doc_path_ = tmp_.path() / "deed.md";
    std::string args_;
};

TEST_F(BatchCrash, AKilledRunLosesNoFinishedSectionAndItsRerunPaysOnlyForTheRest) {
    // The uninterrupted run: six calls, an answer, an empty journal.
    write_file(pids_, "");
    auto whole = start();
    const std::string expected = answer_of(whole);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(server_calls(), kSections);
    ASSERT_TRUE(journaled().empty());
    const auto doc_before = read_file(doc_path_);
    const auto tavvels_before = snapshot(app_data_ / "tavvels");

    bool between_sections = false;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Rounds 0 to 5 stop the run after `round` result events, the others while the call of
        // section round - 5 is under way.
        const bool after_result = round < kSections;
        const int k = after_result ? round : round - 5;
        write_file(pids_, "");  // only the servers of the run about to be killed
        auto run = start();
        const std::string marker =
            after_result
                ? (k == 0
                       ? R"("event":"tavvels:batch_progress","payload":{"execution_id":"crash","index":0,)"
                       : R"("event":"tavvels:batch_chunk_result","payload":{"execution_id":"crash","index":)" +
                             std::to_string(k - 1) + ",")
                : R"("event":"tavvels:batch_progress","payload":{"execution_id":"crash","index":)" +
                      std::to_string(k) + ",";
        ASSERT_TRUE(run.wait_for_output(marker, std::chrono::seconds(60))) << run.output();
        run.signal(SIGKILL);
        const auto killed = run.finish(std::chrono::seconds(30));
        EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
        end_servers();
        const auto seen = results(killed.out);
        // Killed after the result of one section and before that of the next.
        if (!seen.empty() && static_cast<int>(seen.size()) < kSections) between_sections = true;

        EXPECT_EQ(read_file(doc_path_), doc_before);
        EXPECT_EQ(snapshot(app_data_ / "tavvels"), tavvels_before);
        for (const auto& e : fs::recursive_directory_iterator(root_))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
        EXPECT_EQ(tavvel_test::db::sqlite_cli(app_data_ / "tavvel.db", {"PRAGMA integrity_check"}),
                  "ok\n");
        const std::multiset<std::string> kept = journaled();
        for (const std::string& raw : seen) EXPECT_TRUE(kept.contains(raw)) << raw;

        write_file(pids_, "");  // only the servers of the rerun
        auto rerun = start();
        EXPECT_EQ(answer_of(rerun), expected);
        EXPECT_EQ(server_calls(), kSections - static_cast<int>(kept.size()));
        EXPECT_TRUE(journaled().empty());
    }
    EXPECT_TRUE(between_sections);
}

}  // namespace
