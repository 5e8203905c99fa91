// The Models page as a user meets it, against a mock hub on loopback: a search, a repository's
// files, a download whose progress bar is seen moving until the model is installed on disk and
// listed, and a second download cancelled part-way, which leaves nothing behind.
//
// The hub's file answers are sent in pieces, each held back until the test has seen the page
// show the previous one, so the bar's movement is observed without any timing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kRepo = "tavvel-test/tiny-GGUF";
const std::string kModelId = "tavvel-test__tiny-GGUF";
constexpr std::size_t kPieces = 4;
// No piece waits longer than this for the test: a stuck test ends instead of hanging.
constexpr auto kGateLimit = std::chrono::seconds(60);

// How many pieces of a file the hub may send so far; raised by the test.
class Gate {
  public:
    explicit Gate(std::size_t allowed = 1) : allowed_(allowed) {}
    void open_to(std::size_t pieces) {
        {
            std::lock_guard lock(mutex_);
            allowed_ = std::max(allowed_, pieces);
        }
        changed_.notify_all();
    }
    bool wait_for(std::size_t piece) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGateLimit, [&] { return allowed_ > piece; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t allowed_;
};

// A chat model's GGUF header padded to a size that makes each piece a few whole percent.
std::string model_bytes(char fill) {
    return tavvel_test::gguf_header() + std::string(256 * 1024, fill);
}

// `header`, when given, holds back the range requests by which the header is read first;
// otherwise they are answered at once.
void publish(tavvel_test::MockHub& hub, const std::string& file, const std::string& bytes,
             Gate& gate, Gate* header = nullptr) {
    hub.route("/" + kRepo + "/resolve/main/" + file,
              [&bytes, &gate, header](const httplib::Request& req, httplib::Response& res) {
                  if (req.has_header("Range")) {
                      if (header && !header->wait_for(0)) return;
                      res.set_content(bytes, "application/octet-stream");
                      return;
                  }
                  res.set_content_provider(
                      bytes.size(), "application/octet-stream",
                      [&bytes, &gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                          const std::size_t piece = (bytes.size() + kPieces - 1) / kPieces;
                          const std::size_t index = offset / piece;
                          if (!gate.wait_for(index)) return false;
                          const std::size_t n = std::min(piece, bytes.size() - offset);
                          return sink.write(bytes.data() + offset, n);
                      });
              });
}

std::filesystem::path models_of(const std::filesystem::path& root) {
    return root / "data" / "com.tavvel.app" / "models" / kModelId;
}

class ModelsFlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        first = model_bytes('a');
        second = model_bytes('b');
        third = model_bytes('c');
        // The file for the delete is sent whole at once.
        third_gate.open_to(kPieces);
        fourth = model_bytes('d');
        hub = std::make_unique<tavvel_test::MockHub>();
        hub->json("/api/models", Json::array({{{"id", kRepo}, {"downloads", 12}, {"likes", 3}},
                                              {{"id", "tavvel-test/other-GGUF"}, {"downloads", 1}}})
                                     .dump());
        hub->json("/api/models/" + kRepo, R"({"cardData": {"license": "mit"}})");
        Json tree = Json::array({{{"path", "README.md"}, {"size", 10}}});
        for (const auto& [file, bytes] :
             {std::pair{"tiny-Q4_K_M.gguf", &first}, std::pair{"tiny-Q8_0.gguf", &second},
              std::pair{"tiny-Q5_K_M.gguf", &third}, std::pair{"tiny-Q6_K.gguf", &fourth}}) {
            tree.push_back(
                {{"path", file},
                 {"size", bytes->size()},
                 {"lfs",
                  {{"oid", tavvel_lib::util::sha256_hex(*bytes)}, {"size", bytes->size()}}}});
        }
        hub->json("/api/models/" + kRepo + "/tree/main", tree.dump());
        publish(*hub, "tiny-Q4_K_M.gguf", first, first_gate);
        publish(*hub, "tiny-Q8_0.gguf", second, second_gate);
        publish(*hub, "tiny-Q5_K_M.gguf", third, third_gate);
        publish(*hub, "tiny-Q6_K.gguf", fourth, fourth_gate, &header_gate);
        // The program finds the hub through its environment, which the driver passes on.
        setenv("TAVVEL_HUB_URL", hub->base_url().c_str(), 1);
        setenv("TAVVEL_HUB_CA_FILE", hub->ca_file().c_str(), 1);
        desktop = std::make_unique<DesktopSession>(kBinary);
        unsetenv("TAVVEL_HUB_URL");
        unsetenv("TAVVEL_HUB_CA_FILE");
    }
    static void TearDownTestSuite() {
        // Nothing the hub holds back may outlive the test.
        first_gate.open_to(kPieces);
        second_gate.open_to(kPieces);
        fourth_gate.open_to(kPieces);
        header_gate.open_to(kPieces);
        desktop.reset();
        hub.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }

    void TearDown() override { report_failure(*desktop); }

    // The download row of a quant: its status, the bar's value and the words it shows.
    // The row of `quant` says cancelled with nothing installed, and no file of it is left.
    static void expect_cancelled_leaving_nothing(const std::string& quant) {
        EXPECT_TRUE(eventually([&] {
            Json r = row(quant);
            return r.is_object() && r["status"] == "cancelled" &&
                   r["state"].get<std::string>().find("Nothing was installed") != std::string::npos;
        })) << row(quant).dump()
            << desktop->execute("return document.getElementById('models-downloads').outerHTML;");
        const auto folder = models_of(desktop->root());
        for (const auto& name : {quant + ".gguf.part", quant + ".gguf", quant + ".json"}) {
            EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
        }
    }

    static Json row(const std::string& quant) {
        return desktop->execute(
            "const r = document.querySelector("
            "  `#models-downloads .download-row[data-model-id=\"${arguments[0]}\"]"
            "[data-quant=\"${arguments[1]}\"]`);"
            "if (!r) return null;"
            "const bar = r.querySelector('[role=progressbar]');"
            "return { status: r.dataset.status, value: Number(bar.getAttribute('aria-valuenow')),"
            "  state: r.querySelector('.download-state').textContent,"
            "  detail: r.querySelector('.download-detail').textContent };",
            Json::array({kModelId, quant}));
    }

    // Waits for the row of a running download to show a value strictly between 0 and 100 other
    // than `not_value` (an earlier, finished row of the quant does not count).
    static int moved_past(const std::string& quant, int not_value) {
        int seen = -1;
        eventually([&] {
            Json r = row(quant);
            if (!r.is_object() || r["status"] != "downloading") return false;
            const int v = r["value"].get<int>();
            if (v <= 0 || v >= 100 || v == not_value) return false;
            seen = v;
            return true;
        });
        return seen;
    }

    // Opens the page, searches the hub and shows the tiny repository's files.
    static void open_files() {
        if (desktop->execute("return document.getElementById('models').hidden;") == true) {
            ASSERT_TRUE(page.click("#page-button-models"));
        }
        desktop->execute("document.getElementById('models-hub-query').value = '';");
        ASSERT_TRUE(page.click("#models-hub-query"));
        ASSERT_TRUE(page.keys("tiny" + kEnter));
        ASSERT_TRUE(page.click(".hub-result[data-repo=\"" + kRepo + "\"] .hub-show"))
            << "the search found nothing";
        EXPECT_FALSE(page.find(".hub-file[data-quant=\"Q4_K_M\"]").empty());
    }

    static std::unique_ptr<tavvel_test::MockHub> hub;
    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
    static std::string first, second, third, fourth;
    static Gate first_gate, second_gate, third_gate, fourth_gate, header_gate;
};
std::unique_ptr<tavvel_test::MockHub> ModelsFlowTest::hub;
std::unique_ptr<DesktopSession> ModelsFlowTest::desktop;
std::string ModelsFlowTest::first;
std::string ModelsFlowTest::second;
std::string ModelsFlowTest::third;
std::string ModelsFlowTest::fourth;
Gate ModelsFlowTest::first_gate;
Gate ModelsFlowTest::second_gate;
Gate ModelsFlowTest::third_gate;
Gate ModelsFlowTest::fourth_gate;
Gate ModelsFlowTest::header_gate{0};

