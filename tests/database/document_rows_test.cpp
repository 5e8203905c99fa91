// The owner of document_index rows: lookups by id and by path, the upsert from a file record,
// the buffer row of an unsaved document, moves, the removal that keeps a row moved meanwhile,
// and fresh ids.

#include "database/document_rows.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "support/database_support.hpp"
#include "support/document_rows.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
namespace rows = tavvel_lib::database::document_rows;
using tavvel_test::db::TempDir;

// Hash and size are derived from the title, so a test can tell from them which record a row was
// written from: "Second" gives "hash-Second" and 6. The name is what follows the last slash, or
// the whole path if there is none. Category, tags, summary and word count are left for the test to
// set.
rows::FileRecord record_at(const std::string& path, const std::string& title) {
    rows::FileRecord r;
    r.path = path;
    r.name = path.substr(path.find_last_of('/') + 1);
    r.hash = "hash-" + title;
    r.size = static_cast<int64_t>(title.size());
    r.modified_at = "2026-01-01T00:00:00+00:00";
    r.title = title;
    return r;
}

// Each test gets a new fixture with its own folder and database. The helpers record a failure
// where it happens and return a value that no test expects, so the checks can stay on one line.
class DocumentRows : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tavvel_test::db::open_database(dir_ / "tavvel.db");
        ASSERT_TRUE(db_);
    }
    template <class F>
    auto on_conn(F&& f) {
        return db_->with_conn([&](const Connection& c) { return f(c); });
    }
    // Returns the id under which the row is stored, which is not always the one passed in: a row
    // already at the path keeps its own. A failure gives an empty string.
    std::string upsert(const std::string& id, const rows::FileRecord& r) {
        auto stored =
            on_conn([&](const Connection& c) { return rows::upsert_from_file(c, id, r); });
        EXPECT_TRUE(stored) << stored.error().message();
        return stored ? *stored : std::string();
    }
    // One column of the row at `path`, NULL as "<null>".
    std::string column(const std::string& path, const std::string& name) {
        // A column name cannot be bound as a parameter, so it is joined into the statement and
        // must be a literal from the test; the path is bound. The cast lets numbers be compared as
        // text, and "<null>" keeps NULL apart from an empty string.
        auto v = on_conn([&](const Connection& c) {
            return c.query_value<std::string>("SELECT COALESCE(CAST(" + name +
                                                  " AS TEXT), '<null>') FROM document_index "
                                                  "WHERE file_path = ?1",
                                              path);
        });
        EXPECT_TRUE(v) << name << ": " << v.error().message();
        return v ? *v : std::string();
    }
    int64_t row_count() {
        return on_conn([](const Connection& c) {
                   // A failed count becomes -1, which equals no expected number of rows.
                   return c.query_value<int64_t>("SELECT COUNT(*) FROM document_index");
               })
            .value_or(-1);
    }

    // Declared before the database, so it is destroyed after it: the connection is closed before
    // the folder goes away.
    TempDir dir_;
    std::shared_ptr<Database> db_;
};

TEST_F(DocumentRows, UpsertInsertsThenBringsTheRowAtThePathToTheFile) {
    const std::string path = "/w/notes/a.md";
    auto first = record_at(path, "First");
    // These fields are filled so that the second record, which leaves most of them out, has
    // something to clear. Had they been empty from the start, the NULLs expected below would prove
    // nothing.
    first.category = "notes";
    first.tags = R"(["old"])";
    first.summary = "The old summary.";
    first.word_count = 40;
    first.index_status = std::string(rows::kPending);
    ASSERT_EQ(upsert("doc_a", first), "doc_a");
    // Read before the second upsert, because the expected value is whatever the first one stored.
    const std::string created = column(path, "created_at");

    // Another id at the same path: the row keeps its id, file name and creation time, and
    // takes every other column of the record, the absent ones as NULL.
    auto second = record_at(path, "Second");
    second.name = "other-name.md";
    second.word_count = 3;
    EXPECT_EQ(upsert("doc_b", second), "doc_a");

    EXPECT_EQ(row_count(), 1);
    struct Case {
        const char* column;
        std::string expected;
    };
    const Case cases[] = {
        {"id", "doc_a"},
        {"file_name", "a.md"},
        {"file_hash", "hash-Second"},
        {"file_size", "6"},
        {"title", "Second"},
        {"category", "<null>"},
        {"tags", "<null>"},
        {"summary", "<null>"},
        {"word_count", "3"},
        {"index_status", "indexed"},
        {"created_at", created},
    };
    for (const auto& c : cases) EXPECT_EQ(column(path, c.column), c.expected) << c.column;
}

