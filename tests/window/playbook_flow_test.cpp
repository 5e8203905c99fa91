// The Playbook Check as a user meets it, beside the fake inference server with scripted and
// held replies: a playbook approved by the hash the screen showed, an edit on disk shown as
// its change before the next approval, a check's outcome by position with its evidence drawn
// in the editor, a deviation accepted into the document and removed again, decisions that
// came with a file confirmed and then cleared, a fix chosen among three and saved byte for
// byte (and refused once its text was edited), and a check stopped after its call under way.
//
// The fake server numbers the completions of its life: a check of this short contract is
// one call (two for the playbook of 21 positions), a fix is one call.

#include <gtest/gtest.h>

#include <cstdio>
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

// The two body sentences repeat kDeviation and kLaw word for word, and they have to stay equal:
// the scripted findings quote those constants, and the tests compare the editor's markers and the
// saved file with them. The id doc_pb returns as the document of an accepted deviation.
const std::string kContract =
    "---\nid: doc_pb\n---\n\n# Supply contract\n\n"
    "The buyer pays each invoice within 90 days of receipt.\n\n"
    "This contract is governed by the laws of England and Wales.\n";

// The order of the two sections matters. The scripted findings name p01 and p02, and the results
// appear under payment-terms and governing-law, so swapping the sections would hand each verdict
// to the other position. The phrase "More than 60 days." is searched for and replaced by the test
// that edits the playbook on disk.
const std::string kPlaybook =
    "# Playbook: Supply terms\n\n"
    "- Agreement type: Supply agreement\n- Our side: Seller\n\n"
    "How we sell.\n\n"
    "## Payment terms\n\n"
    "- Required: yes\n- Priority: high\n"
    "- Preferred: Payment within 30 days of the invoice.\n"
    "- Unacceptable: More than 60 days.\n"
    "- Model wording: The buyer pays each invoice within 30 days of receipt.\n\n"
    "## Governing law\n\n"
    "- Priority: medium\n- Preferred: The laws of England and Wales.\n";

// A contract that came with a decision this computer never made.
const std::string kReceived =
    "---\nid: doc_rx\ntavvel:\n  playbook_exceptions:\n    - document: doc_rx\n"
    "      playbook: supply.playbook.md\n      position: payment-terms\n"
    "      accepted_text: The buyer pays each invoice within 90 days of receipt.\n"
    "      date: 2026-01-05\n---\n\n# Received contract\n\n"
    "The buyer pays each invoice within 90 days of receipt.\n\n"
    "This contract is governed by the laws of England and Wales.\n";

// One string in four roles: the quote in the scripted findings, the text expected under the red
// marker, the accepted_text of a decision, and the text a fix is expected to replace in the file.
// It has to be defined before kPlainBody, which is built from it when the program starts.
const std::string kDeviation = "The buyer pays each invoice within 90 days of receipt.";
const std::string kLaw = "This contract is governed by the laws of England and Wales.";

// A contract in plain Markdown, without front matter.
const std::string kPlainBody = "# Supply contract\n\n" + kDeviation + "\n\n" + kLaw + "\n";

// A clause whose flagged fragment is the tail of its sentence.
const std::string kCapFragment = "shall not exceed the fees paid";
// Built from kCapFragment so that the quote is certain to be part of the sentence. The full stop
// stays outside the fragment, so a whole sentence put in the fragment's place would leave two full
// stops, which the rewrite test looks for.
const std::string kCapSentence = "Liability under this Agreement " + kCapFragment + ".";
// The sentence stands between two others in one paragraph, so finding its limits takes more than
// the ends of the line.
const std::string kCapDoc =
    "---\nid: doc_cap\n---\n\n# Liability\n\nThe parties agree as follows. " + kCapSentence +
    " This clause survives.\n";

fs::path notes_of(const fs::path& root) { return root / "home" / "notes"; }
fs::path data_of(const fs::path& root) { return root / "data" / "com.tavvel.app"; }

// Lays out the workspace that the suite is given as its template argument. Tests that write into a
// contract mostly have one of their own (received, plain, cap, panels), so that a decision or a
// fix left in one file does not change what another test starts from.
void prepare(const fs::path& root) {
    const auto notes = notes_of(root);
    fs::create_directories(notes);
    tavvel_test::write_file(notes / "contract.md", kContract);
    tavvel_test::write_file(notes / "received.md", kReceived);
    tavvel_test::write_file(notes / "plain.md", kPlainBody);
    tavvel_test::write_file(notes / "cap.md", kCapDoc);
    tavvel_test::write_file(notes / "panels.md", "---\nid: doc_pn\n---\n\n" + kPlainBody);
    tavvel_test::write_file(notes / "other.md", "# Another document\n\nNothing to check.\n");
    tavvel_test::write_file(notes / "supply.playbook.md", kPlaybook);
    // Builds 21 sections, "## Term 1" to "## Term 21", each with a preferred text alone. The count
    // is what matters: the stop test answers for 20 positions in the first call and expects the
    // last one to need a second call.
    std::string many = "# Playbook: Many terms\n\nEvery term.\n";
    for (int i = 1; i <= 21; ++i)
        many += "\n## Term " + std::to_string(i) + "\n\n- Preferred: Term " + std::to_string(i) +
                " as agreed.\n";
    tavvel_test::write_file(notes / "many.playbook.md", many);
    // The inner call runs first: the settings are written, and what it returns is handed on to the
    // installation of the chat model.
    install_chat_model(write_root_settings(root, notes));
}

