// The tavvel runner as a user meets it, beside the fake inference server with scripted and
// held replies: a run on a selection reviewed, applied, undone and saved; a five-section
// batch whose bar moves with each reply, with a failed section retried alone and a cancel;
// three documents one after another, stopped after the first; traffic-light markers at their
// targets; an SQL tavvel's rows against sqlite3's; hostile text in an answer and in a row.
//
// The fake server numbers the completions of its life: each flow takes the numbers of the
// completions it causes, so the flows pass alone or together.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/engine_stand_in.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"
#include "window/shared_program_suite.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;

// Several flows depend on these exact bytes. The selection test compares the saved file with the
// whole string after its undo and spells out the same text with 7% for the applied state. Others
// look for the sentence "The seller delivers.", the heading "Contract" or the penalty line, so a
// change here has to be carried into their expectations.
const std::string kContract =
    "---\nid: doc_run\n---\n# Contract\n\nThe seller delivers.\nA penalty of 5% applies.\n";

// Builds the YAML by joining strings, with `id` doubling as the name. The template goes through a
// JSON dump, which quotes it and turns line breaks into \n escapes, so a template of several lines
// stays one valid YAML scalar. `id`, `type` and `engine` go in unquoted and must be plain words.
// With no variables declared, a run has nothing to ask for before it starts.
std::string tavvel_yaml(const std::string& id, const std::string& type,
                        const std::string& template_text, const std::string& engine = "llm") {
    return "id: " + id + "\nname: " + id +
           "\ndescription: A test tavvel\noutput:\n  type: " + type + "\nengine: " + engine +
           "\nvariables: {}\nparams:\n  mode: fast\n" + "template: " + Json(template_text).dump() +
           "\nmeta:\n  builtin: false\n  author: test\n  version: 1.0.0\n  tags: []\n"
           "ui:\n  category: test\n";
}

// Parts under level-two headings, each `tenths` tenths of the section target: the splitter,
// which never puts two parts together past the target, cuts one section per part.
std::string long_document(uint32_t target_tokens, int parts = 5, int tenths = 9) {
    std::string text;
    // Counts four bytes to a token. With a target of 1000 tokens, nine tenths give 3600 bytes a
    // part and six tenths give 2400; two neighbours then come to 1.8 or 1.2 targets, too much for
    // one section either way. Widening to size_t first keeps the product out of 32-bit arithmetic.
    const std::size_t part_bytes = std::size_t{target_tokens} * 4 * tenths / 10;
    for (int part = 1; part <= parts; ++part) {
        std::string body = "## Part " + std::to_string(part) + "\n\n";
        // Whole clauses are added until the size is reached, so a part may overshoot by less than
        // one clause, some sixty bytes. At nine tenths that overshoot has to fit in the remaining
        // tenth of the target, or a part would outgrow its section and be cut in two.
        for (int line = 0; body.size() < part_bytes; ++line)
            body += "Clause " + std::to_string(part) + "." + std::to_string(line) +
                    " says what the parties agreed here in plain words.\n";
        text += body + "\n";
    }
    return text;
}

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }

// Handed to the suite as its `Prepare`, so these files are written before the program starts, once
// for all the tests here. Documents and tavvels that a single test needs are written by that test
// while the program runs.
void prepare(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "contract.md", kContract);
    // Each small document names itself in its text, as in "Text of a.", so the three-document test
    // can tell from a request which file it was made for.
    for (const char* name : {"a", "b", "c"})
        tavvel_test::write_file(notes / (std::string(name) + ".md"),
                                std::string("# ") + name + "\n\nText of " + name + ".\n");
    const auto data = write_root_settings(root, notes);
    install_chat_model(data);
    const auto tavvels = data / "tavvels";
    fs::create_directories(tavvels);
    tavvel_test::write_file(tavvels / "tighten.yaml",
                            tavvel_yaml("tighten", "text", "Tighten this:\n{{content}}"));
    tavvel_test::write_file(tavvels / "points.yaml",
                            tavvel_yaml("points", "list", "List the points of:\n{{content}}"));
    tavvel_test::write_file(tavvels / "light.yaml",
                            tavvel_yaml("light", "traffic_light", "Check:\n{{content}}"));
    // For the sql engine the template is the statement itself. The SQL test hands the same
    // statement to sqlite3 and compares the rows by position, so the two texts must stay alike,
    // and ORDER BY is what makes the positions comparable.
    tavvel_test::write_file(
        tavvels / "tag-rows.yaml",
        tavvel_yaml("tag-rows", "json", "SELECT color, id, name FROM tags ORDER BY id", "sql"));
}

// What sqlite3 prints for a statement, as JSON (an empty array for no rows).
Json sqlite_json(const fs::path& db, const std::string& sql) {
    // The shell sees the path in single quotes and the statement in double quotes, so SQL string
    // literals in single quotes pass through unchanged. A statement given here must not rely on
    // double quotes, dollar signs or backticks, which the shell would interpret itself.
    const std::string command = "sqlite3 -json '" + db.string() + "' \"" + sql + "\"";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    // sqlite3 prints nothing at all when a query has no rows, and empty text is not valid JSON, so
    // that case is answered before parsing. A pipe that could not be opened also ends up here as
    // an empty array.
    if (out.find_first_not_of(" \n") == std::string::npos) return Json::array();
    // With exceptions turned off, output that is not JSON comes back as a discarded value instead
    // of throwing. The caller's check on the number of rows is what reports it.
    return Json::parse(out, nullptr, false);
}

// A string literal cannot be a template argument, but an array with static storage can, so the
// folder name needs a constant of its own.
constexpr char kFolder[] = "tavvel-run-flow";

// The tests share one program, one database and one engine, so what a test leaves behind is seen
// by those after it. That is why they reserve reply numbers with `take`, put edited texts and
// prompts back, and write documents of their own when they need a long one. The helpers drive the
// runner in stages: `choose` opens it for a tavvel, the test then scripts the replies and presses
// Start, and `wait_state` follows the run to its end.
class TavvelRunTest : public SharedProgramSuite<kFolder, prepare> {
  protected:
    void SetUp() override {
        SharedProgramSuite::SetUp();
        // A failed ASSERT in the base leaves only the base's own SetUp, and control comes back
        // here. Without this check the next call would use a page whose session may not have
        // started.
        if (HasFatalFailure()) return;
        // Any policy violation from here on is counted.
        page.watch_policy_violations();
    }

