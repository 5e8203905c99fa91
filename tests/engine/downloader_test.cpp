// The model downloader against the mock HTTPS hub: a whole install with its events and record,
// resuming after a cut body, restarting when the server ignores Range, a wrong hash moved
// aside, a partial file the server calls complete, cancel, and one writer per key.

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/downloader.hpp"
#include "shell/app.hpp"
#include "shell/event_sink.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace dl = tavvel_lib::engine::downloader;
using tavvel_lib::Json;

class ProgressEvents : public tavvel_lib::shell::EventSink {
  public:
    void emit(const std::string& event, const Json& payload) override {
        if (event != dl::kProgressEvent) return;
        std::lock_guard lock(mutex_);
        texts_.push_back(payload.dump());
        payloads_.push_back(payload);
        changed_.notify_all();
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Waits (bounded) for an event with this status whose `downloaded` is above `above`.
    bool wait_for(const std::string& status, uint64_t above) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const Json& p : payloads_) {
                if (p["status"] == status && p["downloaded"].get<uint64_t>() > above) return true;
            }
            return false;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
        payloads_.clear();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<Json> payloads_;
};

std::string event(const std::string& status, uint64_t downloaded, uint64_t total,
                  const std::optional<std::string>& error = std::nullopt) {
    return dl::to_json(dl::progress("o__r", "Q4_K_M", downloaded, total, status, error)).dump();
}

std::string model_bytes() {
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7) % 26);
    return data;
}

// Chunked: no Content-Length, the body in chunks of 64 KiB.
enum class Mode { Honour, IgnoreRange, CutFirst, Block, Pieces, Chunked };

// The hub's file as its storage host serves it.
struct Storage {
    std::string data = model_bytes();
    Mode mode = Mode::Honour;
    std::size_t cut_after = 400;
    std::size_t piece = 10;
    // Pieces: each answer sends `piece` bytes and then holds until the next request comes.
    std::shared_ptr<std::pair<std::mutex, std::condition_variable>> next =
        std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    std::shared_ptr<int> generation = std::make_shared<int>(0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    // Lets a held answer end.
    void wake() {
        {
            std::lock_guard lock(next->first);
            ++*generation;
        }
        next->second.notify_all();
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        // The server library would cut the body to the Range again on its own; this storage
        // host answers ranges itself, or ignores them.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::size_t from = 0;
        const std::string range = req.get_header_value("Range");
        if (mode != Mode::IgnoreRange && range.rfind("bytes=", 0) == 0) {
            from = std::stoul(range.substr(6));
            if (from >= data.size()) {
                res.status = 416;
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(data.size() - 1) + "/" +
                                                std::to_string(data.size()));
        } else {
            res.status = 200;
        }
        const std::string body = data.substr(from);
        const Mode m = mode;
        const std::size_t cut = cut_after;
        auto gate = released;
        if (m == Mode::CutFirst) mode = Mode::Honour;  // only the first answer is cut
        int mine = 0;
        {
            std::lock_guard lock(next->first);
            mine = ++*generation;
        }
        next->second.notify_all();
        if (m == Mode::Chunked) {
            res.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
                    return sink.write(body.data() + offset, n);
                });
            return;
        }
        auto turn = next;
        auto gen = generation;
        const std::size_t step = piece;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, m, cut, gate, turn, gen, mine, step](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (m == Mode::Pieces && body.size() > step) {
                                         if (!sink.write(body.data(), step)) return false;
                                         std::unique_lock lock(turn->first);
                                         turn->second.wait_for(lock, std::chrono::seconds(30),
                                                               [&] { return *gen != mine; });
                                         return false;
                                     }
                                     if (m == Mode::CutFirst) {
                                         sink.write(body.data(), cut);
                                         return false;  // the connection drops mid-body
                                     }
                                     if (m == Mode::Block) {
                                         if (offset == 0) return sink.write(body.data(), 100);
                                         gate.wait_for(std::chrono::seconds(30));
                                         return false;
                                     }
                                     return sink.write(body.data() + offset, body.size() - offset);
                                 });
    }
};

class DownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sha = tavvel_lib::util::sha256_hex(storage.data);
        publish(sha);
        hub.route("/o/r/resolve/main/m-Q4_K_M.gguf",
                  [this](const httplib::Request&, httplib::Response& res) {
                      res.status = 302;
                      res.set_header("Location", hub.other_host("/cdn/m.gguf"));
                  });
        hub.route("/cdn/m.gguf", [this](const httplib::Request& req, httplib::Response& res) {
            storage.serve(req, res);
        });
        settings.base_url = hub.base_url();
        settings.ca_file = hub.ca_file().string();
        request = {"o__r", "Q4_K_M", "o/r", "main", "m-Q4_K_M.gguf", "secret-token"};
        folder = models / "o__r";
    }
    void TearDown() override {
        storage.release.set_value();
        storage.wake();
    }

    void publish(const std::string& oid, uint64_t size = 1000) {
        hub.json("/api/models/o/r/tree/main",
                 Json::array({{{"path", "README.md"}, {"size", 10}},
                              {{"path", "sub/m-Q4_K_M.gguf"},
                               {"size", size},
                               {"lfs", {{"oid", oid}, {"size", size}}}}})
                     .dump());
    }

    tavvel_lib::Result<tavvel_lib::engine::installed::InstalledModel> install() {
        return dl::install_gguf(
            app, models, request,
            [](uint64_t) {
                tavvel_lib::engine::installed::ModelMetadata m;
                m.id = "o__r";
                m.display_name = "r";
                m.role = tavvel_lib::engine::installed::ModelRole::Embedding;
                m.quant = "Q4_K_M";
                m.license = "mit";
                return m;
            },
            settings);
    }

    void write_part(const std::string& bytes) {
        fs::create_directories(folder);
        std::ofstream(folder / "Q4_K_M.gguf.part", std::ios::binary) << bytes;
    }
    std::string read(const fs::path& p) {
        return tavvel_lib::util::read_regular_file(p, 1 << 20).value_or("<none>");
    }

    TempDir tmp{"tavvel-downloader"};
    fs::path models = tmp.path() / "models";
    fs::path folder;
    MockHub hub;
    Storage storage;
    std::string sha;
    std::shared_ptr<ProgressEvents> events = std::make_shared<ProgressEvents>();
    tavvel_lib::shell::App app{tavvel_lib::shell::Folders::under(tmp.path()), events,
                               std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    tavvel_lib::engine::hf_search::HubSettings settings;
    dl::DownloadRequest request;
};

TEST_F(DownloaderTest, WholeDownloadInstallsTheFileItsRecordAndTheEventsInOrder) {
    auto got = install();
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(events->texts(), (std::vector<std::string>{
                                   event("downloading", 0, 1000), event("downloading", 1000, 1000),
                                   event("verifying", 1000, 1000), event("done", 1000, 1000)}));
    EXPECT_EQ(got->gguf_path, folder / "Q4_K_M.gguf");
    EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
    EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf.part"));
    auto record = tavvel_lib::engine::installed::parse_metadata(read(folder / "Q4_K_M.json"));
    ASSERT_TRUE(record) << record.error().full_message();
    EXPECT_EQ(*record, got->metadata);
    EXPECT_EQ(record->size_bytes, 1000u);
    EXPECT_EQ(record->sha256, sha);
    EXPECT_EQ(record->source_url, hub.base_url() + "/o/r/resolve/main/m-Q4_K_M.gguf?download=true");
    EXPECT_TRUE(record->downloaded_at.ends_with("+00:00")) << record->downloaded_at;
    EXPECT_EQ(record->license, "mit");

    // The token goes to the hub, never to the storage host the file URL redirects to.
    for (const auto& seen : hub.seen()) {
        const bool on_hub = seen.host.rfind("127.0.0.1", 0) == 0;
        EXPECT_EQ(seen.authorization, on_hub ? "Bearer secret-token" : "") << seen.target;
    }

    // A second install finds the file installed and fetches nothing.
    events->clear();
    const std::size_t requests = hub.seen().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(events->texts(), std::vector<std::string>{event("done", 1000, 1000)});
    EXPECT_EQ(hub.seen().size(), requests);
}