// The model's findings: the payment clause deviates, the law clause meets the position.
std::string findings() {
    // The positions go by number in the playbook's order: p01 comes out as payment-terms, p02 as
    // governing-law. On the screen meets_neither becomes "deviation" with a red marker and
    // meets_preferred becomes "aligned" with a green one. The quotes are the contract's own
    // sentences, which is what lets the tests expect markers over exactly that text.
    return Json{{"findings", Json::array({{{"position", "p01"},
                                           {"verdict", "meets_neither"},
                                           {"quote", kDeviation},
                                           {"reason", "Ninety days is past the limit."}},
                                          {{"position", "p02"},
                                           {"verdict", "meets_preferred"},
                                           {"quote", kLaw},
                                           {"reason", "The preferred law."}}})}}
        .dump();
}

// Both clauses deviate, so that one document takes two decisions.
std::string two_deviations() {
    // Differs from findings() in the second verdict: the law clause is meets_neither too, so both
    // positions offer a deviation to accept, and a second decision can be added to a document that
    // already has one.
    return Json{{"findings", Json::array({{{"position", "p01"},
                                           {"verdict", "meets_neither"},
                                           {"quote", kDeviation},
                                           {"reason", "Ninety days is past the limit."}},
                                          {{"position", "p02"},
                                           {"verdict", "meets_neither"},
                                           {"quote", kLaw},
                                           {"reason", "Another law was asked for."}}})}}
        .dump();
}

// The cap clause deviates; the law is not in the document.
std::string cap_findings() {
    // The quote is the fragment, not its sentence, so whatever the screen shows of the sentence
    // has to come from the document itself. The second position has an empty quote and reason
    // because nothing in the document answers to it.
    return Json{{"findings", Json::array({{{"position", "p01"},
                                           {"verdict", "meets_neither"},
                                           {"quote", kCapFragment},
                                           {"reason", "No cap per claim."}},
                                          {{"position", "p02"},
                                           {"verdict", "not_in_section"},
                                           {"quote", ""},
                                           {"reason", ""}}})}}
        .dump();
}

// An exact search of bytes, with case and spaces counted. An empty part is found in any text, so
// the part passed has to hold something for the check to mean anything.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A named array, because a string literal cannot itself be a template argument.
constexpr char kFolder[] = "tavvel-playbook-flow";

// A typical test reserves a completion number with take(), scripts the reply for it, starts the
// check and then reads the result from the screen, from the core's commands and from the file on
// disk. The reply has to be in place before the step that sets the model working, since an
// approved playbook goes to the model without another click.
class PlaybookFlow : public SharedProgramSuite<kFolder, prepare> {
  protected:
    void SetUp() override {
        SharedProgramSuite::SetUp();
        // A fatal failure in the base's SetUp ends that function alone, not this one. Without this
        // return the lines below would use a page and a desktop that may not have come up.
        if (HasFatalFailure()) return;
        page.watch_policy_violations();
        // Set afresh for each test. A test about another file assigns these members in its first
        // lines, before any helper runs, because the helpers read them at the moment of the call.
        contract = notes_of(desktop->root()) / "contract.md";
        playbook = notes_of(desktop->root()) / "supply.playbook.md";
    }

    // The Playbook Check asked for from the runner's chooser, the playbook chosen, and the
    // check (or its approval) started.
    void start_check() {
        // A failed ASSERT leaves this helper but not the test that called it, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE. The helper ends with the click on the review button and
        // does not wait for what follows, which is either the approval view or the check itself.
        ASSERT_NO_FATAL_FAILURE(show(contract));
        ASSERT_TRUE(page.click("#editor-run-tavvel"));
        // The option has to be there before it is chosen: giving a select a value it does not list
        // leaves nothing selected, and the run would start without a runner.
        ASSERT_TRUE(eventually([&] {
            return page.execute(
                       "const s = document.getElementById('runner-pick');"
                       "return !!s && [...s.options].some((o) => o.value === "
                       "'playbook-check');") == true;
        })) << "the chooser never listed the Playbook Check";
        page.execute(
            "document.getElementById('runner-pick').value = 'playbook-check';"
            "document.getElementById('runner-pick-target').value = 'document'; return true;");
        ASSERT_TRUE(page.click("#runner-pick-run"));
        ASSERT_TRUE(eventually([&] {
            // The path travels as a script argument rather than as part of the script's text, so
            // quotes or backslashes in it need no escaping.
            return page.execute(
                       "const s = document.getElementById('pbc-pick');"
                       "return !!s && [...s.options].some((o) => o.value === "
                       "arguments[0]);",
                       Json::array({playbook.string()})) == true;
        })) << "the check never listed the workspace's playbook";
        page.execute("document.getElementById('pbc-pick').value = arguments[0]; return true;",
                     Json::array({playbook.string()}));
        ASSERT_TRUE(page.click("#pbc-review"));
    }

    // Waits up to 90 seconds for the state and returns the status text whether or not the state
    // came. The result of the wait is not checked here: after a time-out the caller's comparison
    // fails and shows the text that stood there. A status that is missing gives an empty string.
    std::string wait_state(const std::string& state) {
        eventually(
            [&] {
                return page.execute(
                           "return document.getElementById('pbc-status')?.dataset.state"
                           " ?? null;") == state;
            },
            std::chrono::seconds(90));
        const Json t = page.text_of("#pbc-status");
        return t.is_string() ? t.get<std::string>() : "";
    }

