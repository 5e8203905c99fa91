// A document's identity: discovery in every situation of disk and index, the re-key of the
// index and its child tables in one transaction, the re-mint of a copy, and the heal of a
// lost front-matter id with its window. The database is read back by the sqlite3 shell.

#include <gtest/gtest.h>

#include <chrono>

#include "database/document_rows.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::services::file_scanner;
using tavvel_test::workspace::WorkspaceTest;

// The closing fence follows `extra` directly, so `extra` must be whole front-matter lines, the
// last one with its newline. The body is five words long, which the word count check below depends
// on.
std::string doc(const std::string& id, const std::string& extra = "") {
    return "---\nid: " + id + "\n" + extra + "---\n\nSome words of text here.\n";
}

class Identity : public WorkspaceTest {
  protected:
    // Two kinds of nothing are kept apart: an error from discovery fails the test here, while an
    // empty optional is a plain answer that no id was given. A test that expects std::nullopt
    // therefore cannot pass because of an error.
    std::optional<std::string> discover(const fs::path& p, bool mint = true) {
        auto r = discover_and_index_file(*db_, p, mint, scope());
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    }
    // How many rows of each child table hold the id.
    std::vector<int64_t> children_of(const std::string& id) const {
        // The counts come in the order of kIdChildTables, and comparing vectors compares their
        // sizes too. A table added to that list breaks the comparisons until add_children and the
        // two constants below follow. The id goes into the SQL unescaped, so it must hold no
        // single quote.
        std::vector<int64_t> out;
        for (const auto table : kIdChildTables) {
            out.push_back(count("SELECT COUNT(*) FROM " + std::string(table) +
                                " WHERE document_id = '" + id + "'"));
        }
        return out;
    }
    const std::vector<int64_t> kOneEach{1, 1, 1, 1, 1};
    const std::vector<int64_t> kNone{0, 0, 0, 0, 0};
};

TEST_F(Identity, NewFileWithAnIdGetsItsRow) {
    const auto p = put("notes/a.md", doc("contract-2024",
                                         "category: legal\ntags: [a, b]\n"
                                         "summary: The gist.\n"));
    EXPECT_EQ(discover(p), "contract-2024");
    const Json r = row("contract-2024");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["file_path"], p.string());
    EXPECT_EQ(r["file_name"], "a.md");
    EXPECT_EQ(r["title"], "a.md");
    EXPECT_EQ(r["category"], "legal");
    EXPECT_EQ(r["tags"], "[\"a\",\"b\"]");
    EXPECT_EQ(r["summary"], "The gist.");
    EXPECT_EQ(r["index_status"], "indexed");
    EXPECT_EQ(r["embed_status"], "pending");
    EXPECT_EQ(r["word_count"], 5);
    EXPECT_EQ(r["file_size"], static_cast<int64_t>(fs::file_size(p)));
    EXPECT_EQ(r["file_hash"], *FileScanner::hash_file(p));
    // The three times must agree to the last character, which separate readings of the clock could
    // break.
    EXPECT_EQ(r["created_at"], r["last_indexed_at"]);
    EXPECT_EQ(r["created_at"], r["updated_at"]);
    EXPECT_NE(r["created_at"].get<std::string>().find("+00:00"), std::string::npos);

    const auto bare = put("b.md", doc("doc_bbbbbbbbbbbb"));
    EXPECT_EQ(discover(bare), "doc_bbbbbbbbbbbb");
    EXPECT_TRUE(row("doc_bbbbbbbbbbbb")["tags"].is_null());
}

