// Finding a document as a user does: a workspace folder of a few documents, the tiny
// embedding model installed as a download leaves it, semantic search switched on and the
// documents embedded by the real engine; then a word typed into the search view shows its
// line with the document and the section, Enter opens the document at that line, and a
// query by meaning finds the document the index ranks nearest.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "database/database.hpp"
#include "engine/installed.hpp"
#include "support/installed_models.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

// The garden note opens with front matter, so its hit lines differ between the body the
// core searches and the file the editor shows.
const std::string kGarden =
    "---\ntitle: Garden\ntags: [outside]\n---\n\n# Garden\n\n## Tomatoes\n\n"
    "tomatoes need sun and water every morning.\n\n## Roses\n\nroses are pruned in march.\n";
const std::string kKitchen =
    "# Kitchen\n\n## Bread\n\nflour yeast salt and warm water make a simple loaf.\n";
const std::string kHarbour =
    "# Harbour\n\n## Boats\n\nsailing boats leave the harbour at dawn with the tide.\n";

// Markup in a document is text in the search view, never elements.
const std::string kMarkup =
    "# Markup\n\nraw <b>bold</b> and <img src=x onerror=\"document.title='owned'\"> stay text\n";

// Front matter as the core cuts it: each document holds one word found nowhere else, on a
// line whose number in the file differs from its number in the body unless noted.
struct BodyCase {
    const char* file;
    const char* text;
    const char* word;
};
const BodyCase kBodyCases[] = {
    // A byte-order mark before the block, no empty line after it.
    {"marked.md", "\xEF\xBB\xBF---\ntitle: Marked\n---\nquince grows here\n", "quince"},
    // Only one empty line after the block belongs to it.
    {"spaced.md", "---\ntitle: Spaced\n---\n\n\nmedlar after two empty lines\n", "medlar"},
    // A closing line "---\r" closes nothing for the editor: the whole file is the body.
    {"windows.md", "---\r\ntitle: Windows\r\n---\r\n\r\nloquat on windows lines\r\n", "loquat"},
    // An opening line that only starts with "---" still opens a block.
    {"ruled.md", "----\nnot yaml\n---\nsloe under a long rule\n", "sloe"},
    // No closing line: no front matter.
    {"open.md", "---\ntitle: Open\nrowan with no closing line\n", "rowan"},
};

// The model as a download leaves it: its file and record in the models folder, and its row
// among the embedding models of the database.
void install_tiny_embedding_model(const fs::path& data) {
    const fs::path folder = data / "models" / "tiny-bge";
    tavvel_test::TinyBertOptions options;
    options.file_name = "Q8_0.gguf";
    const fs::path model = tavvel_test::write_tiny_bert_model(folder, options);
    ASSERT_FALSE(model.empty());
    auto record = tavvel_test::sample_record("tiny-bge", "Q8_0",
                                             tavvel_lib::engine::installed::ModelRole::Embedding);
    record.size_bytes = fs::file_size(model);
    record.dimensions = options.embedding_length;
    ASSERT_TRUE(tavvel_lib::engine::installed::write_metadata(folder / "Q8_0.json", record));
    auto db = tavvel_lib::database::Database::open(data / "tavvel.db");
    ASSERT_TRUE(db) << db.error().full_message();
    auto added = (*db)->with_conn([](const tavvel_lib::database::Connection& c) {
        return c.execute(
            "INSERT INTO embedding_models (name, provider, dimensions, is_default, "
            "is_available) VALUES ('tiny-bge', 'llamacpp', 32, 0, 1)");
    });
    ASSERT_TRUE(added) << added.error().full_message();
}

// The 1-based line of the file that holds `text`, 0 when none does.
int file_line_of(const fs::path& file, const std::string& text) {
    std::istringstream in(tavvel_test::read_file(file));
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(text) != std::string::npos) return n;
    }
    return 0;
}

class SearchFlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = std::make_unique<DesktopSession>(kBinary, [](const fs::path& root) {
            const auto notes = notes_of(root);
            fs::create_directories(notes / "home");
            fs::create_directories(notes / "cases");
            tavvel_test::write_file(notes / "garden.md", kGarden);
            tavvel_test::write_file(notes / "kitchen.md", kKitchen);
            tavvel_test::write_file(notes / "home" / "harbour.md", kHarbour);
            tavvel_test::write_file(notes / "markup.md", kMarkup);
            std::string many = "# Hedge\n\n";
            for (int i = 0; i < 60; ++i) many += "hazel row " + std::to_string(i) + "\n";
            tavvel_test::write_file(notes / "hedge.md", many);
            // One line of it in a small file beside the large one.
            tavvel_test::write_file(notes / "home" / "contract.md",
                                    "# Contract\n\nThe hazel hedge is the neighbour's.\n");
            for (const auto& c : kBodyCases)
                tavvel_test::write_file(notes / "cases" / c.file, c.text);
            const auto data = write_root_settings(root, notes, true);
            install_tiny_embedding_model(data);
        });
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }

    void TearDown() override { report_failure(*desktop); }

    // Shows the search view, empties its field, types `query` into it and waits until both
    // kinds of result for it are shown.
    static void search_for(const std::string& query) {
        ASSERT_TRUE(page.click("#view-tab-search"));
        ASSERT_TRUE(page.click("#search-field"));
        ASSERT_TRUE(page.keys("a", kControl));
        ASSERT_TRUE(page.keys(kBackspace));
        ASSERT_TRUE(page.keys(query));
        ASSERT_TRUE(answered(query)) << "no answer shown for " << query << ": " << state_text();
    }

    // Waits until both kinds of result for `query` are shown.
    static bool answered(const std::string& query) {
        return eventually(
            [&] {
                return desktop->execute(
                           "return document.getElementById('search').dataset.answered;") == query;
            },
            60s);
    }

    // Ctrl+Shift+F from wherever the focus is, then `text` typed.
    static bool shortcut_then_type(const std::string& text) {
        return page.keys("F", {kControl, kShift}) && page.keys(text);
    }

    // The hits of one kind as shown: [{path, section, text}] in order.
    static Json shown_hits(const std::string& kind) {
        return desktop->execute(
            "return [...document.querySelectorAll('.search-hit[data-kind=\"' + arguments[0] + "
            "'\"]')].map((b) => ({path: b.dataset.path, section: b.dataset.section, "
            "text: b.querySelector('.search-snippet').textContent, "
            "marked: [...b.querySelectorAll('mark')].map((m) => m.textContent)}));",
            Json::array({kind}));
    }

    static std::string state_text() {
        auto t = desktop->execute("return document.getElementById('search-state').textContent;");
        return t.is_string() ? t.get<std::string>() : "";
    }

    static Json selected_tab_path() {
        return desktop->execute(
            "const t = document.querySelector('#editor-tabs .tab[data-selected=\"true\"]');"
            "return t ? t.dataset.path : null;");
    }

    static Json details_value(const std::string& label) { return page.details_value(label); }

    static std::unique_ptr<DesktopSession> desktop;
    static inline const Page page{desktop};
};
std::unique_ptr<DesktopSession> SearchFlowTest::desktop;

