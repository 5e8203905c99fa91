// The acceptance store on its own: a first acceptance stored field by field, a re-acceptance
// of a newer version kept beside the first and counted, rows stamped alike told apart by the
// order they were recorded in, withdrawn rows passed over, and document ids shaped like SQL
// that stay values.

#include "legal/acceptances.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "support/database_support.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace acceptances = legal::acceptances;

// The fields are filled by position, in the order stored() prints them, so a field added to
// Acceptance in the middle shifts the values here. The 64 letters have the length of a SHA-256
// digest in hex.
acceptances::Acceptance acceptance(const std::string& id, const std::string& version,
                                   const std::string& at = "2026-03-01T10:00:00+00:00") {
    return {id, version, at, "pl", "1.6.1", "linux", std::string(64, 'a'), "modal_initial"};
}

class AcceptanceStore : public ::testing::Test {
  protected:
    // Each test opens a database in its own folder. The assertion is fatal because the helpers
    // below dereference db_.
    void SetUp() override {
        log::set_quiet(true);
        db_ = tavvel_test::db::open_database(dir_.path() / "tavvel.db");
        ASSERT_TRUE(db_);
    }

    // A fatal failure leaves this helper but not the test that called it, so the test goes on and
    // its later checks may fail as well.
    void record(const acceptances::Acceptance& a) {
        auto st = acceptances::record(*db_, a);
        ASSERT_TRUE(st) << st.error().message();
    }

    // The result has two layers: the outer one says whether the reading worked, the inner one
    // whether an acceptance exists. A failed reading returns "<error>", which equals neither
    // nullopt nor a version the tests expect, so it cannot pass for "not accepted".
    std::optional<std::string> accepted(const std::string& id) {
        auto v = acceptances::accepted_version(*db_, id);
        EXPECT_TRUE(v) << id << ": " << v.error().message();
        return v ? *v : std::optional<std::string>("<error>");
    }

    // Each stored row as "id|version|accepted_at|locale|app|os|device|method|withdrawn".
    std::vector<std::string> stored() {
        // Ordering by id gives the rows in the order they were recorded. IFNULL is needed because
        // joining text with NULL gives NULL in SQL, which would blank out the whole row of a
        // standing acceptance.
        auto rows = db_->with_conn([](const database::Connection& c) {
            return c.query_map(
                "SELECT document_id || '|' || document_version || '|' || accepted_at || '|' || "
                "locale || '|' || app_version || '|' || os_platform || '|' || device_id_hash || "
                "'|' || acceptance_method || '|' || IFNULL(withdrawn_at, 'NULL') "
                "FROM acceptances ORDER BY id",
                [](const database::Row& r) { return r.get<std::string>(0); });
        });
        EXPECT_TRUE(rows) << rows.error().message();
        return rows ? *rows : std::vector<std::string>{};
    }

    // Members are destroyed in reverse order, so db_ lets go of the database before the folder
    // holding it is removed.
    tavvel_test::TempDir dir_{"tavvel-acceptance-store"};
    std::shared_ptr<database::Database> db_;
};

TEST_F(AcceptanceStore, AFirstAcceptanceIsOneRowWithEveryField) {
    // An empty table gives "no version" and not an error.
    EXPECT_EQ(accepted("tos"), std::nullopt);
    record(acceptance("tos", "2.9.3"));
    EXPECT_EQ(accepted("tos"), "2.9.3");
    EXPECT_EQ(accepted("privacy"), std::nullopt);
    EXPECT_EQ(stored(), std::vector<std::string>{"tos|2.9.3|2026-03-01T10:00:00+00:00|pl|1.6.1|"
                                                 "linux|" +
                                                 std::string(64, 'a') + "|modal_initial|NULL"});
}

TEST_F(AcceptanceStore, AReacceptanceOfANewerVersionCountsAndKeepsTheFirst) {
    record(acceptance("tos", "2.9.0", "2026-01-01T00:00:00+00:00"));
    record(acceptance("tos", "2.9.3", "2026-02-01T00:00:00+00:00"));
    EXPECT_EQ(accepted("tos"), "2.9.3");
    ASSERT_EQ(stored().size(), 2u);

    // Stamped alike, the row recorded later counts; an older stamp recorded later does not.
    record(acceptance("tos", "3.0.0", "2026-02-01T00:00:00+00:00"));
    // Both rows carry the stamp 2026-02-01, so the later recording decides. The next row is
    // recorded last of all but stamped 2025-12-31, and 3.0.0 still stands: recording order only
    // settles equal stamps.
    EXPECT_EQ(accepted("tos"), "3.0.0");
    record(acceptance("tos", "1.0.0", "2025-12-31T00:00:00+00:00"));
    EXPECT_EQ(accepted("tos"), "3.0.0");

    // A withdrawn row is passed over for the newest one still standing.
    auto st = db_->with_conn([](const database::Connection& c) -> Status {
        // Withdrawn by plain SQL on the stored row. Left standing are 2.9.0 (January), 2.9.3
        // (February) and 1.0.0 (the December before), so 2.9.3 is the newest by stamp although
        // 1.0.0 was recorded after it.
        TRY(
            c.execute("UPDATE acceptances SET withdrawn_at = '2026-03-01T00:00:00+00:00' "
                      "WHERE document_version = '3.0.0'"));
        return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(accepted("tos"), "2.9.3");
}

TEST_F(AcceptanceStore, ADocumentIdShapedLikeSqlStaysAValue) {
    record(acceptance("tos", "2.9.3"));
    // Each id would show a different slip: the first ends a value list and drops the table, the
    // next two make a condition true for every row, "%" matches anything under LIKE, and "tos\n"
    // equals "tos" once trimmed.
    const std::vector<std::string> ids = {
        "x'); DROP TABLE acceptances; --", "tos' OR '1'='1", "tos\" OR 1=1 --", "%", "tos\n",
    };
    // Looked up while "tos" is the one row stored, so an id that widened the query would bring
    // back 2.9.3 instead of nothing.
    for (const auto& id : ids) EXPECT_EQ(accepted(id), std::nullopt) << id;
    for (const auto& id : ids) record(acceptance(id, "1.0.0"));
    for (const auto& id : ids) EXPECT_EQ(accepted(id), "1.0.0") << id;
    EXPECT_EQ(accepted("tos"), "2.9.3");
    const auto rows = stored();
    // Five ids and the first "tos" make six rows, so the table survived and no id replaced
    // another. Row 0 is "tos", hence the first odd id is in row 1, compared up to its separator to
    // show that it was stored unaltered.
    ASSERT_EQ(rows.size(), ids.size() + 1);
    EXPECT_EQ(rows[1].substr(0, ids[0].size() + 1), ids[0] + "|");
}

// Dropping the table makes any statement on it fail. The reading has to report that too, since
// taking a failure for "nothing accepted" would hide a broken database.
TEST_F(AcceptanceStore, ADatabaseFailureIsAnError) {
    auto st = db_->with_conn([](const database::Connection& c) -> Status {
        TRY(c.execute("DROP TABLE acceptances"));
        return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    auto written = acceptances::record(*db_, acceptance("tos", "2.9.3"));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find("no such table: acceptances"), std::string::npos)
        << written.error().message();
    auto read = acceptances::accepted_version(*db_, "tos");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("no such table: acceptances"), std::string::npos)
        << read.error().message();
}

}  // namespace