// An installed file is reused only when its record reads and its size is the recorded one;
// otherwise the file is fetched and recorded again.
TEST_F(DownloaderTest, AnInstalledFileIsReusedOnlyWithAReadableRecordOfItsSize) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool fetched;
    };
    const std::vector<Case> cases{
        {"intact", [] {}, false},
        {"record unreadable",
         [&] { std::ofstream(folder / "Q4_K_M.json", std::ios::binary) << "{\"id\":"; }, true},
        {"file of another size",
         [&] { std::ofstream(folder / "Q4_K_M.gguf", std::ios::binary) << "short"; }, true},
        // Same size, other bytes: reused, as nothing re-verifies an installed file.
        {"file of the same size",
         [&] { std::ofstream(folder / "Q4_K_M.gguf", std::ios::binary) << std::string(1000, 'q'); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        ASSERT_TRUE(install());
        c.spoil();
        const std::string before = read(folder / "Q4_K_M.gguf");
        const std::size_t requests = hub.seen().size();
        events->clear();
        auto got = install();
        ASSERT_TRUE(got) << got.error().full_message();
        EXPECT_EQ(hub.seen().size() > requests, c.fetched);
        EXPECT_EQ(events->texts().size() > 1, c.fetched);
        EXPECT_EQ(events->texts().back(), event("done", 1000, 1000));
        EXPECT_EQ(read(folder / "Q4_K_M.gguf"), c.fetched ? storage.data : before);
        auto record = tavvel_lib::engine::installed::parse_metadata(read(folder / "Q4_K_M.json"));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->size_bytes, 1000u);
    }
}

TEST_F(DownloaderTest, ACutBodyLeavesAPartialFileTheNextAttemptResumes) {
    storage.mode = Mode::CutFirst;
    auto first = install();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "reading download body");
    EXPECT_EQ(read(folder / "Q4_K_M.gguf.part"), storage.data.substr(0, 400));
    EXPECT_EQ(events->texts().back(), event("error", 0, 0, "reading download body"));

    events->clear();
    auto second = install();
    ASSERT_TRUE(second) << second.error().full_message();
    EXPECT_EQ(events->texts(), (std::vector<std::string>{
                                   event("resuming", 400, 400), event("downloading", 400, 1000),
                                   event("downloading", 1000, 1000), event("verifying", 1000, 1000),
                                   event("done", 1000, 1000)}));
    EXPECT_EQ(hub.seen().back().range, "bytes=400-");
    EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
}

TEST_F(DownloaderTest, AServerIgnoringRangeRestartsFromZero) {
    storage.mode = Mode::IgnoreRange;
    write_part(std::string(400, 'x'));
    auto got = install();
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(events->texts(), (std::vector<std::string>{
                                   event("resuming", 400, 400), event("downloading", 0, 1000),
                                   event("downloading", 1000, 1000), event("verifying", 1000, 1000),
                                   event("done", 1000, 1000)}));
    EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
}