    // Picks a tavvel in the editor toolbar's chooser and runs it on `target`.
    void choose(const std::string& id, const std::string& target) {
        // Opens the runner but does not start the run: that takes a click on #runner-start, which
        // leaves the test time to read the estimate and script replies. The ASSERT macros return
        // from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(page.click("#editor-run-tavvel"));
        ASSERT_TRUE(eventually([&] {
            return page.execute(
                       "const s = document.getElementById('runner-pick');"
                       "return !!s && [...s.options].some((o) => o.value === arguments[0]);",
                       Json::array({id})) == true;
        })) << "the chooser never listed "
            << id;
        // The wait above has to come first, because giving a select a value that none of its
        // options has leaves it with nothing chosen. Assigning from a script fires no change event
        // either, so the choice takes effect through the click on Run that follows.
        page.execute(
            "document.getElementById('runner-pick').value = arguments[0];"
            "document.getElementById('runner-pick-target').value = arguments[1]; return true;",
            Json::array({id, target}));
        ASSERT_TRUE(page.click("#runner-pick-run"));
    }

    // The text of the first element matching `css` once `pred` holds for it.
    std::string wait_text(const std::string& css,
                          const std::function<bool(const std::string&)>& pred,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Kept outside the polling lambda so that a time-out still returns the last text seen. The
        // caller's own comparison then fails and prints it, which is why the result of
        // `eventually` is not checked. An element that is absent gives an empty string and is not
        // put to `pred`.
        std::string last;
        eventually(
            [&] {
                const Json t = page.text_of(css);
                last = t.is_string() ? t.get<std::string>() : "";
                return t.is_string() && pred(last);
            },
            limit);
        return last;
    }
    std::string wait_state(const std::string& prefix, const std::string& state) {
        // Waits on the data-state attribute but returns the visible text, so one call checks both
        // the kind of ending and its wording. A time-out is not reported here; it shows as the
        // wrong text in the caller's comparison. If the state was already reached by an earlier
        // pass this returns at once, so a test that runs again in the same runner needs another
        // sign of progress first.
        eventually(
            [&] {
                return page.execute(
                           "return document.getElementById(arguments[0])?.dataset.state"
                           " ?? null;",
                           Json::array({prefix + "-status"})) == state;
            },
            std::chrono::seconds(90));
        const Json t = page.text_of("#" + prefix + "-status");
        return t.is_string() ? t.get<std::string>() : "";
    }
    // Writes a new document, waits for the tree to list it and shows it.
    void write_and_show(const fs::path& file, const std::string& text) {
        tavvel_test::write_file(file, text);
        // The file is written behind the program's back, so the tree has to notice it before it
        // can be opened there. The path goes into a quoted attribute selector and therefore must
        // not contain a double quote.
        ASSERT_TRUE(eventually([&] {
            return !page.find(".tree-file[data-path=\"" + file.string() + "\"]").empty();
        })) << "the new file never showed in the tree";
        ASSERT_NO_FATAL_FAILURE(show(file));
    }
    Json bar_value(const std::string& id) {
        return page.execute("return document.getElementById(arguments[0])?.value ?? null;",
                            Json::array({id}));
    }
    // Nothing of an answer ran or loaded as markup.
    void expect_no_markup_ran() {
        // Four separate signs are checked: elements built from the markup, links that lead outside
        // the page, script that ran, and loads or scripts that the page's policy stopped. The last
        // is needed because a blocked script leaves `__owned` unset and would otherwise look the
        // same as plain text.
        EXPECT_EQ(page.execute("return document.querySelectorAll('#runner img, #runner script,"
                               " #runner iframe').length;"),
                  0);
        // Links in the runner carry an href starting with #, including those that stand for a web
        // address, so any other href means an address from an answer or a row reached the page as
        // a live link.
        EXPECT_EQ(page.execute("return [...document.querySelectorAll('#runner a')]"
                               ".filter((a) => !a.getAttribute('href').startsWith('#')).length;"),
                  0);
        // The hostile texts assign different numbers to this variable, so a failure here prints
        // which of them ran.
        EXPECT_EQ(page.execute("return window.__owned ?? null;"), nullptr);
        EXPECT_EQ(page.policy_violations(), Json::array());
    }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(TavvelRunTest, ASelectionRunIsReviewedAppliedUndoneAndSaved) {
    const auto file = notes_of(desktop->root()) / "contract.md";
    ASSERT_NO_FATAL_FAILURE(show(file));
    const int n = take(1);
    // The last line selected, as a user does with the keys.
    ASSERT_TRUE(page.keys(kEnd, kControl));
    // The contract ends with a line break, so Ctrl+End lands on the empty line after the text. One
    // step up reaches the start of the penalty line, and Shift+End then selects that line without
    // its line break.
    ASSERT_TRUE(page.keys(kArrowUp));
    ASSERT_TRUE(page.keys(kEnd, kShift));
    ASSERT_NO_FATAL_FAILURE(choose("tighten", "selection"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes one call.");
    // The reply is scripted before Start is pressed, so it is in place when the request arrives.
    // It takes the number `n` reserved above, which holds as long as nothing else in this test
    // causes a completion first.
    engine->reply_text(n, "A penalty of 7% applies.");
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    // The model saw the selection, not the rest of the document.
    const std::string sent = engine->request(n).dump();
    // The request is compared as dumped JSON, in which a line break is written as a backslash and
    // an n; hence the doubled backslash in the expected text.
    EXPECT_TRUE(has(sent, "Tighten this:\\nA penalty of 5% applies.")) << sent;
    EXPECT_FALSE(has(sent, "The seller delivers.")) << sent;
    EXPECT_TRUE(page.keep_screen("runner-review"));

    ASSERT_TRUE(page.click("#runner-run-review .runner-replace"));
    EXPECT_TRUE(eventually([&] { return has(page.editor_text(), "A penalty of 7% applies."); }))
        << page.editor_text();
    // Shows that the new sentence took the place of the old one and was not merely put in beside
    // it.
    EXPECT_FALSE(has(page.editor_text(), "5%"));
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    const std::string applied =
        "---\nid: doc_run\n---\n# Contract\n\nThe seller delivers.\nA penalty of 7% applies.\n";
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(file) == applied; }))
        << tavvel_test::read_file(file);
    // One undo takes the whole result back; saved, the file is as it was.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys("z", kControl));
    EXPECT_TRUE(eventually([&] { return has(page.editor_text(), "A penalty of 5% applies."); }))
        << page.editor_text();
    // Saving the undone text also restores the file for the rest of the suite: other tests open
    // this contract in the same folder and look for the 5% sentence.
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(file) == kContract; }))
        << tavvel_test::read_file(file);
}