TEST_F(DocumentRows, UpsertOfAnIdHeldAtAnotherPathFailsAndChangesNothing) {
    ASSERT_EQ(upsert("doc_a", record_at("/w/a.md", "A")), "doc_a");
    // The new path is free, but its id already belongs to the row at /w/a.md. An upsert matches by
    // path and does not move a row, so the clash has to come back as an error and leave the old
    // row as it was.
    auto clash = on_conn([&](const Connection& c) {
        return rows::upsert_from_file(c, "doc_a", record_at("/w/b.md", "B"));
    });
    EXPECT_FALSE(clash);
    EXPECT_EQ(row_count(), 1);
    EXPECT_EQ(column("/w/a.md", "title"), "A");
}

TEST_F(DocumentRows, PathOfAndIdAtPathGoBothWaysForEveryKindOfPath) {
    // Quotes, text outside ASCII, the LIKE wildcards, a backslash and a piece of SQL must all be
    // treated as plain data. The last path names an unsaved document rather than a file.
    const std::string paths[] = {
        "/w/plain.md",
        "/w/it's \"quoted\".md",
        "/w/na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC.md",
        "/w/100% _under_.md",
        "/w/back\\slash; DROP TABLE document_index; --.md",
        "virtual://draft-1",
    };
    int n = 0;
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const std::string id = "doc_" + std::to_string(n++);
        ASSERT_EQ(upsert(id, record_at(path, "T")), id);
        auto id_back = rows::id_at_path(*db_, path);
        ASSERT_TRUE(id_back) << id_back.error().message();
        EXPECT_EQ(*id_back, id);
        auto path_back = rows::path_of(*db_, id);
        ASSERT_TRUE(path_back) << path_back.error().message();
        EXPECT_EQ(*path_back, path);
    }
    // Paths are compared byte for byte: no case folding, no wildcards.
    for (const std::string near : {"/w/PLAIN.md", "/w/100% _under_.m%", "/w/plain.md/"}) {
        auto none = rows::id_at_path(*db_, near);
        // Finding nothing is a success with an empty value, so callers have to check both the call
        // and what it holds.
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << near;
    }
    auto no_id = rows::path_of(*db_, "doc_missing");
    ASSERT_TRUE(no_id);
    EXPECT_FALSE(*no_id);
    // All six rows are still there, so none of the paths was run as a statement and none replaced
    // another.
    EXPECT_EQ(row_count(), static_cast<int64_t>(std::size(paths)));
}