TEST_F(ModelsFlowTest, AHubModelIsDownloadedWithItsProgressShownAndAnotherIsCancelled) {
    ASSERT_NO_FATAL_FAILURE(open_files());
    const auto folder = models_of(desktop->root());

    // The first download: the bar stands part-way, then moves on, then the model is installed.
    ASSERT_TRUE(page.click(".hub-file[data-quant=\"Q4_K_M\"] .hub-download"));
    const int before = moved_past("Q4_K_M", -1);
    ASSERT_GT(before, 0) << "the bar never showed a part of the file: " << row("Q4_K_M").dump();
    first_gate.open_to(2);
    const int later = moved_past("Q4_K_M", before);
    ASSERT_GT(later, 0) << "the bar did not move on: " << row("Q4_K_M").dump();
    EXPECT_GT(later, before);
    EXPECT_NE(row("Q4_K_M")["detail"].get<std::string>().find(" of "), std::string::npos)
        << "no bytes done of the total: " << row("Q4_K_M").dump();
    first_gate.open_to(kPieces);
    EXPECT_TRUE(eventually([] {
        Json r = row("Q4_K_M");
        return r.is_object() && r["status"] == "done" && r["value"] == 100;
    })) << row("Q4_K_M").dump();
    EXPECT_EQ(tavvel_test::read_file(folder / "Q4_K_M.gguf"), first);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Q4_K_M.json"));
    EXPECT_FALSE(page.find("#models-installed .installed-row[data-model-id=\"" + kModelId +
                           "\"][data-quant=\"Q4_K_M\"]")
                     .empty())
        << "the model is not listed as installed";
    EXPECT_FALSE(page.find(".hub-file[data-quant=\"Q4_K_M\"] .tag-installed").empty())
        << "the hub's file is not marked installed";

    // The second download is cancelled once part of it is on disk.
    ASSERT_TRUE(page.click(".hub-file[data-quant=\"Q8_0\"] .hub-download"));
    ASSERT_GT(moved_past("Q8_0", -1), 0) << row("Q8_0").dump();
    EXPECT_TRUE(std::filesystem::exists(folder / "Q8_0.gguf.part"));
    if (!HasFailure()) {
        // The page from its top, without the developer's panel below it, once painted.
        EXPECT_TRUE(page.keep_screen(
            "models",
            "const d = document.querySelector('details.developer'); if (d) d.open = false;"
            "document.querySelector('.slot-page').scrollTop = 0;"));
    }
    ASSERT_TRUE(
        page.click("#models-downloads .download-row[data-quant=\"Q8_0\"] .download-cancel"));
    ASSERT_NO_FATAL_FAILURE(expect_cancelled_leaving_nothing("Q8_0"));
    // The installed model stays, and is the only one the core knows of.
    EXPECT_EQ(tavvel_test::read_file(folder / "Q4_K_M.gguf"), first);
    Json storage = desktop->invoke("model_storage");
    ASSERT_EQ(storage["ok"], true) << storage.dump();
    ASSERT_EQ(storage["value"]["items"].size(), 1u) << storage.dump();
    EXPECT_EQ(storage["value"]["items"][0]["quant"], "Q4_K_M");
}