TEST_F(Identity, NewFileWithoutAnIdIsMintedOnlyWhenAllowed) {
    const auto p = put("plain.md", "Just text.\n");
    EXPECT_EQ(discover(p, false), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
    EXPECT_EQ(disk_id(p), std::nullopt);

    const auto id = discover(p, true);
    ASSERT_TRUE(id);
    EXPECT_TRUE(filesystem::frontmatter::is_remintable_id(*id));
    EXPECT_EQ(disk_id(p), id);
    EXPECT_EQ(row(*id)["file_path"], p.string());
}

TEST_F(Identity, MovedFileIsReboundAndKeepsItsChildren) {
    const auto old_path = root_ / "old" / "a.md";
    index_row("doc_aaaaaaaaaaaa", old_path);  // the file is gone from there
    add_children("doc_aaaaaaaaaaaa");
    // The category is what the null check further down needs: a rebind updates the path, name,
    // title and hash but does not take this field over.
    const auto p = put("new/a-renamed.md", doc("doc_aaaaaaaaaaaa", "category: moved\n"));
    EXPECT_EQ(discover(p), "doc_aaaaaaaaaaaa");
    const Json r = row("doc_aaaaaaaaaaaa");
    EXPECT_EQ(r["file_path"], p.string());
    EXPECT_EQ(r["file_name"], "a-renamed.md");
    EXPECT_EQ(r["title"], "a-renamed.md");
    EXPECT_EQ(r["file_hash"], *FileScanner::hash_file(p));
    // What the rebind leaves alone.
    EXPECT_TRUE(r["category"].is_null());
    EXPECT_EQ(r["created_at"].get<std::string>().find("+00:00"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 1);
    EXPECT_EQ(children_of("doc_aaaaaaaaaaaa"), kOneEach);
}

TEST_F(Identity, CopiedFileGetsAFreshIdOrIsSkippedWhenTheIdWasTyped) {
    const auto first = put("a.md", doc("doc_aaaaaaaaaaaa"));
    ASSERT_EQ(discover(first), "doc_aaaaaaaaaaaa");
    const std::string first_text = tavvel_test::read_file(first);
    const auto copy = put("copy of a.md", doc("doc_aaaaaaaaaaaa"));
    // The first file is still at its indexed path, so the id has a live holder and the second file
    // is the one that gets a new id.
    const auto fresh = discover(copy);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, "doc_aaaaaaaaaaaa");
    EXPECT_TRUE(filesystem::frontmatter::is_remintable_id(*fresh));
    EXPECT_EQ(disk_id(copy), fresh);
    EXPECT_EQ(row(*fresh)["file_path"], copy.string());
    // Writing the new id changes the copy's bytes, so the stored hash must be taken after that
    // write to match the file.
    EXPECT_EQ(row(*fresh)["file_hash"], *FileScanner::hash_file(copy));
    EXPECT_EQ(tavvel_test::read_file(first), first_text);
    EXPECT_EQ(row("doc_aaaaaaaaaaaa")["file_path"], first.string());

    const auto typed = put("contract.md", doc("contract-2024"));
    ASSERT_EQ(discover(typed), "contract-2024");
    const auto typed_copy = put("contract copy.md", doc("contract-2024"));
    // A second pass must give the same answer: the skipped file leaves no row behind that would
    // change the outcome. The capture is made inside the loop, so the first warning is not
    // mistaken for the second.
    for (int time = 0; time < 2; ++time) {
        log::Capture log;
        EXPECT_EQ(discover(typed_copy), std::nullopt);
        EXPECT_TRUE(log.contains("duplicate frontmatter id 'contract-2024' shared by " +
                                 typed.string() + " and " + typed_copy.string() + "; skipping " +
                                 typed_copy.string()));
    }
    EXPECT_EQ(disk_id(typed_copy), "contract-2024");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 3);
}

TEST_F(Identity, EditedIdRekeysTheIndexUnlessAnotherRowHoldsIt) {
    const auto p = put("a.md", doc("doc_aaaaaaaaaaaa"));
    ASSERT_EQ(discover(p), "doc_aaaaaaaaaaaa");
    add_children("doc_aaaaaaaaaaaa");

    // To an unused id: the row and all five child tables follow.
    put("a.md", doc("contract-2025"));
    EXPECT_EQ(discover(p), "contract-2025");
    EXPECT_TRUE(row("doc_aaaaaaaaaaaa").is_null());
    EXPECT_EQ(row("contract-2025")["file_path"], p.string());
    EXPECT_EQ(children_of("contract-2025"), kOneEach);
    EXPECT_EQ(children_of("doc_aaaaaaaaaaaa"), kNone);
    // SQLite lists here each row whose foreign key finds no parent, so zero means the rekey left
    // no orphan.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    // To the id of another live file: nothing moves, the warning names the case.
    const auto other = put("b.md", doc("doc_bbbbbbbbbbbb"));
    ASSERT_EQ(discover(other), "doc_bbbbbbbbbbbb");
    put("a.md", doc("doc_bbbbbbbbbbbb"));
    {
        log::Capture log;
        // The path already has a row, and b.md still exists under the wanted id, so taking that id
        // over would merge two documents. The index id wins.
        EXPECT_EQ(discover(p), "contract-2025");
        EXPECT_TRUE(log.contains("(genuine duplicate); keeping DB id contract-2025"));
    }
    EXPECT_EQ(children_of("contract-2025"), kOneEach);
    EXPECT_EQ(disk_id(p), "doc_bbbbbbbbbbbb");

    // To the id of a row whose file is gone: kept too.
    index_row("doc_cccccccccccc", root_ / "gone.md");
    // This differs from a moved file: there the path had no row of its own and could take over the
    // stale one. Here a.md already has a row with children, so the stale id stays where it is.
    put("a.md", doc("doc_cccccccccccc"));
    {
        log::Capture log;
        EXPECT_EQ(discover(p), "contract-2025");
        EXPECT_TRUE(log.contains("id belongs to a stale moved-file row; keeping DB id"));
    }
    EXPECT_EQ(row("doc_cccccccccccc")["file_path"], (root_ / "gone.md").string());
    EXPECT_EQ(children_of("contract-2025"), kOneEach);
}

