// The row of a model installed for embedding: a new name gets one llamacpp row that is not the
// default; a name with a row keeps that row (its id, which stored vectors name, its provider
// and default flag) with the new dimensions and marked available; a name shaped like SQL stays
// a value.

#include "services/index/embedding_models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "index_fixture.hpp"

namespace tavvel_test::index {
namespace {

namespace em = tavvel_lib::services::embedding_models;
using tavvel_lib::database::Connection;

// "provider|dimensions|is_default|is_available" of the row named `name`, "" without one.
std::string row_of(IndexFixture& f, const std::string& name) {
    auto r = f.db().with_conn([&](const Connection& c) {
        return c.query_optional<std::string>(
            "SELECT provider || '|' || dimensions || '|' || IFNULL(is_default, 'NULL') || '|' || "
            "IFNULL(is_available, 'NULL') FROM embedding_models WHERE name = ?1",
            name);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? **r : "";
}

int64_t id_of(IndexFixture& f, const std::string& name) {
    auto r = f.db().with_conn([&](const Connection& c) {
        return c.query_optional<int64_t>("SELECT id FROM embedding_models WHERE name = ?1", name);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? **r : -1;
}

TEST(EmbeddingModelRegistration, ANewNameIsAddedAndAKnownOneUpdatedInPlace) {
    const struct {
        const char* name;
        const char* before;  // statements run on the migrated rows first
        std::string model;
        int64_t dimensions;
        std::string row;
        bool new_row;
        int64_t defaults;  // rows marked default afterwards
    } cases[] = {
        {"a new name", "", "acme/embed-small", 384, "llamacpp|384|0|1", true, 1},
        {"the seeded default", "", "bge-m3", 1024, "llamacpp|1024|1|1", false, 1},
        {"a known row marked unavailable with other figures",
         "UPDATE embedding_models SET provider = 'other', dimensions = 7, is_default = 0, "
         "is_available = 0 WHERE name = 'nomic-embed-text-v1.5'",
         "nomic-embed-text-v1.5", 768, "other|768|0|1", false, 1},
        {"a known row with flags left NULL",
         "UPDATE embedding_models SET is_default = NULL, is_available = NULL "
         "WHERE name = 'bge-m3'",
         "bge-m3", 512, "llamacpp|512|NULL|1", false, 0},
        {"a name shaped like SQL", "", "x', 'y', 1, 1, 1); DROP TABLE embedding_models; --", 64,
         "llamacpp|64|0|1", true, 1},
    };
    for (const auto& c : cases) {
        IndexFixture f;
        if (*c.before) f.exec(c.before);
        const int64_t rows_before = f.count("SELECT COUNT(*) FROM embedding_models");
        const int64_t id_before = id_of(f, c.model);
        auto st = em::register_installed(f.db(), c.model, c.dimensions);
        ASSERT_TRUE(st) << c.name << ": " << st.error().message();
        EXPECT_EQ(row_of(f, c.model), c.row) << c.name;
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM embedding_models"),
                  rows_before + (c.new_row ? 1 : 0))
            << c.name;
        if (!c.new_row) EXPECT_EQ(id_of(f, c.model), id_before) << c.name;
        // A registration never makes or takes a default.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM embedding_models WHERE is_default = 1"), c.defaults)
            << c.name;

        // Registering again changes nothing more.
        ASSERT_TRUE(em::register_installed(f.db(), c.model, c.dimensions)) << c.name;
        EXPECT_EQ(row_of(f, c.model), c.row) << c.name;
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM embedding_models"),
                  rows_before + (c.new_row ? 1 : 0))
            << c.name;
    }
}

TEST(EmbeddingModelRegistration, AFailureIsAnErrorAndAddsNothing) {
    IndexFixture f;
    f.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON embedding_models "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    auto st = em::register_installed(f.db(), "acme/embed-small", 384);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("refused by the test"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(row_of(f, "acme/embed-small"), "");
}

}  // namespace
}  // namespace tavvel_test::index