    // Asks the core, not the screen, so a test can hold the two against each other. It uses EXPECT
    // because an ASSERT cannot stand in a function that returns a value. The path is the member's,
    // so a test that chose another playbook inspects that one.
    Json inspect() {
        const Json r = desktop->invoke("playbook_inspect", {{"path", playbook.string()}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["value"];
    }

    // Approves what the approval view shows and lets the check answer with `reply`.
    void approve_and_check(const std::string& reply) {
        // The reply is scripted before the click, as the approval sets the check going. The status
        // has to begin with "Done: 2 positions", so this helper and checked() fit the supply
        // playbook, not the one with 21 positions.
        const int n = take(1);
        engine->reply_text(n, reply);
        ASSERT_TRUE(page.click("#pbc-approve"));
        EXPECT_EQ(wait_state("done").rfind("Done: 2 positions", 0), 0u)
            << page.text_of("#pbc-status");
    }

    // A check to its result, approving the playbook on the way when it asks.
    void checked(const std::string& reply) {
        const int n = take(1);
        engine->reply_text(n, reply);
        ASSERT_NO_FATAL_FAILURE(start_check());
        // Declared outside the lambda so that the last state polled can be read once the wait is
        // over.
        Json state;
        ASSERT_TRUE(eventually(
            [&] {
                state = page.execute(
                    "return document.getElementById('pbc-status')?.dataset.state ?? null;");
                // Either state ends the wait, so a test does not depend on whether an earlier one
                // approved this version of the playbook: an approved one runs straight to "done",
                // a new or edited one stops at "approving". One reply is enough for both ways, as
                // the model is asked after the approval.
                return state == "approving" || state == "done";
            },
            std::chrono::seconds(90)))
            << page.text_of("#pbc-status");
        if (state == "approving") ASSERT_TRUE(page.click("#pbc-approve"));
        EXPECT_EQ(wait_state("done").rfind("Done: 2 positions", 0), 0u)
            << page.text_of("#pbc-status");
    }

    // Approves through the core's commands without the screen, for tests that need an approved
    // playbook as their starting point. The hash sent as expectedHash is the one just read, and a
    // playbook already approved is left as it is.
    void approved() {
        const Json now = inspect();
        if (now["trust"]["state"] == "approved") return;
        const Json r = desktop->invoke(
            "playbook_approve", {{"path", playbook.string()}, {"expectedHash", now["hash"]}});
        ASSERT_EQ(r["ok"], true) << r.dump();
    }

    // The text of the editor's markers of a colour.
    std::string marked(const std::string& colour) {
        // The pieces are joined with nothing between them, so a marker split over several elements
        // still reads as one text. An equality with the result therefore also shows that nothing
        // else carries the colour, and an empty string means no marker.
        const Json t = page.execute(
            "return [...document.querySelectorAll('#editor .cm-marker-' + arguments[0])]"
            ".map((m) => m.textContent).join('');",
            Json::array({colour}));
        return t.is_string() ? t.get<std::string>() : "";
    }

    // How many elements match `css` now, without waiting for one.
    Json count(const std::string& css) {
        // Kept as Json so that a script result that is not a number makes the comparison fail
        // instead of throwing. Where the screen may still be drawing, callers put it inside
        // eventually().
        return page.execute("return document.querySelectorAll(arguments[0]).length;",
                            Json::array({css}));
    }

    bool panel_hidden() {
        return page.execute("return document.getElementById('playbook-check').hidden;") == true;
    }

    // Reads the decisions of the current contract from the core. The tests use three parts of the
    // value: the list of exceptions, whether they are trusted, and the document_id they belong to.
    Json exceptions() {
        const Json r = desktop->invoke("playbook_exceptions_read", {{"path", contract.string()}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["value"];
    }

    fs::path contract, playbook;
};

TEST_F(PlaybookFlow, ApprovalKeepsTheHashShownAndTheCheckShowsResultsByPosition) {
    ASSERT_NO_FATAL_FAILURE(start_check());
    // The view appears for a playbook whose present hash has no approval, so nothing may have
    // approved kPlaybook before this point. Being defined first, this test runs first in
    // googletest's usual order.
    ASSERT_TRUE(eventually([&] { return !page.find("#pbc-approval").empty(); }))
        << "an unapproved playbook went without its approval";
    // The same hash is followed through three places: the core's answer here, the line on the
    // approval view, and trust.yaml after the click. Together they show that what was approved is
    // the version that was on the screen.
    const std::string hash = inspect()["hash"];
    EXPECT_EQ(page.text_of("#pbc-approval-hash"), "This version: " + hash);
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#pbc-book-positions h5')]"
                           ".map((h) => h.textContent);"),
              Json::array({"Payment terms", "Governing law"}));
    EXPECT_TRUE(page.keep_screen("playbook-approval"));
    ASSERT_NO_FATAL_FAILURE(approve_and_check(findings()));
    const std::string trust = tavvel_test::read_file(data_of(desktop->root()) / "trust.yaml");
    EXPECT_TRUE(has(trust, hash)) << trust;
    EXPECT_EQ(inspect()["trust"]["state"], "approved");

    // By position, in the playbook's order, each with what was found.
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#pbc-positions > li')].map("
                           "(li) => [li.dataset.id, li.querySelector('h4').textContent,"
                           " [...li.querySelectorAll('.pbc-evidence')].map((e) =>"
                           " e.dataset.verdict)]);"),
              Json::parse(R"([["payment-terms","Payment terms",["deviation"]],)"
                          R"(["governing-law","Governing law",["aligned"]]])"));
    EXPECT_EQ(marked("red"), kDeviation);
    EXPECT_EQ(marked("green"), kLaw);
    // The title has three parts: the position's heading from the playbook, the words for the
    // verdict, and the reason exactly as the model gave it.
    EXPECT_EQ(page.execute("return document.querySelector('#editor .cm-marker-red')"
                           ".getAttribute('title');"),
              "Payment terms · Deviates from the playbook · Ninety days is past the limit.");
    EXPECT_TRUE(page.keep_screen("playbook-check"));
    EXPECT_EQ(page.policy_violations(), Json::array());
}