TEST_F(DocumentRows, RemoveIfStillAtKeepsARowMovedOrRekeyedMeanwhile) {
    using Rows = std::vector<std::pair<std::string, std::string>>;  // (path, id)
    struct Case {
        const char* name;
        // What happens to the row doc_a at /w/a.md between the caller's look and the removal.
        std::function<void(const Connection&)> meanwhile;
        // The removal reports whether it deleted the row, and losing to a change made meanwhile is
        // not an error: the call succeeds and says false.
        bool removed;
        Rows after;
    };
    const rows::PathMove to_b{"/w/b.md", "b.md"};
    const Case cases[] = {
        {"still there", [](const Connection&) {}, true, {}},
        {"moved",
         [&](const Connection& c) { ASSERT_TRUE(rows::move_path(c, "/w/a.md", to_b)); },
         false,
         {{"/w/b.md", "doc_a"}}},
        {"re-keyed",
         [](const Connection& c) { ASSERT_TRUE(rows::rekey(c, "doc_a", "doc_z")); },
         false,
         {{"/w/a.md", "doc_z"}}},
        {"moved and another row took the path",
         [&](const Connection& c) {
             // The move must come first to free the path for doc_n. This is the case that needs
             // both conditions: a removal by path alone would delete doc_n, and one by id alone
             // would delete doc_a at its new place.
             ASSERT_TRUE(rows::move_path(c, "/w/a.md", to_b));
             ASSERT_TRUE(rows::upsert_from_file(c, "doc_n", record_at("/w/a.md", "N")));
         },
         false,
         {{"/w/a.md", "doc_n"}, {"/w/b.md", "doc_a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so the rows that the previous case left are cleared before
        // doc_a is put back at its path.
        ASSERT_TRUE(on_conn([](const Connection& conn) {
            return conn.execute_batch("DELETE FROM document_index");
        }));
        ASSERT_EQ(upsert("doc_a", record_at("/w/a.md", "A")), "doc_a");
        // The change gets its own call before the removal. The step returns nothing, because
        // ASSERT macros work only in functions without a result, so the wrapper supplies the
        // status.
        ASSERT_TRUE(on_conn([&](const Connection& conn) -> Status {
            c.meanwhile(conn);
            return ok();
        }));
        auto removed = on_conn([&](const Connection& conn) {
            return rows::remove_if_still_at(conn, "doc_a", "/w/a.md");
        });
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, c.removed);
        EXPECT_EQ(row_count(), static_cast<int64_t>(c.after.size()));
        // Together with the row count this pins the complete table: the right number of rows, each
        // at its path with its id.
        for (const auto& [path, id] : c.after) EXPECT_EQ(column(path, "id"), id) << path;
    }
}

TEST_F(DocumentRows, UnusedIdNeverGivesATakenId) {
    for (const std::string id : {"doc_taken1", "doc_taken2"}) {
        tavvel_test::rows::seed_row(*db_, {id, "/w/" + id + ".md"});
    }
    struct Case {
        const char* name;
        std::vector<std::string> draws;
        std::optional<std::string> expected;  // nothing: no id found
    };
    // Parentheses choose the constructor that repeats a value. The lists sit on either side of the
    // limit of eight: seven taken ids and then a free one must succeed, while eight taken ids and
    // a free ninth must fail.
    const std::vector<std::string> all_taken(rows::kUnusedIdAttempts, "doc_taken1");
    std::vector<std::string> free_after_last(rows::kUnusedIdAttempts - 1, "doc_taken2");
    free_after_last.push_back("doc_free");
    std::vector<std::string> free_too_late = all_taken;
    free_too_late.push_back("doc_free");
    const Case cases[] = {
        {"first draw free", {"doc_free"}, "doc_free"},
        {"taken ones skipped", {"doc_taken1", "doc_taken2", "doc_free"}, "doc_free"},
        {"free on the last draw", free_after_last, "doc_free"},
        {"every draw taken", all_taken, std::nullopt},
        {"free only past the limit", free_too_late, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<std::string> left(c.draws.begin(), c.draws.end());
        int drawn = 0;
        // Hands out the listed ids in order and counts the calls. Once the list is empty it goes
        // on with a taken id, so a search that draws too often neither reads from an empty queue
        // nor succeeds by accident.
        const rows::DrawId draw = [&] {
            ++drawn;
            std::string next = left.empty() ? std::string("doc_taken1") : left.front();
            if (!left.empty()) left.pop_front();
            return next;
        };
        auto id = on_conn([&](const Connection& conn) { return rows::unused_id(conn, draw); });
        EXPECT_LE(drawn, rows::kUnusedIdAttempts);
        if (c.expected) {
            ASSERT_TRUE(id) << id.error().message();
            EXPECT_EQ(*id, *c.expected);
        } else {
            ASSERT_FALSE(id);
            // The message spells out the number of draws, so this text has to change together with
            // kUnusedIdAttempts.
            EXPECT_EQ(id.error().message(), "No unused document id was found in 8 draws.");
        }
    }
    // The real generator's ids are free too.
    for (int i = 0; i < 20; ++i) {
        auto id = rows::unused_id(*db_);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_NE(*id, "doc_taken1");
        // Asks the table itself whether the id is held, so the generated ids are checked without
        // knowing their form.
        auto held = rows::path_of(*db_, *id);
        ASSERT_TRUE(held);
        EXPECT_FALSE(*held) << *id;
    }
}

TEST_F(DocumentRows, BufferRowsReplaceOnlyUnsavedDocuments) {
    ASSERT_EQ(upsert("doc_file", record_at("/w/real.md", "Real")), "doc_file");
    struct Case {
        const char* name;
        std::string id;
        std::string path;
        bool written;
        const char* title_after;
    };
    // The order matters: the second case repeats the first and must update the same row without
    // failing. The third uses the id of a file's row, which a buffer must not take over, so
    // nothing is written and the title stays "Real".
    const Case cases[] = {
        {"new unsaved document", "doc_new", "virtual://1", true, "Draft"},
        {"the same again", "doc_new", "virtual://1", true, "Draft"},
        {"an id indexed from a file", "doc_file", "virtual://2", false, "Real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rows::BufferRecord buffer{c.path, "Draft", "bufhash", 5, 1};
        auto written = on_conn(
            [&](const Connection& conn) { return rows::upsert_from_buffer(conn, c.id, buffer); });
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(*written, c.written);
        auto path = rows::path_of(*db_, c.id);
        ASSERT_TRUE(path && *path);
        EXPECT_EQ(column(**path, "title"), c.title_after);
    }
    // An unsaved document has no file to be named after, so its one given title, "Draft", fills
    // the name column too.
    EXPECT_EQ(column("virtual://1", "file_name"), "Draft");
    EXPECT_EQ(column("/w/real.md", "file_hash"), "hash-Real");
}

TEST_F(DocumentRows, MovesSetOnlyWhatTheMoveDecides) {
    auto r = record_at("/w/a.md", "A");
    r.category = "kept";
    ASSERT_EQ(upsert("doc_a", r), "doc_a");
    struct Case {
        const char* name;
        rows::PathMove move;
        std::string from;
        bool moved;
        const char* title;
        const char* category;
    };
    // The cases form a chain in which each starts at the path where the one before ended. An
    // absent title leaves the title alone. For the category that would not be enough, since absent
    // may also mean none: the flag says whether to write it, so the flag without a value clears it
    // to NULL.
    const Case cases[] = {
        {"path and name only", {"/w/b.md", "b.md"}, "/w/a.md", true, "A", "kept"},
        {"with title", {"/w/c.md", "c.md", "C"}, "/w/b.md", true, "C", "kept"},
        {"category set", {"/w/d/e.md", "e.md", std::nullopt, true, "d"}, "/w/c.md", true, "C", "d"},
        {"category cleared",
         {"/w/f.md", "f.md", std::nullopt, true},
         "/w/d/e.md",
         true,
         "C",
         "<null>"},
        {"nothing at the old path", {"/w/g.md", "g.md"}, "/w/nowhere.md", false, "C", "<null>"},
    };
    std::string at = "/w/a.md";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved =
            on_conn([&](const Connection& conn) { return rows::move_path(conn, c.from, c.move); });
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(*moved, c.moved);
        // Follows the row through the chain. In the last case nothing moves, so the checks below
        // look at /w/f.md again and show that the row there was not touched.
        if (c.moved) at = c.move.to;
        EXPECT_EQ(column(at, "id"), "doc_a");
        EXPECT_EQ(column(at, "title"), c.title);
        EXPECT_EQ(column(at, "category"), c.category);
    }
    // A move bound to an id leaves a row that is no longer that id.
    auto other = on_conn([&](const Connection& conn) {
        // The path is right but the row there is doc_a, so the move must not happen; otherwise a
        // caller with an outdated id would move someone else's document.
        return rows::move_if_still_at(conn, "doc_other", at, rows::PathMove{"/w/h.md", "h.md"});
    });
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_EQ(column(at, "id"), "doc_a");
}

TEST_F(DocumentRows, MarkEmbeddedTouchesOnlyWhatTheMarkSays) {
    struct Case {
        const char* name;
        tavvel_test::rows::Cell before;  // embed_status
        rows::EmbeddedMark mark;
        bool changed;
        const char* after;
        bool stamped;
    };
    // The plain mark sets the status whatever it was, NULL included. With only_if_not_yet a row
    // must already have some other status: "pending" changes, "embedded" does not, and neither
    // does NULL, just as a comparison with NULL is not true in SQL. The time is written only when
    // stamped is asked for.
    const Case cases[] = {
        {"plain mark", nullptr, {}, true, "embedded", false},
        {"stamped", "pending", {.stamped = true}, true, "embedded", true},
        {"only if not yet, pending", "pending", {.only_if_not_yet = true}, true, "embedded", false},
        {"only if not yet, already",
         "embedded",
         {.only_if_not_yet = true},
         false,
         "embedded",
         false},
        {"only if not yet, never marked",
         nullptr,
         {.only_if_not_yet = true},
         false,
         "<null>",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "doc_" + std::to_string(n++);
        const std::string path = "/w/" + id + ".md";
        tavvel_test::rows::seed_row(*db_,
                                    {id, path, "", "h", "m", "t", {{"embed_status", c.before}}});
        auto changed =
            on_conn([&](const Connection& conn) { return rows::mark_embedded(conn, id, c.mark); });
        ASSERT_TRUE(changed) << changed.error().message();
        EXPECT_EQ(*changed, c.changed);
        EXPECT_EQ(column(path, "embed_status"), c.after);
        // Checks only whether a time is present, not which one, since it depends on when the test
        // runs.
        EXPECT_EQ(column(path, "last_embedded_at") != "<null>", c.stamped);
    }
}

TEST_F(DocumentRows, EditDetailsWritesTheGivenColumnsOnly) {
    auto r = record_at("/w/a.md", "A");
    r.summary = "S";
    ASSERT_EQ(upsert("doc_a", r), "doc_a");
    auto edited = on_conn([](const Connection& c) {
        // The four values are title, summary, path and file name, in that order. An absent one
        // leaves its column alone, so only the title changes here.
        return rows::edit_details(c, "doc_a", {"New", std::nullopt, std::nullopt, std::nullopt});
    });
    ASSERT_TRUE(edited && *edited);
    EXPECT_EQ(column("/w/a.md", "title"), "New");
    EXPECT_EQ(column("/w/a.md", "summary"), "S");
    edited = on_conn([](const Connection& c) {
        // An empty summary is a value and is written, unlike an absent one. The row also moves, so
        // from here on it has to be read at /w/b.md, where the title from the first edit must
        // still stand.
        return rows::edit_details(c, "doc_a", {std::nullopt, "", "/w/b.md", "b.md"});
    });
    ASSERT_TRUE(edited && *edited);
    EXPECT_EQ(column("/w/b.md", "title"), "New");
    EXPECT_EQ(column("/w/b.md", "summary"), "");
    EXPECT_EQ(column("/w/b.md", "file_name"), "b.md");
    auto missing = on_conn([](const Connection& c) {
        return rows::edit_details(c, "doc_missing",
                                  {"X", std::nullopt, std::nullopt, std::nullopt});
    });
    // An unknown id is not an error: the call succeeds and reports that no row was changed.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

}  // namespace