TEST_F(Identity, AFailureInTheMiddleOfTheRekeyLeavesEveryTableAsItWas) {
    const auto p = put("a.md", doc("doc_aaaaaaaaaaaa"));
    ASSERT_EQ(discover(p), "doc_aaaaaaaaaaaa");
    add_children("doc_aaaaaaaaaaaa");
    // The fourth of the child updates fails, after the row and three tables have moved.
    exec(
        "CREATE TRIGGER fail_snapshots BEFORE UPDATE OF document_id ON draft_snapshots "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    auto kept = reconcile_document_identity(*db_, "contract-2025", p.string(), "doc_aaaaaaaaaaaa");
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find("injected failure"), std::string::npos);
    EXPECT_EQ(row("doc_aaaaaaaaaaaa")["file_path"], p.string());
    EXPECT_TRUE(row("contract-2025").is_null());
    EXPECT_EQ(children_of("doc_aaaaaaaaaaaa"), kOneEach);
    EXPECT_EQ(children_of("contract-2025"), kNone);

    // Discovery logs the failure and keeps the index id.
    put("a.md", doc("contract-2025"));
    log::Capture log;
    EXPECT_EQ(discover(p), "doc_aaaaaaaaaaaa");
    EXPECT_TRUE(log.contains("identity reconcile failed for " + p.string() + ": "));
    exec("DROP TRIGGER fail_snapshots");
    EXPECT_EQ(discover(p), "contract-2025");
    EXPECT_EQ(children_of("contract-2025"), kOneEach);
}

TEST_F(Identity, TheRekeyRefusesWhenTheIndexIdHasNoRow) {
    auto kept = reconcile_document_identity(*db_, "new-id", "/x.md", "no-such-id");
    // The update of the parent row must change exactly one row. Here it changes none, and the call
    // fails rather than reporting the new id as kept.
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(),
              "reconcile aborted: expected exactly 1 document_index row for id no-such-id "
              "(/x.md), updated 0");
}

TEST_F(Identity, ClassificationOfAnId) {
    // This file must exist: the presence of the holder's file on disk separates a live duplicate
    // from a stale move.
    const auto live = put("live.md", "x");
    index_row("live-id", live);
    index_row("stale-id", root_ / "gone.md");
    struct Case {
        const char* id;
        std::string path;
        IdCollision::Kind kind;
        std::string holder;
    };
    // Paths are compared as text, not resolved: the same file with a trailing slash counts as
    // another path and gives LiveDuplicate. The holder is filled in for that kind and stays empty
    // for the other two.
    const Case cases[] = {
        {"unknown-id", "/any.md", IdCollision::Kind::Free, ""},
        {"live-id", live.string(), IdCollision::Kind::Free, ""},
        {"live-id", live.string() + "/", IdCollision::Kind::LiveDuplicate, live.string()},
        {"live-id", "/elsewhere.md", IdCollision::Kind::LiveDuplicate, live.string()},
        {"stale-id", "/elsewhere.md", IdCollision::Kind::StaleMove, ""},
    };
    for (const auto& c : cases) {
        auto v = db_->with_conn([&](const database::Connection& conn) {
            return classify_id_collision_conn(conn, c.id, c.path);
        });
        ASSERT_TRUE(v);
        EXPECT_EQ(v->kind, c.kind) << c.id << " " << c.path;
        EXPECT_EQ(v->holder, c.holder) << c.id << " " << c.path;
    }
}