// Without a Content-Length the size is unknown: total 0 in every "downloading" event, one at
// the head and then one per 32 MiB step, resumed or not.
TEST_F(DownloaderTest, AChunkedBodyOfUnknownSizeReportsEvery32MiB) {
    constexpr uint64_t kStep = 32ull * 1024 * 1024;
    storage.mode = Mode::Chunked;
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t partial;  // bytes of a partial file found at the start
        std::vector<std::string> events;
    };
    const std::vector<Case> cases{
        {"small",
         1000,
         0,
         {event("downloading", 0, 0), event("verifying", 1000, 0), event("done", 1000, 1000)}},
        {"small, resumed",
         1000,
         400,
         {event("resuming", 400, 400), event("downloading", 400, 0), event("verifying", 1000, 0),
          event("done", 1000, 1000)}},
        // The steps are reached inside 64 KiB chunks: their events are checked apart.
        {"over two steps", 2 * kStep + 1000, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        storage.data.assign(c.size, '\0');
        for (std::size_t i = 0; i < storage.data.size(); i += 4096) storage.data[i] = char(i >> 12);
        sha = tavvel_lib::util::sha256_hex(storage.data);
        publish(sha, c.size);
        if (c.partial > 0) write_part(storage.data.substr(0, c.partial));
        events->clear();
        auto got = install();
        ASSERT_TRUE(got) << got.error().full_message();
        EXPECT_EQ(
            tavvel_lib::util::sha256_hex(
                tavvel_lib::util::read_regular_file(folder / "Q4_K_M.gguf", c.size).value_or("")),
            sha);
        if (!c.events.empty()) {
            EXPECT_EQ(events->texts(), c.events);
            continue;
        }
        std::vector<uint64_t> steps;
        for (const auto& text : events->texts()) {
            const Json p = Json::parse(text);
            if (p["status"] != "downloading") continue;
            EXPECT_EQ(p["total"], 0) << text;
            steps.push_back(p["downloaded"].get<uint64_t>() / kStep);
        }
        EXPECT_EQ(steps, (std::vector<uint64_t>{0, 1, 2}));
        EXPECT_EQ(events->texts().back(), event("done", c.size, c.size));
    }
}

TEST_F(DownloaderTest, AWrongHashIsQuarantinedAndTheNextAttemptStartsOver) {
    const std::string wrong(64, 'a');
    publish(wrong);
    auto got = install();
    ASSERT_FALSE(got);
    const std::string message =
        "SHA256 mismatch: expected " + wrong + ", got " + sha + " (file quarantined)";
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(events->texts().back(), event("error", 0, 0, message));
    EXPECT_EQ(read(folder / "Q4_K_M.gguf.quarantine"), storage.data);
    EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf.part"));
    EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf"));

    // Published in upper case, the right hash matches; nothing is resumed.
    std::string upper = sha;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    publish(upper);
    events->clear();
    ASSERT_TRUE(install());
    EXPECT_EQ(events->texts().front(), event("downloading", 0, 1000));
    EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
}