TEST_F(PlaybookFlow, AnEditOnDiskShowsItsChangeBeforeTheNextApproval) {
    ASSERT_NO_FATAL_FAILURE(approved());
    // Read before the edit, because afterwards the core reports the new hash as the current one
    // and this one as previous_hash.
    const std::string before = inspect()["hash"];
    std::string edited = kPlaybook;
    // Both phrases are 18 characters long, so one number in the limit changes and the rest of the
    // playbook stays byte for byte the same. That is why the list of changes below has a single
    // line.
    edited.replace(edited.find("More than 60 days."), 18, "More than 75 days.");
    tavvel_test::write_file(playbook, edited);
    ASSERT_NO_FATAL_FAILURE(start_check());
    ASSERT_TRUE(eventually([&] { return !page.find("#pbc-diff").empty(); }))
        << "the changed playbook went without its changes shown";
    EXPECT_EQ(
        page.execute("return [...document.querySelectorAll('#pbc-diff li')]"
                     ".map((l) => l.textContent);"),
        Json::array({"Payment terms, unacceptable: More than 60 days. → More than 75 days."}));
    const Json now = inspect();
    // The whole object is compared, so a further field in it would fail the test as well as a
    // wrong state or hash.
    EXPECT_EQ(now["trust"], (Json{{"state", "changed"}, {"previous_hash", before}}));
    EXPECT_EQ(page.text_of("#pbc-approval-hash"),
              "This version: " + now["hash"].get<std::string>());
    EXPECT_TRUE(page.keep_screen("playbook-diff"));
    ASSERT_NO_FATAL_FAILURE(approve_and_check(findings()));
    const std::string trust = tavvel_test::read_file(data_of(desktop->root()) / "trust.yaml");
    EXPECT_TRUE(has(trust, now["hash"].get<std::string>())) << trust;
}

TEST_F(PlaybookFlow, AnAcceptedDeviationIsKeptInTheDocumentAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(checked(findings()));
    ASSERT_TRUE(page.click("#pbc-positions li[data-id='payment-terms'] .pbc-accept"));
    ASSERT_TRUE(eventually([&] { return !page.find(".pbc-accept-note").empty(); }));
    // Typed without a click into the note first, so this also shows that opening the form puts the
    // focus there.
    ASSERT_TRUE(page.keys("Agreed with the buyer."));
    ASSERT_TRUE(page.click(".pbc-accept-save"));
    ASSERT_TRUE(eventually([&] { return !page.find(".pbc-exception").empty(); }))
        << page.text_of("#pbc-exceptions");
    const Json state = exceptions();
    // An ASSERT, because the next line takes the first element, which an empty list does not have.
    ASSERT_EQ(state["exceptions"].size(), 1u) << state.dump();
    const Json& entry = state["exceptions"][0];
    EXPECT_EQ(entry["document"], "doc_pb");
    EXPECT_EQ(entry["playbook"], "supply.playbook.md");
    EXPECT_EQ(entry["position"], "payment-terms");
    EXPECT_EQ(entry["accepted_text"], kDeviation);
    EXPECT_EQ(entry["note"], "Agreed with the buyer.");
    // A decision made on this computer counts at once. The contrast is received.md, whose decision
    // was in the file from the start and has to be confirmed.
    EXPECT_EQ(state["trusted"], true);
    // The editor took in the front matter the decision wrote, so the tab has nothing unsaved.
    EXPECT_TRUE(has(tavvel_test::read_file(contract), "playbook_exceptions"));
    EXPECT_EQ(page.tab_dirty(contract), "false");
    EXPECT_TRUE(
        page.text_of("#pbc-positions li[data-id='payment-terms'] .pbc-accepted").is_string());
    EXPECT_TRUE(page.keep_screen("playbook-exceptions"));

    ASSERT_TRUE(page.click(".pbc-exception-remove"));
    // The wait is on the core's list, so the file has been rewritten by the time it is read below.
    // The screen's own list is waited for separately, since it may follow a little later.
    EXPECT_TRUE(eventually([&] { return exceptions()["exceptions"].empty(); }));
    // The last decision gone, the memory block goes with it; the body is untouched.
    const std::string after = tavvel_test::read_file(contract);
    // The whole tavvel block has to go, not just its playbook_exceptions. The check after this one
    // still expects a closing front matter line above the body, so the rest of the front matter
    // stays.
    EXPECT_FALSE(has(after, "tavvel:")) << after;
    EXPECT_TRUE(has(after, "\n---\n\n# Supply contract\n\n" + kDeviation + "\n\n" + kLaw + "\n"))
        << after;
    EXPECT_TRUE(eventually([&] { return count(".pbc-exception") == 0; }));
    EXPECT_EQ(page.tab_dirty(contract), "false");
}