// Runs first: the index is still off.
TEST_F(SearchFlowTest, WithSemanticSearchOffTheViewSaysSoAndStillFindsText) {
    // The shortcut leads straight to the field, from the workspace view.
    ASSERT_TRUE(page.click("#view-tab-workspace"));
    ASSERT_TRUE(shortcut_then_type("pruned"));
    ASSERT_TRUE(answered("pruned")) << state_text();
    ASSERT_TRUE(eventually([] { return shown_hits("text").size() == 1; }))
        << shown_hits("text").dump() << " " << state_text();
    const auto hit = shown_hits("text")[0];
    EXPECT_EQ(hit["path"], (notes_of(desktop->root()) / "garden.md").string());
    EXPECT_EQ(hit["section"], "Garden > Roses");
    EXPECT_EQ(hit["marked"], Json::array({"pruned"}));
    EXPECT_EQ(hit["text"], "roses are pruned in march.");
    Json note = desktop->execute(
        "const n = document.getElementById('search-semantic-note');"
        "return n.hidden ? null : n.textContent;");
    ASSERT_TRUE(note.is_string()) << "nothing says that semantic search is off";
    EXPECT_NE(note.get<std::string>().find("Semantic search is off"), std::string::npos) << note;
    EXPECT_EQ(shown_hits("semantic").size(), 0u);
    // Off is a state, not a failure: no error toast.
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll('#messages .toast-error').length;"), 0);

    // One file matches on 60 lines, another on one: both are listed, the large one with its
    // first lines and the rest a click away.
    ASSERT_NO_FATAL_FAILURE(search_for("hazel"));
    const auto hedge = (notes_of(desktop->root()) / "hedge.md").string();
    const auto contract = (notes_of(desktop->root()) / "home" / "contract.md").string();
    const auto group_of = [](const std::string& path) {
        return desktop->execute(
            "const g = [...document.querySelectorAll('#search-text-results .search-group')]"
            ".find((e) => e.dataset.path === arguments[0]);"
            "if (!g) return null;"
            "const more = g.querySelector('.search-more');"
            "return {hits: g.querySelectorAll('.search-hit').length,"
            " count: g.querySelector('.search-doc-count').textContent,"
            " more: more ? more.textContent : null,"
            " last: [...g.querySelectorAll('.search-snippet')].pop().textContent};",
            Json::array({path}));
    };
    ASSERT_TRUE(eventually([&] { return group_of(contract).is_object(); }))
        << "the small file is not listed: " << shown_hits("text").dump();
    EXPECT_EQ(group_of(contract)["hits"], 1);
    EXPECT_EQ(group_of(contract)["more"], nullptr);
    const Json first = group_of(hedge);
    ASSERT_TRUE(first.is_object()) << shown_hits("text").dump();
    EXPECT_EQ(first["hits"], 3);
    EXPECT_EQ(first["count"], "60");
    EXPECT_EQ(first["last"], "hazel row 2");
    EXPECT_EQ(first["more"], "57 more in this file");
    EXPECT_EQ(state_text(), "4 results in 2 files");
    EXPECT_TRUE(
        page.keep_screen("search-grouped", "document.querySelector('.developer').open = false;"));
    ASSERT_TRUE(
        page.click("#search-text-results .search-group[data-path=\"" + hedge + "\"] .search-more"));
    ASSERT_TRUE(eventually([&] { return group_of(hedge)["hits"] == 60; }))
        << group_of(hedge).dump();
    EXPECT_EQ(group_of(hedge)["last"], "hazel row 59");
    EXPECT_EQ(group_of(hedge)["more"], nullptr) << "nothing more to show";
    EXPECT_EQ(group_of(contract)["hits"], 1) << "the other file stays listed";

    ASSERT_NO_FATAL_FAILURE(search_for("<b>"));
    ASSERT_EQ(shown_hits("text").size(), 1u) << shown_hits("text").dump();
    EXPECT_EQ(shown_hits("text")[0]["text"],
              "raw <b>bold</b> and <img src=x onerror=\"document.title='owned'\"> stay text");
    EXPECT_EQ(shown_hits("text")[0]["marked"], Json::array({"<b>"}));
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll('#search b, #search img').length;"), 0);
    EXPECT_NE(desktop->execute("return document.title;"), "owned");

    ASSERT_NO_FATAL_FAILURE(search_for("nowhere-to-be-found"));
    EXPECT_TRUE(eventually([] { return state_text().find("No results") != std::string::npos; }))
        << state_text();
    EXPECT_EQ(shown_hits("text").size(), 0u);
}