TEST_F(TavvelRunTest, ABatchMovesPerSectionRetriesItsFailedSectionAndCancels) {
    // The section target of this engine, as the runner's estimate will find it.
    const Json sized =
        desktop->invoke("estimate_tavvel_execution", {{"tavvelId", "points"},
                                                      {"contentBytes", 4},
                                                      {"provider", "local"},
                                                      {"stepsCount", 1},
                                                      {"contentSample", "A sample of text."}});
    ASSERT_EQ(sized["ok"], true) << sized.dump();
    ASSERT_EQ(sized["value"]["execution_available"], true) << sized.dump();
    const auto file = notes_of(desktop->root()) / "long.md";
    tavvel_test::write_file(file,
                            long_document(sized["value"]["chunk_target_tokens"].get<uint32_t>()));
    ASSERT_TRUE(eventually([&] {
        return !page.find(".tree-file[data-path=\"" + file.string() + "\"]").empty();
    })) << "the new file never showed in the tree";
    ASSERT_NO_FATAL_FAILURE(show(file));
    // Five numbers for the first pass and one for the retry: sections 1 to 5 use n to n+4, and the
    // repeated section 2 uses n+5.
    const int n = take(6);
    ASSERT_NO_FATAL_FAILURE(choose("points", "document"));
    // A list tavvel needs no model call to join its sections, so calls equal sections. The text
    // tavvel used in the merge tests counts one more, five sections and six calls.
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes 5 sections and 5 calls.");
    // All five replies are held before the start, so the bar can be read between one answer and
    // the next. The second, k = 1, is scripted as a server error, and the others name their
    // section so that the joined list shows which are present and in what order.
    for (int k = 0; k < 5; ++k) {
        engine->hold(n + k);
        if (k == 1) {
            engine->status(n + k, 500);
        } else {
            engine->reply_text(n + k, "[\"point " + std::to_string(k + 1) + "\"]");
        }
    }
    ASSERT_TRUE(page.click("#runner-start"));
    // Each held section keeps the bar where it is; its answer moves it on by one.
    for (int k = 0; k < 5; ++k) {
        // Waiting for the request proves that the section is really in progress before the bar is
        // read. At k = 1 the bar goes from 1 to 2 although that section fails: it counts sections
        // finished with, not sections that succeeded.
        ASSERT_TRUE(eventually([&] { return engine->request(n + k).is_object(); },
                               std::chrono::seconds(60)))
            << "section " << k + 1 << " was never sent";
        EXPECT_TRUE(eventually([&] { return bar_value("runner-run-bar") == k; }))
            << bar_value("runner-run-bar");
        engine->release(n + k);
        EXPECT_TRUE(eventually([&] { return bar_value("runner-run-bar") == k + 1; }))
            << bar_value("runner-run-bar");
    }
    EXPECT_EQ(wait_state("runner-run", "done"),
              "Done: 1 of 5 sections failed; the result leaves them out.");
    EXPECT_EQ(page.text_of("#runner-run-failed"), "Section 2 failed.");
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#runner-run-result "
                           ".runner-list li')].map((l) => l.textContent);"),
              Json::array({"point 1", "point 3", "point 4", "point 5"}));
    EXPECT_TRUE(page.keep_screen("runner-batch-failed-section"));

    // The retry sends the failed section alone.
    engine->reply_text(n + 5, "[\"point 2\"]");
    ASSERT_TRUE(page.click("#runner-run-retry"));
    // The list is awaited before the status, because the status already read done after the first
    // pass and could satisfy `wait_state` before the retry had answered. The order matters too:
    // point 2 has to return to second place and not be added at the end.
    EXPECT_TRUE(eventually(
        [&] {
            return page.execute(
                       "return [...document.querySelectorAll('#runner-run-result "
                       ".runner-list li')].map((l) => l.textContent);") ==
                   Json::array({"point 1", "point 2", "point 3", "point 4", "point 5"});
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    EXPECT_TRUE(has(engine->request(n + 5).dump(), "Part 2")) << engine->request(n + 5).dump();
    // Has to come before the next `take`, which hands out n+6 to the run that follows.
    EXPECT_TRUE(engine->request(n + 6).is_null());
    EXPECT_TRUE(page.find("#runner-run-failed").empty());

    // A cancel while section 3 is held: nothing is applied and section 4 is never sent.
    const int m = take(3);
    ASSERT_NO_FATAL_FAILURE(choose("points", "document"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes 5 sections and 5 calls.");
    for (int k = 0; k < 3; ++k) engine->reply_text(m + k, "[\"again\"]");
    // The first two replies go out at once and the third waits, so the stop falls at a known
    // moment: two sections finished, one in flight.
    engine->hold(m + 2);
    ASSERT_TRUE(page.click("#runner-start"));
    ASSERT_TRUE(
        eventually([&] { return engine->request(m + 2).is_object(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(page.click("#runner-stop"));
    // Letting the answer go after the stop gives a late reply its chance to do harm. The count
    // must still be 2 of 5, and no list may appear.
    engine->release(m + 2);
    EXPECT_EQ(wait_state("runner-run", "stopped"),
              "Stopped: 2 of 5 sections done; nothing was applied.");
    EXPECT_TRUE(engine->request(m + 3).is_null());
    EXPECT_TRUE(page.find("#runner-run-result .runner-list").empty());
}

// The section target of the stand-in engine for `tavvel`, as the runner's estimate finds it.
uint32_t section_target_of(DesktopSession& desktop, const std::string& tavvel) {
    // The target is read per tavvel, since the estimate is made for a given one. The check below
    // is an EXPECT because ASSERT macros can only be used in functions that return void.
    const Json sized =
        desktop.invoke("estimate_tavvel_execution", {{"tavvelId", tavvel},
                                                     {"contentBytes", 4},
                                                     {"provider", "local"},
                                                     {"stepsCount", 1},
                                                     {"contentSample", "A sample of text."}});
    EXPECT_EQ(sized["value"]["execution_available"], true) << sized.dump();
    return sized["value"]["chunk_target_tokens"].get<uint32_t>();
}

Json list_items(Page& page, const std::string& css) {
    // querySelectorAll returns elements in document order, so comparing the array checks the order
    // of the items as well as their text.
    return page.execute(
        "return [...document.querySelectorAll(arguments[0])]"
        ".map((l) => l.textContent);",
        Json::array({css}));
}

TEST_F(TavvelRunTest, AStoppedBatchKeepsItsFinishedSectionsAndContinuesWithTheRest) {
    // Eight parts of six tenths of the target: the whole over the target rounds to five, the
    // splitter cuts eight, and the estimate says the splitter's count.
    const auto file = notes_of(desktop->root()) / "handbook.md";
    ASSERT_NO_FATAL_FAILURE(
        write_and_show(file, long_document(section_target_of(*desktop, "points"), 8, 6)));
    // Nine completions for eight sections, because section 3 is asked for twice: n and n+1 are
    // kept, n+2 is dropped by the stop, and n+3 to n+8 serve sections 3 to 8 when the run
    // continues.
    const int n = take(9);
    ASSERT_NO_FATAL_FAILURE(choose("points", "document"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes 8 sections and 8 calls.");
    // The points are numbered by completion, not by section. The dropped n+2 carries "point 3", so
    // section 3 ends up as "point 4" and the finished list goes from point 2 to point 4; a "point
    // 3" in it would mean that the dropped answer had been used.
    for (int k = 0; k < 9; ++k)
        engine->reply_text(n + k, "[\"point " + std::to_string(k + 1) + "\"]");
    engine->hold(n + 2);
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_TRUE(eventually([&] {
        return has(page.text_of("#runner-run-bar-label").dump(), "of 8");
    })) << page.text_of("#runner-run-bar-label").dump();
    // Stop while section 3 runs: its answer is dropped, the two finished are kept.
    ASSERT_TRUE(
        eventually([&] { return engine->request(n + 2).is_object(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(page.click("#runner-stop"));
    engine->release(n + 2);
    EXPECT_EQ(wait_state("runner-run", "stopped"),
              "Stopped: 2 of 8 sections done; nothing was applied.");
    EXPECT_EQ(list_items(page, "#runner-run-kept h5"),
              Json::array({"Section 1: Part 1", "Section 2: Part 2"}));
    EXPECT_EQ(list_items(page, "#runner-run-kept pre"), Json::array({"- point 1", "- point 2"}));
    EXPECT_TRUE(engine->request(n + 3).is_null());
    EXPECT_TRUE(page.keep_screen("runner-batch-stopped"));
    ASSERT_NO_FATAL_FAILURE(keep_small_screen("runner-batch-stopped", "#runner-run-continue"));

    // One letter typed: Continue is refused in words and nothing reaches the engine.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys("x"));
    ASSERT_TRUE(page.click("#runner-run-continue"));
    EXPECT_TRUE(has(wait_text("#runner-run-error", [](auto& t) { return !t.empty(); }),
                    "This document changed since it was analysed."))
        << page.text_of("#runner-run-error").dump();
    EXPECT_TRUE(engine->request(n + 3).is_null());

    // The letter taken back, Continue runs the six sections left and merges all eight.
    ASSERT_TRUE(page.click("#editor-surface .cm-content"));
    ASSERT_TRUE(page.keys("z", kControl));
    // The generated clauses and headings contain no letter x, so its absence from the editor is
    // proof enough that the undo went through. Continue must not be pressed before that, or it
    // would be refused again.
    ASSERT_TRUE(eventually([&] { return !has(page.editor_text(), "x"); })) << page.editor_text();
    ASSERT_TRUE(page.click("#runner-run-continue"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    EXPECT_EQ(list_items(page, "#runner-run-result .runner-list li"),
              Json::array({"point 1", "point 2", "point 4", "point 5", "point 6", "point 7",
                           "point 8", "point 9"}));
    EXPECT_TRUE(has(engine->request(n + 3).dump(), "Part 3")) << engine->request(n + 3).dump();
    // Together with the next check this fixes the number of calls after Continue at six, n+3 to
    // n+8: the two kept sections are not sent again.
    EXPECT_TRUE(engine->request(n + 8).is_object());
    EXPECT_TRUE(engine->request(n + 9).is_null());
}

TEST_F(TavvelRunTest, AMergeTooLargeForOneCallRunsInRoundsOrKeepsTheSections) {
    // The stand-in's window of 8192 leaves the merge 6144 tokens: two answers of 2000 tokens
    // fit one call, three do not; one of 7000 never fits.
    const auto file = notes_of(desktop->root()) / "rounds.md";
    ASSERT_NO_FATAL_FAILURE(
        write_and_show(file, long_document(section_target_of(*desktop, "tighten"), 5, 9)));
    // Pads a summary with whole sentences up to at least `bytes`. At four bytes to a token, 8000
    // bytes make about 2000 tokens and 28000 about 7000, the two sizes the limits above are about.
    const auto answer = [](int k, std::size_t bytes) {
        std::string text = "Summary " + std::to_string(k) + ".";
        while (text.size() < bytes) text += " More of summary " + std::to_string(k) + ".";
        return text;
    };
    // Five sections, three merges of groups, one merge of the merged.
    const int n = take(9);
    // With no more than two answers to a call, five need three merges, at n+5 to n+7. Their short
    // results then fit together in one last call at n+8, which makes nine.
    for (int k = 0; k < 5; ++k) engine->reply_text(n + k, answer(k + 1, 8000));
    for (int g = 0; g < 3; ++g)
        engine->reply_text(n + 5 + g, "Group " + std::to_string(g + 1) + ".");
    engine->reply_text(n + 8, "The merged summary.");
    ASSERT_NO_FATAL_FAILURE(choose("tighten", "document"));
    // The estimate counts a single merge, since the size of the answers is not known before the
    // run. The run itself then makes nine calls, not six.
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes 5 sections and 6 calls.");
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    EXPECT_TRUE(has(page.text_of("#runner-run-review").dump(), "The merged summary."));
    const std::string last = engine->request(n + 8).dump();
    // The last call must be built from the results of the first round. Finding both the first and
    // the third group shows that none was dropped at the ends.
    EXPECT_TRUE(has(last, "Group 1.") && has(last, "Group 3.")) << last;
    EXPECT_TRUE(engine->request(n + 9).is_null());

    // Answers too large to merge at all: the sections are kept and shown, and the merge's
    // message says why.
    const int m = take(5);
    for (int k = 0; k < 5; ++k) engine->reply_text(m + k, answer(k + 1, 28000));
    ASSERT_NO_FATAL_FAILURE(choose("tighten", "document"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes 5 sections and 6 calls.");
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "failed"), "Failed");
    EXPECT_EQ(page.text_of("#runner-run-error"),
              "The sections could not be merged: The partial results from each section are too "
              "large to merge into one \u2014 run this Tavvel on a narrower selection.");
    EXPECT_EQ(page.execute("return document.querySelectorAll('#runner-run-kept li').length;"), 5);
    // At about 7000 tokens a single answer exceeds the 6144 left for a merge, so the run has to
    // fail without sending a sixth request.
    EXPECT_TRUE(engine->request(m + 5).is_null());
}

TEST_F(TavvelRunTest, ABuiltInEditedIsSavedAsACopyThatRuns) {
    const auto file = notes_of(desktop->root()) / "contract.md";
    // The contract has to be the shown document before the library opens, because the run started
    // from there later takes its content from it.
    ASSERT_NO_FATAL_FAILURE(show(file));
    ASSERT_TRUE(page.keys("T", {kControl, kShift}));
    ASSERT_TRUE(eventually([&] {
        return page.text_of("[data-id=\"summarize\"] .library-open").is_string();
    })) << "the library never listed summarize";
    ASSERT_TRUE(page.click("[data-id=\"summarize\"] .library-open"));
    ASSERT_TRUE(eventually([&] { return page.text_of("#tavvel-save").is_string(); }));
    EXPECT_EQ(page.text_of("#tavvel-save"), "Save as a copy");
    ASSERT_TRUE(page.click("#tavvel-template"));
    // Select all, then type, so the new text replaces the built-in template whole instead of being
    // added to it.
    ASSERT_TRUE(page.keys("a", {kControl}));
    ASSERT_TRUE(page.keys("In one line: {{content}}"));
    // The unsaved edit of a built-in does not run; the words say how it can.
    ASSERT_TRUE(page.click("#tavvel-run"));
    EXPECT_TRUE(has(wait_text("#tavvel-status", [](auto& t) { return has(t, "built-in"); }),
                    "Save as a copy"));
    ASSERT_TRUE(page.click("#tavvel-save"));
    EXPECT_EQ(wait_text("#tavvel-status", [](auto& t) { return has(t, "Saved"); }),
              "Saved as summarize-copy.");
    const auto copy =
        desktop->root() / "data" / "com.tavvel.app" / "tavvels" / "summarize-copy.yaml";
    EXPECT_TRUE(has(tavvel_test::read_file(copy), "In one line: {{content}}"));
    EXPECT_TRUE(has(tavvel_test::read_file(copy), "Summarize (copy)"));
    // After the save the editor holds the copy, which is the user's own, so the button no longer
    // offers to make one.
    EXPECT_EQ(page.text_of("#tavvel-save"), "Save");

    // Reserved after the refused run above, which is expected to send nothing. Had it reached the
    // engine, it would have used up this number and the reply would go to the wrong request.
    const int n = take(1);
    engine->reply_text(n, "The seller delivers, with a penalty.");
    ASSERT_TRUE(page.click("#tavvel-run"));
    ASSERT_TRUE(eventually([&] { return page.text_of("#runner-start").is_string(); },
                           std::chrono::seconds(60)));
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    const std::string sent = engine->request(n).dump();
    EXPECT_TRUE(has(sent, "In one line: ")) << sent;
    EXPECT_TRUE(has(sent, "The seller delivers.")) << sent;
}

TEST_F(TavvelRunTest, APromptSavedInSettingsIsTheNextMergesSystemTextUntilReset) {
    const auto file = notes_of(desktop->root()) / "merged.md";
    ASSERT_NO_FATAL_FAILURE(
        write_and_show(file, long_document(section_target_of(*desktop, "tighten"), 3, 9)));
    const std::string item = "#settings-prompts-list li[data-id=\"batch-reduce-text\"]";
    // The ASSERTs inside return from the lambda alone, so its calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE. The title is awaited because the fields typed into next must
    // already belong to this prompt.
    const auto open_prompt = [&] {
        ASSERT_TRUE(page.keys("O", {kControl, kShift}));
        ASSERT_TRUE(eventually([&] { return page.text_of(item + " button").is_string(); }))
            << "the settings never listed the prompts";
        ASSERT_TRUE(page.click(item + " button"));
        ASSERT_TRUE(eventually([&] {
            return has(page.text_of("#settings-prompt-title").dump(), "batch-reduce-text");
        }));
    };
    // A three-section run of the text tavvel; the system text its merge was sent.
    const auto merge_system = [&](const std::string& answer, std::string& system) {
        // Three sections and their merge: the sections take n to n+2 and the merge n+3, whose
        // first message is the system text. It is handed back through a parameter because a lambda
        // that uses ASSERT has to return void.
        const int n = take(4);
        for (int k = 0; k < 3; ++k)
            engine->reply_text(n + k, "Part " + std::to_string(k + 1) + " tightened.");
        engine->reply_text(n + 3, answer);
        // The settings are still open from `open_prompt` when this runs, and have to be closed
        // before the editor and its runner can be used.
        ASSERT_TRUE(page.click("#settings-close"));
        ASSERT_NO_FATAL_FAILURE(show(file));
        ASSERT_NO_FATAL_FAILURE(choose("tighten", "document"));
        ASSERT_TRUE(eventually([&] { return page.text_of("#runner-start").is_string(); }));
        ASSERT_TRUE(page.click("#runner-start"));
        EXPECT_EQ(wait_state("runner-run", "done"), "Done");
        const Json merge = engine->request(n + 3);
        ASSERT_TRUE(merge.is_object());
        system = merge["messages"][0].dump();
    };

    ASSERT_NO_FATAL_FAILURE(open_prompt());
    // A text that drops the placeholder the user text needs is refused before it is saved.
    ASSERT_TRUE(page.click("#settings-prompt-user"));
    ASSERT_TRUE(page.keys("a", {kControl}));
    ASSERT_TRUE(page.keys("No sections here."));
    ASSERT_TRUE(page.click("#settings-prompt-save"));
    EXPECT_TRUE(
        has(wait_text("#settings-prompt-message", [](auto& t) { return has(t, "Not saved"); }),
            "sections"));
    ASSERT_TRUE(page.click("#settings-prompt-user"));
    ASSERT_TRUE(page.keys("a", {kControl}));
    ASSERT_TRUE(page.keys("The outputs: {{{sections}}}"));
    ASSERT_TRUE(page.click("#settings-prompt-system"));
    ASSERT_TRUE(page.keys("a", {kControl}));
    ASSERT_TRUE(page.keys("Merge the outputs tersely, in one line."));
    ASSERT_TRUE(page.click("#settings-prompt-save"));
    // The refusal says "Not saved" with a small s, so this search for "Saved" cannot be met by the
    // message left from the attempt before.
    EXPECT_EQ(wait_text("#settings-prompt-message", [](auto& t) { return has(t, "Saved"); }),
              "Saved. The next request uses this text.");
    EXPECT_TRUE(eventually([&] { return has(page.text_of(item).dump(), "Changed"); }));
    EXPECT_TRUE(page.keep_screen("settings-prompts",
                                 "document.getElementById('settings-prompts')"
                                 ".scrollIntoView();"));
    ASSERT_NO_FATAL_FAILURE(keep_small_screen("settings-prompts", "#settings-prompt-save"));
    std::string sent;
    ASSERT_NO_FATAL_FAILURE(merge_system("Merged in one line.", sent));
    EXPECT_TRUE(has(sent, "Merge the outputs tersely, in one line.")) << sent;

    // Reset brings the built-in text back for the next merge.
    ASSERT_NO_FATAL_FAILURE(open_prompt());
    ASSERT_TRUE(page.click("#settings-prompt-reset"));
    EXPECT_TRUE(has(wait_text("#settings-prompt-message", [](auto& t) { return has(t, "Reset"); }),
                    "built-in text"));
    EXPECT_TRUE(eventually([&] { return !has(page.text_of(item).dump(), "Changed"); }));
    // `sent` is overwritten by this run. If the run stops early, the wrapper ends the test, so the
    // checks below do not read the first run's text by mistake.
    ASSERT_NO_FATAL_FAILURE(merge_system("Merged again.", sent));
    EXPECT_TRUE(has(sent, "You merge the outputs of one task")) << sent;
    EXPECT_FALSE(has(sent, "tersely")) << sent;

    // prompts.yaml edited by hand while the section is open: the watcher's reload shows.
    ASSERT_NO_FATAL_FAILURE(open_prompt());
    tavvel_test::write_file(desktop->root() / "data" / "com.tavvel.app" / "prompts.yaml",
                            "version: 1\nprompts:\n  batch-reduce-text:\n    system: "
                            "\"Merge by hand.\"\n");
    EXPECT_TRUE(
        has(wait_text("#settings-prompts-reloaded", [](auto& t) { return has(t, "read again"); }),
            "prompts.yaml was read again"));
    EXPECT_TRUE(eventually([&] { return has(page.text_of(item).dump(), "Changed"); }));
    // Puts the built-in text back once more, so that the hand-written prompt does not reach merges
    // in other tests of the same program.
    ASSERT_TRUE(page.click("#settings-prompt-reset"));
    EXPECT_TRUE(eventually([&] { return !has(page.text_of(item).dump(), "Changed"); }));
}

TEST_F(TavvelRunTest, ATemplateWrittenFromADescriptionIsCheckedAndSaved) {
    ASSERT_TRUE(page.keys("T", {kControl, kShift}));
    ASSERT_TRUE(eventually([&] { return page.text_of("#library-generate-open").is_string(); }));
    ASSERT_TRUE(page.click("#library-generate-open"));
    ASSERT_TRUE(page.click("#library-generate-description"));
    ASSERT_TRUE(page.keys("List every deadline with its date"));
    // The model's answer reads a variable the tavvel does not declare: the check says so and
    // Save waits.
    const int n = take(1);
    // The answer comes wrapped in a code fence, as models often write it. The field is expected to
    // hold the two inner lines alone, so this reply checks the unwrapping as well as the
    // undeclared `party`.
    engine->reply_text(
        n, "```handlebars\nList the deadlines of {{variables.party}} in:\n{{content}}\n```");
    ASSERT_TRUE(page.click("#library-generate-write"));
    EXPECT_TRUE(
        has(wait_text("#library-generate-check-status", [](auto& t) { return has(t, "fault"); }),
            "1 fault to fix before saving."));
    EXPECT_EQ(page.value_of("#library-generate-template"),
              "List the deadlines of {{variables.party}} in:\n{{content}}");
    EXPECT_TRUE(has(page.text_of("#library-generate-check").dump(), "party"));
    EXPECT_EQ(page.execute("return document.getElementById('library-generate-save').disabled;"),
              true);
    const std::string sent = engine->request(n).dump();
    EXPECT_TRUE(has(sent, "List every deadline with its date")) << sent;
    EXPECT_TRUE(page.keep_screen("library-generate"));
    ASSERT_NO_FATAL_FAILURE(keep_small_screen("library-generate", "#library-generate-save"));

    // Mended, it checks clean and is saved as the user's own tavvel.
    ASSERT_TRUE(page.click("#library-generate-template"));
    ASSERT_TRUE(page.keys("a", {kControl}));
    ASSERT_TRUE(page.keys("List the deadlines in:" + std::string(kEnter) + "{{content}}"));
    // The earlier status also contained the word "fault", so the wait looks for "no faults", which
    // the old message cannot satisfy.
    EXPECT_EQ(
        wait_text("#library-generate-check-status", [](auto& t) { return has(t, "no faults"); }),
        "Checked: no faults found.");
    ASSERT_TRUE(page.click("#library-generate-save"));
    // The id comes from the description: "List every deadline with its date" in small letters with
    // hyphens for spaces. The file name and the library entry checked below use the same id.
    EXPECT_EQ(wait_text("#library-generate-status", [](auto& t) { return has(t, "Saved"); }),
              "Saved as list-every-deadline-with-its-date.");
    const auto saved = desktop->root() / "data" / "com.tavvel.app" / "tavvels" /
                       "list-every-deadline-with-its-date.yaml";
    EXPECT_TRUE(has(tavvel_test::read_file(saved), "List the deadlines in:")) << saved;
    ASSERT_TRUE(page.click("#library-generate-cancel"));
    EXPECT_TRUE(eventually([&] {
        return page.text_of("[data-id=\"list-every-deadline-with-its-date\"] .library-open")
            .is_string();
    }));
}

TEST_F(TavvelRunTest, ThreeDocumentsRunOneByOneAndAStopStartsNoOther) {
    const auto notes = notes_of(desktop->root());
    // Two numbers for three documents, as the third must not be asked for. The documents are short
    // enough for one call each, so a.md uses n and b.md uses n+1, which is held so that the stop
    // falls inside the second.
    const int n = take(2);
    engine->reply_text(n, "A is done.");
    engine->hold(n + 1);
    engine->reply_text(n + 1, "B is done.");
    ASSERT_EQ(desktop->invoke("set_setting", {{"key", "developer_panel"}, {"value", "true"}})["ok"],
              true);
    // The page is loaded again so that it starts with the developer panel switched on. It has to
    // be ready before the panel is clicked, as the reload throws away everything that was on
    // screen.
    page.execute("location.reload(); return true;");
    ASSERT_TRUE(page.ready());
    ASSERT_TRUE(page.click(".slot-developer summary"));
    // Sent as the tree's file menu sends it.
    const Json request{
        {"id", "tighten"},
        {"target",
         {{"kind", "documents"},
          {"paths", Json::array({(notes / "a.md").string(), (notes / "b.md").string(),
                                 (notes / "c.md").string()})}}}};
    page.execute(
        "document.getElementById('hub-channel').value = 'run-tavvel';"
        "document.getElementById('hub-payload').value = arguments[0]; return true;",
        Json::array({request.dump()}));
    ASSERT_TRUE(page.click("#hub-send"));
    // The developer panel folded again, out of the way of the run.
    ASSERT_TRUE(page.click(".slot-developer summary"));
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_text("#runner-overall-label", [](auto& t) { return t == "2 of 3"; }), "2 of 3");
    ASSERT_TRUE(
        eventually([&] { return engine->request(n + 1).is_object(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(
        has(wait_text("#runner-doc-0-result", [](auto& t) { return !t.empty(); }), "A is done."));
    EXPECT_TRUE(page.keep_screen("runner-documents"));
    ASSERT_TRUE(page.click("#runner-stop"));
    EXPECT_TRUE(has(wait_state("runner-run", "stopped"), "1 of 3 documents done."));
    EXPECT_TRUE(has(wait_state("runner-doc-1", "stopped"), "answer is dropped"));
    EXPECT_EQ(page.text_of("#runner-doc-2-status"), "Stopped: not started");
    // The run is over (Close is back): the third document was never asked for, and the held
    // answer of the second, let go now, is dropped.
    EXPECT_TRUE(eventually([&] { return !page.find("#runner-close:not([hidden])").empty(); }));
    engine->release(n + 1);
    EXPECT_TRUE(engine->request(n + 2).is_null());
    EXPECT_TRUE(has(engine->request(n).dump(), "Text of a.")) << engine->request(n).dump();
    EXPECT_TRUE(has(engine->request(n + 1).dump(), "Text of b.")) << engine->request(n + 1).dump();
    // The result element may be absent, which gives null, or may hold other text. Both are
    // accepted, as long as the dropped answer is not in it.
    const Json second = page.text_of("#runner-doc-1-result");
    EXPECT_FALSE(second.is_string() && has(second.get<std::string>(), "B is done."));
}

TEST_F(TavvelRunTest, TrafficLightFindingsAreMarkedAtTheirTargets) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "contract.md"));
    const int n = take(1);
    // The three findings cover three cases: a quote whose line break and double space differ from
    // the single space in the document, a heading given without its # sign, and a phrase that the
    // contract does not contain.
    const Json light{
        {"overall_status", "red"},
        {"summary", "The penalty is high."},
        {"assessments",
         Json::array(
             {Json{{"status", "red"},
                   {"target", {{"type", "pattern"}, {"text", "A penalty of\n  5% applies."}}},
                   {"reason", "High penalty"},
                   {"category", "financial"},
                   {"severity", 3}},
              Json{{"status", "yellow"},
                   {"target", {{"type", "heading"}, {"text", "Contract"}}},
                   {"reason", "Vague title"},
                   {"category", "ambiguity"},
                   {"severity", 1}},
              Json{{"status", "red"},
                   {"target", {{"type", "pattern"}, {"text", "force majeure"}}},
                   {"reason", "No force majeure clause"},
                   {"category", "missing"},
                   {"severity", 2}}})}};
    engine->reply_text(n, light.dump());
    ASSERT_NO_FATAL_FAILURE(choose("light", "document"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes one call.");
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    EXPECT_EQ(page.text_of("#runner-run-verdict"), "Verdict: red");
    // Each target found is drawn where it is: the white space of a quote folded, a heading
    // by the outline; the absent one is listed as missing.
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#editor .cm-marker-red')]"
                           ".map((m) => m.textContent).join('');"),
              "A penalty of 5% applies.");
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#editor .cm-marker-yellow')]"
                           ".map((m) => m.textContent).join('');"),
              "# Contract");
    EXPECT_EQ(page.execute("return document.querySelector('#editor .cm-marker-red')"
                           ".getAttribute('title');"),
              "red · financial · High penalty");
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#runner-run-missing li')]"
                           ".map((l) => l.textContent);"),
              Json::array({"“force majeure”: red · missing · No force majeure clause"}));
    EXPECT_TRUE(page.keep_screen("runner-traffic-light"));
    ASSERT_TRUE(page.click("#runner-close"));
    // Closing the runner must take its markers with it; otherwise they would stay on the contract,
    // which other tests show in the same window.
    EXPECT_TRUE(eventually([&] {
        return page.execute(
                   "return document.querySelectorAll('#editor .cm-marker')"
                   ".length;") == 0;
    }));
}

TEST_F(TavvelRunTest, AnSqlTavvelShowsTheRowsSqliteGives) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "contract.md"));
    const fs::path db = desktop->root() / "data" / "com.tavvel.app" / "tavvel.db";
    // The first three rows hold the awkward values: a NULL colour, an empty name, markup in names
    // and a script address as a colour. The table has to show them as sqlite3 gives them, with
    // NULL and empty kept apart.
    std::string insert =
        "INSERT INTO tags (id, name, color) VALUES "
        "('t00', '<img src=x onerror=\"window.__owned=1\">', NULL), "
        "('t01', '', '#fff'), "
        "('t02', '<script>window.__owned=2</script>', 'javascript:alert(1)')";
    // Adds t03 to t29, 27 rows, which with the three above make 30: more than one page of 25, so
    // paging is tested too. The two-digit ids matter because ids sort as text, where "t10" would
    // come before "t3".
    for (int i = 3; i < 30; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "t%02d", i);
        insert += std::string(", ('") + id + "', 'tag " + std::to_string(i) + "', " +
                  (i % 3 == 0 ? "NULL" : "'red'") + ")";
    }
    ASSERT_EQ(std::system(("sqlite3 '" + db.string() + "' \"" + insert + "\"").c_str()), 0);
    // The expected rows are read back from the database and not built from the insert text, so the
    // table is measured against what is really stored. The count of 30 also requires that no other
    // tags were there before.
    const Json expected = sqlite_json(db, "SELECT color, id, name FROM tags ORDER BY id");
    ASSERT_EQ(expected.size(), 30u) << expected.dump();

    ASSERT_NO_FATAL_FAILURE(choose("tag-rows", "document"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "An SQL query of the index; no model call.");
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    // Turns each table row into an object keyed by the column headings, the shape sqlite3's JSON
    // has. A cell marked runner-null becomes null whatever text it shows, so a NULL that is drawn
    // as an empty string, or the reverse, fails the comparison.
    const std::string rows_js =
        "const t = document.getElementById('runner-run-sql-table');"
        "const head = [...t.querySelectorAll('th')].map((h) => h.textContent);"
        "return [...t.querySelectorAll('tbody tr')].map((r) => Object.fromEntries("
        "[...r.children].map((c, i) => [head[i], c.classList.contains('runner-null') ? null"
        " : c.textContent])));";
    Json shown = page.execute(rows_js);
    EXPECT_EQ(page.text_of("#runner-run-sql-where"), "Rows 1–25 of 30");
    EXPECT_TRUE(page.keep_screen("runner-sql"));
    ASSERT_TRUE(page.click("#runner-run-sql-next"));
    EXPECT_EQ(page.text_of("#runner-run-sql-where"), "Rows 26–30 of 30");
    // The second page's five rows are added to the 25 read before the click, which makes one list
    // in query order to compare with the expected rows by index.
    for (const auto& row : page.execute(rows_js)) shown.push_back(row);
    ASSERT_EQ(shown.size(), expected.size()) << shown.dump();
    for (std::size_t i = 0; i < expected.size(); ++i)
        for (const char* column : {"color", "id", "name"})
            EXPECT_EQ(shown[i][column], expected[i][column]) << "row " << i << ": " << shown[i];
    expect_no_markup_ran();
}

TEST_F(TavvelRunTest, MarkupInAnAnswerShowsAsText) {
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "contract.md"));
    const int n = take(1);
    // Three ways for an answer to run script: an image's error handler, a script element and a
    // javascript link, setting `__owned` to 1, 2 and 3. The ordinary link beside them shows that
    // links as such still work.
    engine->reply_text(
        n,
        "Done <img src=x onerror=\"window.__owned=1\"> and "
        "<script>window.__owned=2</script>\n\n[click me](javascript:window.__owned=3)"
        " and [the terms](https://example.com/terms)");
    ASSERT_NO_FATAL_FAILURE(choose("tighten", "document"));
    EXPECT_EQ(wait_text("#runner-run-estimate", [](auto& t) { return !t.empty(); }),
              "This run takes one call.");
    ASSERT_TRUE(page.click("#runner-start"));
    EXPECT_EQ(wait_state("runner-run", "done"), "Done");
    const std::string shown = page.text_of("#runner-run-review .runner-answer").get<std::string>();
    EXPECT_TRUE(has(shown, "<img src=x onerror=\"window.__owned=1\">")) << shown;
    EXPECT_TRUE(has(shown, "<script>window.__owned=2</script>")) << shown;
    EXPECT_TRUE(has(shown, "click me")) << shown;
    // The https link is a link that opens through the shell; the javascript one is text.
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#runner-run-review a')]"
                           ".map((a) => a.textContent + ' ' + a.title);"),
              Json::array({"the terms https://example.com/terms"}));
    ASSERT_TRUE(page.click("#runner-close"));
    expect_no_markup_ran();
}

}  // namespace