TEST_F(PlaybookFlow, ADeviationIsAcceptedAndTheScreenClosedByTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(checked(findings()));
    // Gives the focused element as its id, or else its class, then a colon and its text. The
    // Accept button reads "pbc-accept:Accept this deviation", while the note field reads
    // "pbc-accept-note:" with nothing after the colon, since what is typed into a field is not its
    // text content.
    const auto focused = [&] {
        const Json f = page.execute(
            "const a = document.activeElement;"
            "return a ? (a.id || a.className) + ':' + (a.textContent ?? '') : null;");
        return f.is_string() ? f.get<std::string>() : "";
    };
    // The check done, the focus is on its first finding; Tab goes from control to control.
    EXPECT_EQ(focused(), "pbc-quote:“" + kDeviation + "”");
    ASSERT_TRUE(page.keys(kTab));
    EXPECT_EQ(focused(), "pbc-suggest:Suggest a fix");
    ASSERT_TRUE(page.keys(kTab));
    EXPECT_EQ(focused(), "pbc-accept:Accept this deviation");
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return focused() == "pbc-accept-note:"; })) << focused();
    ASSERT_TRUE(page.keys("By phone."));
    ASSERT_TRUE(page.keys(kTab));
    EXPECT_EQ(focused(), "pbc-accept-save:Accept");
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return exceptions()["exceptions"].size() == 1; }));
    EXPECT_EQ(exceptions()["exceptions"][0]["note"], "By phone.");
    ASSERT_TRUE(eventually([&] { return count(".pbc-exception-remove") == 1; }));
    // The focus is set by script because the way there by Tab is not what is tested; that Enter
    // works on the control is.
    page.execute("document.querySelector('.pbc-exception-remove').focus(); return true;");
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return exceptions()["exceptions"].empty(); }));
    // Escape closes the screen and takes its markers away.
    page.execute("document.getElementById('pbc-close').focus(); return true;");
    ASSERT_TRUE(page.keys(kEscape));
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.getElementById('playbook-check').hidden;") == true;
    }));
    EXPECT_EQ(marked("red"), "");
}

TEST_F(PlaybookFlow, DecisionsThatCameWithTheFileAreConfirmedThenCleared) {
    // Assigned before checked(), which opens whatever document this member names.
    contract = notes_of(desktop->root()) / "received.md";
    ASSERT_NO_FATAL_FAILURE(checked(findings()));
    ASSERT_EQ(exceptions()["trusted"], false);
    EXPECT_EQ(count("#pbc-exceptions-untrusted"), 1);
    // The date is the one written in kReceived. It reads the same after the confirmation below, so
    // confirming changes the standing of the decision and not its day.
    EXPECT_EQ(page.text_of("#pbc-positions li[data-id='payment-terms'] .pbc-accepted"),
              "Accepted in the file, not yet confirmed, on 2026-01-05");
    ASSERT_TRUE(page.click("#pbc-exceptions-confirm"));
    EXPECT_TRUE(eventually([&] { return exceptions()["trusted"] == true; }));
    EXPECT_TRUE(eventually([&] { return count("#pbc-exceptions-untrusted") == 0; }));
    EXPECT_EQ(page.text_of("#pbc-positions li[data-id='payment-terms'] .pbc-accepted"),
              "Accepted on 2026-01-05");
    // Clearing asks once more; by the keyboard, Enter on the focused control.
    page.execute("document.getElementById('pbc-exceptions-clear').focus(); return true;");
    ASSERT_TRUE(page.keys(kEnter));
    // The first Enter has merely turned the control into a question, so the decision is still
    // there. The second Enter, sent without moving the focus, does the clearing.
    EXPECT_EQ(exceptions()["exceptions"].size(), 1u);
    ASSERT_TRUE(page.keys(kEnter));
    EXPECT_TRUE(eventually([&] { return exceptions()["exceptions"].empty(); }));
    EXPECT_FALSE(has(tavvel_test::read_file(contract), "playbook_exceptions"));
    EXPECT_TRUE(eventually([&] { return count(".pbc-exception") == 0; }));
    EXPECT_EQ(page.tab_dirty(contract), "false");
}