TEST_F(DownloaderTest, APartialFileTheServerCallsCompleteIsVerifiedOrFetchedAgain) {
    struct Case {
        const char* name;
        std::string part;
        std::vector<std::string> events;
    };
    const std::string right = storage.data;
    const std::string wrong(1000, 'z');
    const std::vector<Case> cases{
        {"right bytes are installed",
         right,
         {event("resuming", 1000, 1000), event("verifying", 1000, 1000),
          event("done", 1000, 1000)}},
        {"wrong bytes are dropped and fetched again",
         wrong,
         {event("resuming", 1000, 1000), event("verifying", 1000, 1000),
          event("downloading", 0, 1000), event("downloading", 1000, 1000),
          event("verifying", 1000, 1000), event("done", 1000, 1000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        write_part(c.part);
        events->clear();
        auto got = install();
        ASSERT_TRUE(got) << got.error().full_message();
        EXPECT_EQ(events->texts(), c.events);
        EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
    }
}

TEST_F(DownloaderTest, ACancelStopsTheRunningDownloadAndASecondInstallIsRefused) {
    // With nothing running a cancel is dropped, not kept for the next download.
    dl::request_cancel(app, "o__r", "Q4_K_M");
    EXPECT_FALSE(dl::take_cancel(app, "o__r", "Q4_K_M"));

    storage.mode = Mode::Block;
    auto running = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(events->wait_for("downloading", 0));

    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "o__r (Q4_K_M) is already downloading; wait for it to finish or cancel it.");

    dl::request_cancel(app, "o__r", "Q4_K_M");
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = running.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "download cancelled");
    EXPECT_EQ(got.error().kind(), tavvel_lib::ErrorKind::Cancelled);
    EXPECT_EQ(events->texts().back(), event("cancelled", 0, 0));
    EXPECT_EQ(read(folder / "Q4_K_M.gguf.part"), storage.data.substr(0, 100));

    // The key is free again, and the next install resumes the partial file.
    storage.mode = Mode::Honour;
    events->clear();
    auto again = install();
    ASSERT_TRUE(again) << again.error().full_message();
    EXPECT_EQ(events->texts().front(), event("resuming", 100, 100));
    EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
}

// A cancel while the hub still looks up the checksum ends the download as cancelled, not as
// a failed look-up.
TEST_F(DownloaderTest, ACancelDuringTheChecksumLookUpEndsTheDownloadAsCancelled) {
    // The hub's thread may still be answering when the test ends, and may be asked again:
    // what it touches it owns, and only the first request says it arrived.
    auto entered = std::make_shared<std::promise<void>>();
    auto asked = entered->get_future();
    auto first = std::make_shared<std::atomic<bool>>(true);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    hub.route("/api/models/o/r/tree/main",
              [entered, first, released](const httplib::Request&, httplib::Response& res) {
                  if (first->exchange(false)) entered->set_value();
                  // Held until the client went away; the bound keeps a broken client from
                  // hanging us.
                  (void)released.wait_for(std::chrono::seconds(30));
                  res.set_content("[]", "application/json");
              });
    auto running = std::async(std::launch::async, [this] { return install(); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    dl::request_cancel(app, "o__r", "Q4_K_M");
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ended);
    auto got = running.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "download cancelled");
    EXPECT_EQ(got.error().kind(), tavvel_lib::ErrorKind::Cancelled);
    EXPECT_EQ(events->texts().back(), event("cancelled", 0, 0));
}

// A deletion of the key cancels the running download and waits for its end: a download in
// its last steps finishes first and its files then go; with no time to wait, nothing goes.
TEST_F(DownloaderTest, ADeletionWaitsForTheRunningDownloadOfItsKey) {
    std::promise<void> in_record;
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    auto running = std::async(std::launch::async, [&] {
        return dl::install_gguf(
            app, models, request,
            [&](uint64_t) {
                in_record.set_value();
                gone.wait_for(std::chrono::seconds(30));
                // Until a deletion has asked this download to stop (bounded).
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!dl::take_cancel(app, "o__r", "Q4_K_M") &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                tavvel_lib::engine::installed::ModelMetadata m;
                m.id = "o__r";
                m.quant = "Q4_K_M";
                return m;
            },
            settings);
    });
    ASSERT_EQ(in_record.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    auto refused = dl::delete_files(app, models, "o__r", "Q4_K_M", std::chrono::milliseconds(0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "o__r (Q4_K_M) is still downloading; try again once it has stopped.");
    EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
    // It did ask the download to stop; taken here, so only the next deletion's ask counts.
    EXPECT_TRUE(dl::take_cancel(app, "o__r", "Q4_K_M"));

    go.set_value();
    auto deleted = std::async(std::launch::async,
                              [&] { return dl::delete_files(app, models, "o__r", "Q4_K_M"); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(running.get());  // past its cancel checks, the download completes
    ASSERT_EQ(deleted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto st = deleted.get();
    EXPECT_TRUE(st) << st.error().message();
    // The record written after the cancel went with the rest.
    EXPECT_FALSE(fs::exists(folder));
}

// The emptied model folder goes, unless a download of another quant of the model runs: that
// one has claimed its key and is about to write in the folder.
TEST_F(DownloaderTest, TheEmptiedFolderStaysForADownloadOfAnotherQuant) {
    for (const bool other_running : {true, false}) {
        SCOPED_TRACE(other_running);
        ASSERT_TRUE(install());
        const auto claim = other_running ? dl::register_canceller(app, "o__r", "Q8_0") : nullptr;
        EXPECT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        EXPECT_EQ(fs::exists(folder), other_running);
        EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf"));
        if (claim) dl::deregister_canceller(app, "o__r", "Q8_0");
    }
}

// The tree's entry of the very path requested gives the checksum; a file of the same name in
// a subfolder never lends its own, wherever it is listed, and stands in only without one.
TEST_F(DownloaderTest, TheChecksumIsTheOneOfTheRequestedPath) {
    const Json top = {
        {"path", "m-Q4_K_M.gguf"}, {"size", 1000}, {"lfs", {{"oid", sha}, {"size", 1000}}}};
    const Json same_named = {{"path", "sub/m-Q4_K_M.gguf"},
                             {"size", 1000},
                             {"lfs", {{"oid", std::string(64, 'b')}, {"size", 1000}}}};
    const Json nested_right = {
        {"path", "sub/m-Q4_K_M.gguf"}, {"size", 1000}, {"lfs", {{"oid", sha}, {"size", 1000}}}};
    struct Case {
        const char* name;
        Json tree;
    };
    const std::vector<Case> cases{
        {"the subfolder's file listed first", Json::array({same_named, top})},
        {"the subfolder's file listed after", Json::array({top, same_named})},
        {"only a file of that name in a subfolder", Json::array({nested_right})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        hub.json("/api/models/o/r/tree/main", c.tree.dump());
        auto got = install();
        ASSERT_TRUE(got) << got.error().full_message();
        EXPECT_EQ(got->metadata.sha256, sha);
        EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
    }
}

// A hub that publishes no size gets as far as the request's limit for such files: beyond it
// the download stops with its own message and leaves no partial file.
TEST_F(DownloaderTest, AnUnsizedDownloadStopsAtItsLimitAndLeavesNothing) {
    storage.mode = Mode::Chunked;  // no Content-Length either
    publish(sha, 0);
    const std::string message =
        "The hub publishes no size for this file and the download grew past 999 bytes, so it "
        "was stopped and the partial file removed.";
    struct Case {
        uint64_t limit;
        bool installed;
    };
    for (const Case c : {Case{999, false}, Case{1000, true}}) {
        SCOPED_TRACE(c.limit);
        ASSERT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        request.unsized_limit = c.limit;
        events->clear();
        auto got = install();
        EXPECT_EQ(static_cast<bool>(got), c.installed);
        EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf.part"));
        if (c.installed) {
            EXPECT_EQ(read(folder / "Q4_K_M.gguf"), storage.data);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), message);
        EXPECT_EQ(events->texts().back(), event("error", 0, 0, message));
        EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf"));
    }
    EXPECT_EQ(dl::DownloadRequest{}.unsized_limit, dl::kMaxUnsizedDownloadBytes);
}

// A redirect of the file to an address that is not https, or round and round, is refused, and
// the message says so; nothing is fetched from where it pointed.
TEST_F(DownloaderTest, ARefusedRedirectSaysWhatWasRefused) {
    const std::string plain = "http://127.0.0.1:1/cdn/m.gguf";
    const std::string self = hub.base_url() + "/o/r/resolve/main/m-Q4_K_M.gguf";
    const std::string non_https =
        "The hub redirected the download to a non-HTTPS address, which was refused.";
    struct Case {
        std::string location;
        std::string message;
    };
    const std::vector<Case> cases{
        {plain, non_https},
        {"file:///etc/passwd", non_https},
        {"data:text/plain,GGUF", non_https},
        {self, "The hub redirected the download more than 4 times, which was refused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        ASSERT_TRUE(dl::delete_files(app, models, "o__r", "Q4_K_M"));
        hub.route("/o/r/resolve/main/m-Q4_K_M.gguf",
                  [location = c.location](const httplib::Request&, httplib::Response& res) {
                      res.status = 302;
                      res.set_header("Location", location);
                  });
        events->clear();
        auto got = install();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(events->texts().back(), event("error", 0, 0, c.message));
        EXPECT_FALSE(fs::exists(folder / "Q4_K_M.gguf"));
    }
    for (const auto& seen : hub.seen()) EXPECT_NE(seen.path, "/cdn/m.gguf");
}

// A claim holds the key from before the install (a hub download reads the file's header
// first): a cancel asked on it is kept and stops the install before anything is fetched; once
// the claim is released a cancel has nothing to stop and is dropped.
TEST_F(DownloaderTest, ACancelAskedUnderAClaimStopsTheInstallThatFollows) {
    {
        auto claim = dl::DownloadClaim::take(app, "o__r", "Q4_K_M");
        ASSERT_TRUE(claim) << claim.error().message();
        auto busy = install();
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(),
                  "o__r (Q4_K_M) is already downloading; wait for it to finish or cancel it.");
        dl::request_cancel(app, "o__r", "Q4_K_M");
        events->clear();
        auto got = dl::install_gguf(
            *claim, app, models, request,
            [](uint64_t) { return tavvel_lib::engine::installed::ModelMetadata{}; }, settings);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), dl::kCancelled);
        EXPECT_EQ(events->texts(), std::vector<std::string>{event("cancelled", 0, 0)});
        EXPECT_TRUE(hub.seen().empty());
        EXPECT_FALSE(fs::exists(folder));
    }
    dl::request_cancel(app, "o__r", "Q4_K_M");
    auto got = install();
    ASSERT_TRUE(got) << got.error().full_message();

    struct Bad {
        std::string id, quant;
    };
    for (const Bad& b :
         {Bad{"../x", "Q4_K_M"}, Bad{"o__r", "a/b"}, Bad{std::string(300, 'a'), "Q"}}) {
        auto refused = dl::DownloadClaim::take(app, b.id, b.quant);
        ASSERT_FALSE(refused) << b.id;
        EXPECT_EQ(refused.error().message(),
                  "invalid model id or quant: " + b.id + " / " + b.quant);
    }
}

// Each application has its own claims: a download held in one neither refuses the same key
// in another, nor takes a cancel or waits for a deletion asked there.
TEST_F(DownloaderTest, TwoApplicationsInOneProcessKeepTheirOwnClaims) {
    auto other_events = std::make_shared<ProgressEvents>();
    tavvel_lib::shell::App other{tavvel_lib::shell::Folders::under(tmp.path() / "other"),
                                 other_events,
                                 std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    const fs::path other_models = tmp.path() / "other-models";

    auto held = dl::DownloadClaim::take(app, "o__r", "Q4_K_M");
    ASSERT_TRUE(held) << held.error().message();

    auto got = dl::install_gguf(
        other, other_models, request,
        [](uint64_t) {
            tavvel_lib::engine::installed::ModelMetadata m;
            m.id = "o__r";
            m.quant = "Q4_K_M";
            return m;
        },
        settings);
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(read(other_models / "o__r" / "Q4_K_M.gguf"), storage.data);

    // A cancel in the other application has no download of its own to stop.
    dl::request_cancel(other, "o__r", "Q4_K_M");
    EXPECT_FALSE(dl::take_cancel(app, "o__r", "Q4_K_M"));
    // Its deletion does not wait for the download this application holds.
    EXPECT_TRUE(
        dl::delete_files(other, other_models, "o__r", "Q4_K_M", std::chrono::milliseconds(0)));
    EXPECT_FALSE(fs::exists(other_models / "o__r"));
    // The held claim is still this application's.
    dl::request_cancel(app, "o__r", "Q4_K_M");
    EXPECT_TRUE(dl::take_cancel(app, "o__r", "Q4_K_M"));
}

TEST_F(DownloaderTest, AFileWithoutAPublishedHashIsNeverDownloaded) {
    hub.json("/api/models/o/r/tree/main",
             Json::array({{{"path", "m-Q4_K_M.gguf"}, {"size", 1000}, {"lfs", nullptr}}}).dump());
    auto got = install();
    ASSERT_FALSE(got);
    const std::string message =
        "no LFS SHA256 for 'm-Q4_K_M.gguf' in 'o/r' — refusing to install without a checksum";
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(events->texts(), std::vector<std::string>{event("error", 0, 0, message)});
    for (const auto& seen : hub.seen()) EXPECT_NE(seen.path, "/cdn/m.gguf");
}

// Links and special files in the model folder: nothing outside it is written, nothing hangs.
TEST_F(DownloaderTest, LinksAndSpecialFilesAreNeverWrittenThrough) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim", std::ios::binary) << "keep";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a partial file linked outside",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(outside / "victim", folder / "Q4_K_M.gguf.part");
         },
         "Too many levels of symbolic links"},
        {"a FIFO as the partial file",
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(::mkfifo((folder / "Q4_K_M.gguf.part").c_str(), 0600), 0);
         },
         "Invalid argument"},
        {"the model folder linked outside",
         [&] {
             fs::create_directories(models);
             fs::create_directory_symlink(outside, folder);
         },
         "creating " + folder.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(models, ec);
        c.plant();
        events->clear();
        auto got = install();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(read(outside / "victim"), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

// A downloading process killed again and again: every restart resumes where the partial file
// ends, and the last one installs a file with the published hash.
TEST_F(DownloaderTest, KilledDownloadsResumeToTheRightFile) {
    storage.data = storage.data.substr(0, 100);  // at most 100 bytes: every byte is a percent
    storage.mode = Mode::Pieces;
    sha = tavvel_lib::util::sha256_hex(storage.data);
    publish(sha, storage.data.size());
    const std::string program = std::string(TAVVEL_BIN_DIR) + "/model-download";
    const std::vector<std::string> args{models.string(), hub.base_url(), hub.ca_file().string(),
                                        "m-Q4_K_M.gguf"};
    for (std::size_t have = 0; have + storage.piece < storage.data.size(); have += storage.piece) {
        SCOPED_TRACE(have);
        auto child = BackgroundProcess::start(program, args);
        ASSERT_TRUE(child.started());
        const std::string reached = "\"downloaded\":" + std::to_string(have + storage.piece) +
                                    ",\"total\":100,\"status\":\"downloading\"";
        ASSERT_TRUE(child.wait_for_output(reached, std::chrono::seconds(30))) << child.output();
        child.signal(SIGKILL);
        EXPECT_EQ(child.finish(std::chrono::seconds(30)).exit_code, 128 + SIGKILL);
        EXPECT_EQ(hub.seen().back().range, have == 0 ? "" : "bytes=" + std::to_string(have) + "-");
        EXPECT_EQ(read(folder / "Q4_K_M.gguf.part"), storage.data.substr(0, have + storage.piece));
    }
    const auto last = run_process(program, args);
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(hub.seen().back().range, "bytes=90-");
    EXPECT_EQ(tavvel_lib::util::sha256_hex(read(folder / "Q4_K_M.gguf")), sha);
}

// A download of the key running in another process holds the partial file: a second process
// is refused and leaves the bytes alone.
TEST_F(DownloaderTest, AnotherProcessNeverWritesTheSamePartialFile) {
    storage.data = storage.data.substr(0, 100);
    storage.mode = Mode::Pieces;
    sha = tavvel_lib::util::sha256_hex(storage.data);
    publish(sha, storage.data.size());
    const std::string program = std::string(TAVVEL_BIN_DIR) + "/model-download";
    const std::vector<std::string> args{models.string(), hub.base_url(), hub.ca_file().string(),
                                        "m-Q4_K_M.gguf"};
    auto first = BackgroundProcess::start(program, args);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for_output(R"("downloaded":10,"total":100,"status":"downloading")",
                                      std::chrono::seconds(30)))
        << first.output();
    const auto second = run_process(program, args);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("o__r (Q4_K_M) is already downloading"), std::string::npos)
        << second.err;
    EXPECT_EQ(read(folder / "Q4_K_M.gguf.part"), storage.data.substr(0, 10));
    first.signal(SIGKILL);
    EXPECT_EQ(first.finish(std::chrono::seconds(30)).exit_code, 128 + SIGKILL);
}

}  // namespace
}  // namespace tavvel_test