TEST_F(ModelsFlowTest, AnInstalledModelIsDeletedOnlyOnceTheUserConfirms) {
    ASSERT_NO_FATAL_FAILURE(open_files());
    const auto folder = models_of(desktop->root());
    ASSERT_TRUE(page.click(".hub-file[data-quant=\"Q5_K_M\"] .hub-download"));
    const std::string installed = "#models-installed .installed-row[data-model-id=\"" + kModelId +
                                  "\"][data-quant=\"Q5_K_M\"]";
    ASSERT_FALSE(page.find(installed).empty()) << row("Q5_K_M").dump();
    ASSERT_EQ(tavvel_test::read_file(folder / "Q5_K_M.gguf"), third);

    // Asked, the user keeps it: nothing goes.
    ASSERT_TRUE(page.click(installed + " .installed-delete"));
    ASSERT_TRUE(page.click(installed + " .confirm-no"));
    EXPECT_EQ(tavvel_test::read_file(folder / "Q5_K_M.gguf"), third);
    EXPECT_FALSE(page.find(installed + " .installed-delete").empty());

    // Asked again, the user confirms: the files go and the row with them.
    ASSERT_TRUE(page.click(installed + " .installed-delete"));
    ASSERT_TRUE(page.click(installed + " .confirm-yes"));
    EXPECT_TRUE(eventually([&] {
        return desktop->execute("return document.querySelector(arguments[0]) === null;",
                                Json::array({installed})) == true;
    })) << "the deleted model is still listed";
    for (const char* name : {"Q5_K_M.gguf", "Q5_K_M.json"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    }
    EXPECT_FALSE(page.find(".hub-file[data-quant=\"Q5_K_M\"] .hub-download").empty())
        << "the hub's file is still marked installed";
}

TEST_F(ModelsFlowTest, ARepositoryTheHubDoesNotKnowIsSaidInWords) {
    ASSERT_NO_FATAL_FAILURE(open_files());
    ASSERT_TRUE(page.click(".hub-result[data-repo=\"tavvel-test/other-GGUF\"] .hub-show"));
    Json said;
    EXPECT_TRUE(eventually([&] {
        said = desktop->execute(
            "const p = document.querySelector('#models-hub-files [role=alert]');"
            "return p ? p.textContent : null;");
        return said.is_string();
    })) << "no error was shown";
    if (said.is_string()) {
        EXPECT_NE(
            said.get<std::string>().find("Could not list the files of tavvel-test/other-GGUF: "
                                         "not found on Hugging Face"),
            std::string::npos)
            << said.dump();
    }
}

TEST_F(ModelsFlowTest, ACancelWhileTheHeaderIsStillReadStopsTheDownloadAllTheSame) {
    ASSERT_NO_FATAL_FAILURE(open_files());
    const auto folder = models_of(desktop->root());
    const std::string path = "/" + kRepo + "/resolve/main/tiny-Q6_K.gguf";
    ASSERT_TRUE(page.click(".hub-file[data-quant=\"Q6_K\"] .hub-download"));
    // The user cancels while the hub still holds back the file's header.
    ASSERT_TRUE(eventually([&] {
        for (const auto& seen : hub->seen())
            if (seen.path == path && !seen.range.empty()) return true;
        return false;
    })) << "the header was never asked for";
    ASSERT_TRUE(
        page.click("#models-downloads .download-row[data-quant=\"Q6_K\"] .download-cancel"));
    ASSERT_TRUE(eventually([] {
        return desktop->execute(
                   "const r = document.querySelector("
                   "  '#models-downloads .download-row[data-quant=\"Q6_K\"]');"
                   "return r ? r.dataset.cancel : null;") == "asked";
    })) << row("Q6_K").dump();
    header_gate.open_to(kPieces);
    ASSERT_NO_FATAL_FAILURE(expect_cancelled_leaving_nothing("Q6_K"));
}

TEST_F(ModelsFlowTest, SemanticSearchWithoutItsModelStaysOffAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(open_files());
    ASSERT_TRUE(page.click("#models-semantic-toggle"));
    Json said;
    EXPECT_TRUE(eventually([&] {
        said = desktop->execute(
            "const m = document.getElementById('models-embedding-message');"
            "const t = document.getElementById('models-semantic-toggle');"
            "return m.getAttribute('role') === 'alert' && !t.disabled ? "
            "  { text: m.textContent, on: t.checked } : null;");
        return said.is_object();
    })) << "no error was shown";
    if (said.is_object()) {
        EXPECT_NE(said["text"].get<std::string>().find("not downloaded"), std::string::npos)
            << said.dump();
        EXPECT_EQ(said["on"], false) << said.dump();
    }
    Json stored = desktop->invoke("get_indexing_enabled");
    EXPECT_EQ(stored, (Json{{"ok", true}, {"value", false}}));
}

TEST_F(ModelsFlowTest, TheChosenChatModelIsKeptAndItsStateFollowsTheEngine) {
    // ctest runs each test in a program of its own: when the download flow has not installed
    // its model in this one, the model is downloaded here by the command alone.
    first_gate.open_to(kPieces);
    if (!std::filesystem::exists(models_of(desktop->root()) / "Q4_K_M.gguf")) {
        Json got =
            desktop->invoke("download_hf_model", {{"repo", kRepo}, {"file", "tiny-Q4_K_M.gguf"}});
        ASSERT_EQ(got["ok"], true) << got.dump();
    }
    ASSERT_NO_FATAL_FAILURE(open_files());
    // The installed model is offered for chat.
    ASSERT_TRUE(eventually([] {
        return desktop->execute(
                   "return [...document.querySelectorAll('#models-chat-select option')]"
                   ".some((o) => o.value === arguments[0]);",
                   Json::array({kModelId})) == true;
    })) << "the installed model is not offered";
    desktop->execute(
        "const s = document.getElementById('models-chat-select'); s.value = arguments[0];"
        "s.dispatchEvent(new Event('change'));",
        Json::array({kModelId}));
    ASSERT_TRUE(page.click("#models-chat-choose"));
    EXPECT_TRUE(eventually([] {
        Json status = desktop->invoke("local_engine_status");
        return status["ok"] == true && status["value"]["preferred_model"].is_object() &&
               status["value"]["preferred_model"]["id"] == kModelId;
    })) << desktop->invoke("local_engine_status").dump();
    // The background load reports through the engine's events, whatever its end.
    EXPECT_TRUE(eventually([] {
        return desktop->execute(
                   "return document.getElementById('models-chat-state').dataset.health;") !=
               "stopped";
    }));
    ASSERT_TRUE(page.click("#models-chat-unload"));
    EXPECT_TRUE(eventually([] {
        return desktop->execute(
                   "return document.getElementById('models-chat-state').dataset.health;") ==
               "stopped";
    }));
}

TEST_F(ModelsFlowTest, ADownloadStartedOutsideThePageIsShownAndCanBeCancelled) {
    ASSERT_NO_FATAL_FAILURE(open_files());
    const auto folder = models_of(desktop->root());
    // Started by a command of its own (as after a reload of the page), not by the page's button.
    desktop->execute(
        "window.__TAVVEL__.invoke('download_hf_model', { repo: arguments[0], file: arguments[1] })"
        ".catch(() => {});",
        Json::array({kRepo, "tiny-Q8_0.gguf"}));
    ASSERT_GT(moved_past("Q8_0", -1), 0) << row("Q8_0").dump();
    ASSERT_TRUE(
        page.click("#models-downloads .download-row[data-quant=\"Q8_0\"] .download-cancel"));
    ASSERT_NO_FATAL_FAILURE(expect_cancelled_leaving_nothing("Q8_0"));
}

}  // namespace