TEST_F(PlaybookFlow, AChosenFixIsSavedByteForByteOnlyWhileItsTextStands) {
    ASSERT_NO_FATAL_FAILURE(checked(findings()));
    // The same words as the playbook's model wording. It is the second of the three variants,
    // which is why the second choice is clicked further down: a mix-up in their order would save
    // another text and fail the comparison.
    const std::string fix = "The buyer pays each invoice within 30 days of receipt.";
    const Json variants = Json::array(
        {{{"text", "The buyer pays each invoice within 14 days of receipt."},
          {"rationale", "Short."}},
         {{"text", fix}, {"rationale", "The playbook's own wording."}},
         {{"text", "Invoices fall due 30 days after receipt."}, {"rationale", "Plain."}}});
    // Taken after the check has used its own number, so that n belongs to the request for a fix.
    const int n = take(1);
    // A line of prose stands before the JSON, as models often write one. Three choices on the
    // screen show that the list was found behind it; the second request below gets the bare list.
    engine->reply_text(n, "Here are the rewrites:\n" + variants.dump());
    ASSERT_TRUE(page.click("#pbc-positions li[data-id='payment-terms'] .pbc-suggest"));
    ASSERT_TRUE(eventually([&] { return count(".pbc-choice") == 3; }, std::chrono::seconds(60)))
        << page.text_of(".pbc-fix-status");
    // The model was asked with the position's preferred and model wording.
    const std::string sent = engine->request(n).dump();
    EXPECT_TRUE(has(sent, "Payment within 30 days of the invoice.")) << sent;
    EXPECT_TRUE(has(sent, "The buyer pays each invoice within 30 days of receipt.")) << sent;
    EXPECT_TRUE(page.keep_screen("playbook-fix"));

    // What the file holds now (the core may have written its front matter before): the fix
    // changes the flagged clause and nothing else.
    ASSERT_EQ(page.tab_dirty(contract), "false");
    // The expected text is worked out before the click, from the file as it stands, by swapping
    // the one sentence. The later comparison then covers front matter, blank lines and line ends
    // as well as the clause.
    std::string expected = tavvel_test::read_file(contract);
    ASSERT_TRUE(has(expected, kDeviation)) << expected;
    expected.replace(expected.find(kDeviation), kDeviation.size(), fix);
    ASSERT_TRUE(page.click(".pbc-choice:nth-child(2) .pbc-use"));
    EXPECT_EQ(page.text_of(".pbc-fix-note"), "Replaced. Ctrl+Z takes it back.");
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(contract) == expected; }))
        << tavvel_test::read_file(contract);

    // Once the flagged text is edited, a fix replaces nothing and says so.
    const int m = take(1);
    engine->reply_text(m, variants.dump());
    // The other position is used because its clause still reads as it did at the check, the first
    // fix having changed the payment clause. What the variants say does not matter here, since
    // none of them is to be put in.
    ASSERT_TRUE(page.click("#pbc-positions li[data-id='governing-law'] .pbc-suggest"));
    ASSERT_TRUE(eventually(
        [&] {
            // Counted inside this position's own entry, so that choices still shown under the
            // payment clause cannot make up the three.
            return page.execute(
                       "return document.querySelectorAll('#pbc-positions"
                       " li[data-id=\"governing-law\"] .pbc-choice').length;") == 3;
        },
        std::chrono::seconds(60)));
    const std::string before = page.editor_text();
    page.execute(
        "document.querySelector('#editor .cm-marker-green')?.scrollIntoView(); return true;");
    ASSERT_TRUE(page.click("#editor .cm-marker-green"));
    // The law sentence fills its line, so going to the end and deleting one character changes the
    // flagged text itself and not something beside it.
    ASSERT_TRUE(page.keys(kEnd));
    ASSERT_TRUE(page.keys(kBackspace));
    ASSERT_TRUE(eventually([&] { return page.editor_text() != before; }));
    const std::string edited = page.editor_text();
    ASSERT_TRUE(page.click("#pbc-positions li[data-id='governing-law'] .pbc-choice .pbc-use"));
    EXPECT_EQ(page.text_of("#pbc-positions li[data-id='governing-law'] .pbc-fix-note"),
              "The flagged text changed since the check, so nothing was replaced. Run the check "
              "again.");
    // Compared with the text after the Backspace, so even a fix put in at a nearby place would
    // show.
    EXPECT_EQ(page.editor_text(), edited);
}

TEST_F(PlaybookFlow, StopEndsACheckAfterTheCallUnderWay) {
    // Twenty-one positions make two calls of the one section: Stop during the first leaves
    // the second unasked.
    playbook = notes_of(desktop->root()) / "many.playbook.md";
    // Approved beforehand so that the check goes straight to the model, where the first call can
    // be held.
    ASSERT_NO_FATAL_FAILURE(approved());
    // Reserves two numbers, n for the first call and n + 1 for the second. The second gets no
    // reply, as the test ends by showing that it was not asked.
    const int n = take(2);
    Json answers = Json::array();
    for (int i = 1; i <= 20; ++i) {
        char key[8];
        // Two digits with a leading zero: 1 gives "p01" and 20 gives "p20". That is three
        // characters and the closing zero byte, well within the eight.
        std::snprintf(key, sizeof key, "p%02d", i);
        answers.push_back(
            {{"position", key}, {"verdict", "not_in_section"}, {"quote", ""}, {"reason", ""}});
    }
    engine->reply_text(n, Json{{"findings", answers}}.dump());
    // Held before the check starts. Otherwise the first call could be answered, and the second one
    // sent, before Stop is pressed.
    engine->hold(n);
    ASSERT_NO_FATAL_FAILURE(start_check());
    ASSERT_TRUE(eventually([&] { return !engine->request(n).is_null(); }, std::chrono::seconds(60)))
        << "the check never asked the model";
    EXPECT_EQ(page.text_of("#pbc-status"), "Checking…");
    ASSERT_TRUE(page.click("#pbc-stop"));
    // The core has taken the stop before the call under way answers.
    ASSERT_TRUE(eventually([&] {
        // Waiting for this text before the release fixes the order: stop first, answer second.
        // Released earlier, the answer could overtake the stop and the second call would go out.
        return page.text_of("#pbc-status") == "Stopping after the call under way…";
    })) << page.text_of("#pbc-status");
    engine->release(n);
    EXPECT_EQ(wait_state("stopped"), "Stopped: no result is shown.") << page.text_of("#pbc-error");
    EXPECT_EQ(engine->request(n + 1), nullptr);
    // The first call brought a complete answer for 20 positions, and still none of it is shown: a
    // stopped check gives no partial result.
    EXPECT_EQ(count("#pbc-positions"), 0);
    // Escape closes the screen once nothing runs.
    page.execute("document.getElementById('pbc-close').focus(); return true;");
    ASSERT_TRUE(page.keys(kEscape));
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.getElementById('playbook-check').hidden;") == true;
    }));
    EXPECT_EQ(marked("red"), "");
}