TEST_F(Identity, ADatabaseErrorDuringTheLookupIsAnErrorNotAnUnindexedFile) {
    const auto p = put("a.md", doc("doc_aaaaaaaaaaaa"));
    exec("ALTER TABLE document_index RENAME TO document_index_away");
    EXPECT_FALSE(database::document_rows::id_at_path(*db_, p.string()));
    // An empty optional inside a successful result would still be true, so this passes on an error
    // alone. Were the failed lookup taken for an unindexed file, a known document could be handled
    // as a new one.
    EXPECT_FALSE(discover_and_index_file(*db_, p, true, scope()));
    exec("ALTER TABLE document_index_away RENAME TO document_index");
}

TEST_F(Identity, ContentChangesOfAnIndexedFileLeaveItsRowAlone) {
    const auto p = put("a.md", doc("doc_aaaaaaaaaaaa"));
    ASSERT_EQ(discover(p), "doc_aaaaaaaaaaaa");
    // The whole row is kept for comparison, so the old hash and word count must stay as well:
    // discovery settles identity and does not refresh content.
    const Json before = row("doc_aaaaaaaaaaaa");
    put("a.md", doc("doc_aaaaaaaaaaaa", "category: changed\n") + "Much more text now.\n");
    EXPECT_EQ(discover(p), "doc_aaaaaaaaaaaa");
    EXPECT_EQ(row("doc_aaaaaaaaaaaa"), before);
}

TEST_F(Identity, ALostIdIsHealedAtMostOncePerWindow) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The log reads the time through this lambda, which holds `now` by reference, so moving `now`
    // moves the window without any waiting.
    HealWriteLog writes([&] { return now; });
    const auto p = put("a.md", doc("doc_aaaaaaaaaaaa"));
    ASSERT_EQ(discover(p), "doc_aaaaaaaaaaaa");

    put("a.md", "The front matter is gone.\n");
    heal_missing_frontmatter_id(p, "doc_aaaaaaaaaaaa", scope(), writes);
    EXPECT_EQ(disk_id(p), "doc_aaaaaaaaaaaa");

    put("a.md", "Gone again.\n");
    // 29 seconds after the first heal is inside the 30 second window, so the file stays without an
    // id.
    now += std::chrono::seconds(29);
    log::set_level(log::Level::Debug);
    {
        log::Capture log;
        heal_missing_frontmatter_id(p, "doc_aaaaaaaaaaaa", scope(), writes);
        EXPECT_TRUE(log.contains("Skipping frontmatter heal for " + p.string() +
                                 " — healed <30s ago (write ping-pong back-off)"));
    }
    log::set_level(log::Level::Info);
    EXPECT_EQ(disk_id(p), std::nullopt);

    // 29 + 1 makes exactly 30 seconds, which already counts as outside the window.
    now += std::chrono::seconds(1);
    heal_missing_frontmatter_id(p, "doc_aaaaaaaaaaaa", scope(), writes);
    EXPECT_EQ(disk_id(p), "doc_aaaaaaaaaaaa");

    // A file that has an id is left alone and not recorded.
    auto present = try_heal_missing_frontmatter_id(p, "other", scope(), writes);
    ASSERT_TRUE(present);
    EXPECT_EQ(present->kind, HealResult::Kind::AlreadyPresent);
    EXPECT_EQ(present->id, "doc_aaaaaaaaaaaa");

    // A failed write does not hold the next heal back.
    const auto outside = base_ / "outside.md";
    tavvel_test::write_file(outside, "no id\n");
    EXPECT_FALSE(try_heal_missing_frontmatter_id(outside, "x1", scope(), writes));
    EXPECT_FALSE(writes.recently_healed(outside.native()));

    // Old entries are pruned when a new heal is recorded.
    now += std::chrono::seconds(30);
    // The last heal of a.md is now 30 seconds old and is dropped as this one goes in, which leaves
    // one entry.
    writes.record("/other.md");
    EXPECT_EQ(writes.size(), 1u);
}

TEST_F(Identity, DiscoveryOfAnIndexedFileWithoutAnIdHealsIt) {
    index_row("doc_aaaaaaaaaaaa", root_ / "a.md");
    const auto p = put("a.md", "No front matter.\n");
    // The flag governs writing as well as minting: with false the id still comes from the row, but
    // the file is not healed.
    EXPECT_EQ(discover(p, false), "doc_aaaaaaaaaaaa");
    EXPECT_EQ(disk_id(p), std::nullopt);
    EXPECT_EQ(discover(p, true), "doc_aaaaaaaaaaaa");
    EXPECT_EQ(disk_id(p), "doc_aaaaaaaaaaaa");
}

}  // namespace