// Runs before the index writes ids into the files: the files are as written.
TEST_F(SearchFlowTest, EachLineHitOpensAtItsLineOfTheFile) {
    for (const auto& c : kBodyCases) {
        SCOPED_TRACE(c.file);
        const fs::path file = notes_of(desktop->root()) / "cases" / c.file;
        ASSERT_EQ(tavvel_test::read_file(file), c.text);
        ASSERT_NO_FATAL_FAILURE(search_for(c.word));
        ASSERT_TRUE(eventually([] { return shown_hits("text").size() == 1; }))
            << shown_hits("text").dump() << " " << state_text();
        ASSERT_EQ(shown_hits("text")[0]["path"], file.string());
        ASSERT_TRUE(page.click(".search-hit[data-kind=\"text\"]"));
        EXPECT_TRUE(eventually([&] { return selected_tab_path() == file.string(); }))
            << selected_tab_path().dump();
        EXPECT_EQ(desktop->execute("return document.getElementById('search').dataset.openedLine;"),
                  std::to_string(file_line_of(file, c.word)));
        // The editor put its cursor on that line.
        EXPECT_TRUE(eventually([&] {
            Json line = desktop->execute(
                "const l = document.querySelector('#editor-surface .cm-activeLine');"
                "return l ? l.textContent : null;");
            return line.is_string() && line.get<std::string>().find(c.word) != std::string::npos;
        })) << "the cursor is not on the hit's line";
    }
}