// A contract without front matter: the first decision says once that an id will be added,
// then writes the id with the decision above the body's own bytes; the decisions are there
// when the document is opened again.
TEST_F(PlaybookFlow, AFirstDecisionOnAFileWithoutFrontMatterAddsItsIdAndKeepsTheBody) {
    contract = notes_of(desktop->root()) / "plain.md";
    ASSERT_NO_FATAL_FAILURE(checked(two_deviations()));
    // The space at the end makes each prefix a descendant selector, so pay + ".pbc-accept" finds
    // the control inside that position's entry and not the one of its neighbour.
    const std::string pay = "#pbc-positions li[data-id='payment-terms'] ";
    const std::string law = "#pbc-positions li[data-id='governing-law'] ";
    ASSERT_TRUE(page.click(pay + ".pbc-accept"));
    ASSERT_TRUE(eventually([&] { return !page.find(pay + ".pbc-accept-form").empty(); }));
    EXPECT_EQ(page.text_of(pay + ".pbc-add-id"),
              "Tavvel will add an id to this document's front matter to remember your "
              "decisions.");
    ASSERT_TRUE(page.click(pay + ".pbc-accept-save"));
    ASSERT_TRUE(eventually([&] { return count(".pbc-exception") == 1; }))
        << page.text_of("#pbc-exceptions") << page.text_of(".pbc-accept-form .pbc-error");
    const Json state = exceptions();
    // Checked first, because turning a null into a string on the next line would throw.
    ASSERT_TRUE(state["document_id"].is_string()) << state.dump();
    const std::string id = state["document_id"];
    const std::string disk = tavvel_test::read_file(contract);
    EXPECT_TRUE(disk.starts_with("---\nid: " + id + "\n")) << disk;
    EXPECT_TRUE(has(disk, "playbook_exceptions")) << disk;
    // The file has to end with the original body whole, after the closing front matter line and
    // one blank line, so the decision was added above the text without touching a byte of it.
    EXPECT_TRUE(disk.ends_with("\n---\n\n" + kPlainBody)) << disk;
    ASSERT_EQ(state["exceptions"].size(), 1u) << state.dump();
    EXPECT_EQ(state["exceptions"][0]["document"], id);
    EXPECT_EQ(page.tab_dirty(contract), "false");

    // The id is there now: the next decision says nothing of it and keeps it.
    ASSERT_TRUE(page.click(law + ".pbc-accept"));
    ASSERT_TRUE(eventually([&] { return !page.find(law + ".pbc-accept-form").empty(); }));
    // Counted once the second form is open, so the absence of the notice is not just a form that
    // has yet to be drawn.
    EXPECT_EQ(count(".pbc-add-id"), 0);
    ASSERT_TRUE(page.click(law + ".pbc-accept-save"));
    ASSERT_TRUE(eventually([&] { return exceptions()["exceptions"].size() == 2; }));
    EXPECT_EQ(exceptions()["document_id"], id);
    EXPECT_TRUE(tavvel_test::read_file(contract).ends_with("\n---\n\n" + kPlainBody));

    // Closed and opened again, the check shows both decisions as accepted.
    ASSERT_TRUE(window_keys(*desktop, "ctrl+w"));
    // A tab that is closed has no dirty state and gives null, which tells it apart from an open
    // tab with nothing unsaved, which gives "false".
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(contract).is_null(); }));
    ASSERT_NO_FATAL_FAILURE(checked(two_deviations()));
    // The scripted reply says nothing about decisions, so the accepted marks on the new result
    // have to come from what the file kept.
    EXPECT_TRUE(eventually([&] { return count(".pbc-evidence[data-accepted='true']") == 2; }));
    EXPECT_EQ(count(".pbc-exception"), 2);
}

// A rewrite of the whole sentence is shown in its sentence and replaces that sentence, not the
// quoted fragment; one undo brings the clause back.
TEST_F(PlaybookFlow, ARewriteOfTheWholeSentenceReplacesItsSentenceAsOneUndoableStep) {
    contract = notes_of(desktop->root()) / "cap.md";
    ASSERT_NO_FATAL_FAILURE(checked(cap_findings()));
    const std::string rewrite =
        "Each Party's total liability under this Agreement shall not exceed the fees paid in "
        "the twelve months before the claim.";
    // The second variant alone carries the scope "sentence". The other two have no scope and are
    // taken as a replacement for the quoted fragment.
    const Json variants = Json::array(
        {{{"text", "shall not exceed twice the fees paid"}, {"rationale", "A higher cap."}},
         {{"text", rewrite}, {"rationale", "A cap per claim."}, {"scope", "sentence"}},
         {{"text", "shall not exceed the fees paid per claim"}, {"rationale", "Per claim."}}});
    const int n = take(1);
    engine->reply_text(n, variants.dump());
    ASSERT_TRUE(page.click("#pbc-positions li[data-id='payment-terms'] .pbc-suggest"));
    ASSERT_TRUE(eventually([&] { return count(".pbc-choice") == 3; }, std::chrono::seconds(60)))
        << page.text_of(".pbc-fix-status");
    const std::string sent = engine->request(n).dump();
    // The request is searched in its dumped form, where a line break is written as a backslash and
    // an n, hence the doubled backslash here.
    EXPECT_TRUE(has(sent, "The sentence it stands in:\\n" + kCapSentence)) << sent;

    // Each rewrite in place: the clause as it reads now, and as it would read.
    EXPECT_EQ(page.text_of(".pbc-choice:nth-child(1) .pbc-clause-before"), "Now: " + kCapSentence);
    // The start of the sentence and its full stop come from the document, and the variant fills
    // the place of the fragment: "Liability under this Agreement " + "shall not exceed twice the
    // fees paid" + ".".
    EXPECT_EQ(page.text_of(".pbc-choice:nth-child(1) .pbc-clause-after"),
              "Becomes: Liability under this Agreement shall not exceed twice the fees paid.");
    EXPECT_EQ(page.text_of(".pbc-choice:nth-child(1) .pbc-clause-before del"), kCapFragment);
    EXPECT_EQ(page.text_of(".pbc-choice:nth-child(2) .pbc-clause-after"),
              "The sentence becomes: " + rewrite);
    // For the whole-sentence rewrite all of the sentence is struck out, where the first choice
    // strikes out the fragment alone.
    EXPECT_EQ(page.text_of(".pbc-choice:nth-child(2) .pbc-clause-before del"), kCapSentence);
    EXPECT_TRUE(page.keep_screen("playbook-fix-in-place"));
    ASSERT_NO_FATAL_FAILURE(keep_small_screen("playbook-fix-in-place", ".pbc-choice:nth-child(2)"));

    ASSERT_EQ(page.tab_dirty(contract), "false");
    std::string expected = kCapDoc;
    expected.replace(expected.find(kCapSentence), kCapSentence.size(), rewrite);
    ASSERT_TRUE(page.click(".pbc-choice:nth-child(2) .pbc-use"));
    EXPECT_EQ(page.text_of(".pbc-fix-note"), "Replaced. Ctrl+Z takes it back.");
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(contract) == expected; }))
        << tavvel_test::read_file(contract);
    // These two name the marks of a rewrite put in the fragment's place: it would read "Liability
    // under this Agreement Each Party's ... before the claim..", with the old beginning and the
    // old full stop left over.
    EXPECT_FALSE(has(tavvel_test::read_file(contract), "Agreement Each"));
    EXPECT_FALSE(has(tavvel_test::read_file(contract), ".."));
    // Pressed once, after a save. Saving again and finding kCapDoc on disk shows that the
    // replacement was a single step and that the save in between did not cut off the undo.
    ASSERT_TRUE(window_keys(*desktop, "ctrl+z"));
    ASSERT_TRUE(window_keys(*desktop, "ctrl+s"));
    EXPECT_TRUE(eventually([&] { return tavvel_test::read_file(contract) == kCapDoc; }))
        << tavvel_test::read_file(contract);
}

// One check screen per document: it stays with its document, shows under no other, and goes
// when its document is closed; the runner that handed the check over goes at once.
TEST_F(PlaybookFlow, EachDocumentKeepsItsOwnCheckPanelAndClosesItWithTheDocument) {
    contract = notes_of(desktop->root()) / "panels.md";
    ASSERT_NO_FATAL_FAILURE(checked(findings()));
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.getElementById('runner').hidden;") == true;
    })) << "the hand-over stayed on screen";
    EXPECT_EQ(count(".pbc-screen"), 1);
    EXPECT_EQ(marked("red"), kDeviation);

    // Another document in front hides the panel and empties it: neither the check's screen nor its
    // positions remain in the page for a selector to find.
    ASSERT_NO_FATAL_FAILURE(show(notes_of(desktop->root()) / "other.md"));
    EXPECT_TRUE(eventually([&] { return panel_hidden(); }))
        << "the check stayed under another document";
    EXPECT_EQ(count(".pbc-screen"), 0);
    EXPECT_EQ(count("#pbc-positions"), 0);

    ASSERT_NO_FATAL_FAILURE(show(contract));
    EXPECT_TRUE(eventually([&] { return !panel_hidden(); }))
        << "the document's check did not come back";
    // No further reply was scripted and no check was started, so the positions and the marker
    // shown here are those of the first check.
    EXPECT_EQ(count("#pbc-positions > li"), 2);
    EXPECT_EQ(marked("red"), kDeviation);

    ASSERT_TRUE(window_keys(*desktop, "ctrl+w"));
    // The tab has to be gone before the document is opened again; otherwise show() could find it
    // still open, and its check would rightly still be there.
    ASSERT_TRUE(eventually([&] { return page.tab_dirty(contract).is_null(); }));
    EXPECT_TRUE(eventually([&] { return count(".pbc-screen") == 0; }));
    ASSERT_NO_FATAL_FAILURE(show(contract));
    EXPECT_TRUE(panel_hidden()) << "a closed document's check came back with it";
    EXPECT_EQ(count(".pbc-screen"), 0);
}

}  // namespace