TEST_F(SearchFlowTest, TextHitOpensAtItsLineAndASemanticQueryFindsTheNearestDocument) {
    // What the model manager does: the index switches to the installed model, then semantic
    // search goes on and the worker embeds the workspace.
    auto switched = desktop->invoke("switch_embedding_model", {{"modelName", "tiny-bge"}});
    ASSERT_EQ(switched["ok"], true) << switched.dump();
    auto enabled = desktop->invoke("enable_semantic_search");
    ASSERT_EQ(enabled["ok"], true) << enabled.dump();
    ASSERT_TRUE(eventually(
        [] {
            auto stats = desktop->invoke("get_indexing_stats");
            return stats["ok"] == true &&
                   stats["value"]["embeddedDocuments"] == 6 + std::size(kBodyCases) &&
                   stats["value"]["queuePending"] == 0 && stats["value"]["queueProcessing"] == 0;
        },
        180s))
        << desktop->invoke("get_indexing_stats").dump();
    EXPECT_TRUE(eventually([] {
        return desktop->execute("return document.getElementById('status-index').textContent;") ==
               "Index: up to date";
    })) << desktop->execute("return document.getElementById('status-index').textContent;");
    EXPECT_TRUE(eventually([] {
        auto t =
            desktop->execute("return document.getElementById('status-embedding').textContent;");
        return t == "Embedding: tiny-bge";
    })) << desktop->execute("return document.getElementById('status-embedding').textContent;");

    // A word of the garden note: its line, document and section; Enter opens it.
    const fs::path garden = notes_of(desktop->root()) / "garden.md";
    ASSERT_NO_FATAL_FAILURE(search_for("morning"));
    ASSERT_TRUE(eventually([] { return shown_hits("text").size() == 1; }))
        << shown_hits("text").dump() << " " << state_text();
    const auto hit = shown_hits("text")[0];
    EXPECT_EQ(hit["path"], garden.string());
    EXPECT_EQ(hit["section"], "Garden > Tomatoes");
    EXPECT_EQ(hit["marked"], Json::array({"morning"}));
    ASSERT_TRUE(page.keys(kArrowDown));
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return selected_tab_path() == garden.string(); }))
        << selected_tab_path().dump();
    // The line asked of the editor is the file's, front matter included, as it is on disk
    // now (the index may have written the document's id into it meanwhile).
    const int line = file_line_of(garden, "tomatoes need sun");
    ASSERT_GT(line, 0);
    EXPECT_EQ(desktop->execute("return document.getElementById('search').dataset.openedLine;"),
              std::to_string(line));
    // The details beside it are the garden note's, embedded.
    EXPECT_TRUE(eventually([] { return details_value("Title") == "Garden"; }))
        << details_value("Title").dump();
    EXPECT_EQ(details_value("Tags"), "outside");
    EXPECT_TRUE(eventually([] { return details_value("Index") == "Embedded"; }))
        << details_value("Index").dump();
    // By meaning: the kitchen note's words as one line, which no line of any document holds.
    // The tiny encoder's weights are random, so only a query made of one chunk's words is
    // sure to lie nearest to that chunk; the index's own answer is checked to say so.
    const std::string query = "Kitchen Bread flour yeast salt and warm water make a simple loaf";
    auto truth = desktop->invoke("search_chunks", {{"query", query}, {"limit", 10}});
    ASSERT_EQ(truth["ok"], true) << truth.dump();
    ASSERT_EQ(truth["value"]["status"], "ok") << truth.dump();
    ASSERT_FALSE(truth["value"]["results"].empty()) << truth.dump();
    const Json nearest = truth["value"]["results"][0];
    ASSERT_EQ(nearest["filePath"], (notes_of(desktop->root()) / "kitchen.md").string())
        << "the index does not rank the kitchen note nearest: " << truth.dump();
    ASSERT_GE(truth["value"]["results"].size(), 2u) << truth.dump();
    ASSERT_GT(nearest["score"].get<double>(),
              truth["value"]["results"][1]["score"].get<double>() + 0.01)
        << "the kitchen note is not clearly nearest: " << truth.dump();
    ASSERT_NO_FATAL_FAILURE(search_for(query));
    ASSERT_TRUE(eventually([] { return !shown_hits("semantic").empty(); }))
        << shown_hits("semantic").dump() << " " << state_text();
    const auto semantic = shown_hits("semantic");
    EXPECT_EQ(semantic.size(), truth["value"]["results"].size());
    EXPECT_EQ(semantic[0]["path"], nearest["filePath"]);
    EXPECT_EQ(semantic[0]["section"], nearest["sectionPath"]);
    EXPECT_NE(semantic[0]["section"], "");
    EXPECT_EQ(shown_hits("text").size(), 0u);
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll('#messages .toast-error').length;"), 0);

    // The screen as a user keeps it, the developer panel folded away.
    EXPECT_TRUE(page.keep_screen("search", "document.querySelector('.developer').open = false;"));

    // Last, as it makes the index read the note again: another program adds three words to
    // the file, and the details follow the file.
    const Json words = details_value("Words");
    ASSERT_TRUE(words.is_string()) << words.dump();
    tavvel_test::write_file(garden, tavvel_test::read_file(garden) + "\nthree more words\n");
    const std::string more = std::to_string(std::stoi(words.get<std::string>()) + 3);
    EXPECT_TRUE(eventually([&] { return details_value("Words") == more; }))
        << details_value("Words").dump() << " instead of " << more;

    // The model's files go (deleted by hand, say): the view says so in words when shown
    // again, still finds text, and no error toast comes of it.
    fs::remove_all(desktop->root() / "data" / "com.tavvel.app" / "models" / "tiny-bge");
    ASSERT_TRUE(page.click("#view-tab-workspace"));
    ASSERT_NO_FATAL_FAILURE(search_for("tide"));
    EXPECT_EQ(shown_hits("text").size(), 1u) << shown_hits("text").dump();
    EXPECT_EQ(shown_hits("semantic").size(), 0u) << shown_hits("semantic").dump();
    EXPECT_EQ(desktop->execute("const n = document.getElementById('search-semantic-note');"
                               "return n.hidden ? null : n.textContent;"),
              "The embedding model tiny-bge is not downloaded. Download it in Models to search by "
              "meaning.");
    EXPECT_EQ(
        desktop->execute("return document.querySelectorAll('#messages .toast-error').length;"), 0);
}

}  // namespace
