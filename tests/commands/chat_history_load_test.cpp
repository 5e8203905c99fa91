// The conversation a chat turn loads from the stored history: only user and assistant
// messages, runs of one role collapsed to their last turn, no leading assistant turn, and the
// attachment metadata read leniently (a malformed column gives no attachments and one
// warning). Also the log line of a re-key.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/chat_history.hpp"
#include "database/database.hpp"
#include "support/database_support.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using providers::ChatAttachment;
using services::chat_history::ChatMessageRecord;

// The fixed start of the warning. The text after it varies with the parse failure and is not
// compared.
constexpr std::string_view kMalformed = "[chat] malformed attachments column, dropping metadata: ";

// One message to put into the table. The attachments are raw text and not JSON, so that a case can
// store a value which does not parse; when unset, the column stays as the save wrote it.
struct Stored {
    std::string type;
    std::string content;
    std::optional<std::string> attachments = {};  // raw column text
};

// One expected turn. Leaving out the attachments means that none are expected, which is also how a
// malformed column must read.
struct Turn {
    std::string role;
    std::string content;
    std::vector<ChatAttachment> attachments = {};
};

// Builds an expected attachment. Values left out stay unset, so a key absent from the stored JSON
// is told apart from a zero or an empty name.
ChatAttachment attachment(std::string id, std::string mime, std::optional<uint32_t> width = {},
                          std::optional<uint32_t> height = {},
                          std::optional<std::string> name = {}) {
    ChatAttachment a;
    a.id = std::move(id);
    a.media_type = std::move(mime);
    a.width = width;
    a.height = height;
    a.name = std::move(name);
    return a;
}

// Calls the library directly in the test's own process, which lets the tests capture log lines and
// look at the loaded turns as typed values.
class ChatHistoryLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        db_ = tavvel_test::db::open_database(dir_.path() / "tavvel.db");
        ASSERT_TRUE(db_);
    }
    // Saves the messages in order under `document_id`, with created_at ascending.
    void store(const std::string& document_id, const std::vector<Stored>& messages) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            ChatMessageRecord r;
            r.id = document_id + "_" + std::to_string(i);
            r.document_id = document_id;
            r.message_type = messages[i].type;
            // Starting at 10 keeps the seconds at two digits, so text order follows the order of
            // saving. Counting from 0 would put "10" before "9" once a conversation grew past ten
            // messages.
            r.created_at = "2024-01-01T00:00:" + std::to_string(10 + i);
            r.content = messages[i].content;
            ASSERT_TRUE(services::chat_history::save_message(*db_, r));
            if (!messages[i].attachments) continue;
            // The column is set by a direct update after the save, because the record holds
            // attachments as a JSON value and could not carry text such as "{oops".
            auto set = db_->with_conn([&](const database::Connection& conn) {
                return conn.execute("UPDATE chat_messages SET attachments = ?1 WHERE id = ?2",
                                    *messages[i].attachments, r.id);
            });
            ASSERT_TRUE(set) << set.error().message();
        }
    }

    tavvel_test::TempDir dir_;
    std::shared_ptr<database::Database> db_;
};

TEST_F(ChatHistoryLoad, GivesTheConversationBeforeANewTurn) {
    struct Case {
        const char* what;
        std::vector<Stored> stored;
        std::vector<Turn> turns;
        int warnings;
    };
    // The spaces around the array are deliberate: they are valid JSON and must not count as
    // malformed. byteSize is not part of the loaded attachment, and a2 shows that width, height
    // and name may be absent.
    const std::string good_array =
        R"(  [{"id":"a1","mime":"image/png","width":10,"height":20,"name":"p.png","byteSize":5},
            {"id":"a2","mime":"image/jpeg"}]  )";
    // Other types are removed before runs are collapsed: in user A, plan_result Q, user B the two
    // user turns become neighbours, so only B remains. A leading assistant turn is dropped after
    // that. One bad element, such as a width of -1, costs the message all its attachments but not
    // its text.
    const std::vector<Case> cases = {
        {"runs collapse to their last turn",
         {{"user", "A"}, {"user", "B"}, {"assistant", "C"}, {"assistant", "D"}, {"user", "E"}},
         {{"user", "B"}, {"assistant", "D"}, {"user", "E"}},
         0},
        {"a lone assistant gives none", {{"assistant", "X"}}, {}, 0},
        {"a leading assistant is dropped", {{"assistant", "X"}, {"user", "Y"}}, {{"user", "Y"}}, 0},
        {"assistant messages only", {{"assistant", "X"}, {"assistant", "Z"}}, {}, 0},
        {"a plan result never takes part",
         {{"user", "A"}, {"plan_result", "Q"}, {"user", "B"}},
         {{"user", "B"}},
         0},
        {"other types neither",
         {{"user", "A"}, {"text_result", "R"}, {"assistant", "C"}, {"plan_result", "Q"}},
         {{"user", "A"}, {"assistant", "C"}},
         0},
        {"attachments are read, their other keys ignored",
         {{"user", "look", good_array}},
         {{"user",
           "look",
           {attachment("a1", "image/png", 10, 20, "p.png"), attachment("a2", "image/jpeg")}}},
         0},
        {"not an array",
         {{"user", "look", R"({"id":"a1","mime":"image/png"})"}},
         {{"user", "look"}},
         1},
        {"an element without mime", {{"user", "look", R"([{"id":"a1"}])"}}, {{"user", "look"}}, 1},
        {"text after the array", {{"user", "look", "[] x"}}, {{"user", "look"}}, 1},
        {"not JSON at all", {{"user", "look", "{oops"}}, {{"user", "look"}}, 1},
        {"a negative width",
         {{"user", "look", R"([{"id":"a1","mime":"image/png","width":-1}])"}},
         {{"user", "look"}},
         1},
    };
    // Another document's conversation never leaks into one's own.
    store("doc_other", {{"user", "elsewhere"}, {"assistant", "elsewhere too"}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case gets a document of its own, so earlier conversations can stay in the shared
        // database.
        const std::string doc = "doc_" + std::to_string(i);
        store(doc, c.stored);
        // Started after the messages are stored, so only what loading logs is captured, and
        // limited to this round of the loop.
        log::Capture capture;
        auto turns = services::chat_history::load_chat_history(*db_, doc);
        ASSERT_TRUE(turns) << turns.error().message();
        // Must stop the test, because the loop below indexes the loaded turns by the expected
        // count.
        ASSERT_EQ(turns->size(), c.turns.size());
        for (std::size_t t = 0; t < c.turns.size(); ++t) {
            EXPECT_EQ((*turns)[t].role, c.turns[t].role) << t;
            EXPECT_EQ((*turns)[t].content, c.turns[t].content) << t;
            EXPECT_EQ((*turns)[t].attachments, c.turns[t].attachments) << t;
        }
        int warnings = 0;
        // rfind with position 0 matches only at the start of the line, so the level is checked
        // along with the text.
        for (const auto& line : capture.lines())
            if (line.rfind("WARN " + std::string(kMalformed), 0) == 0) ++warnings;
        EXPECT_EQ(warnings, c.warnings);
        // The listing still gives the stored JSON value, whatever the history made of it.
        auto listed = services::chat_history::list_messages(*db_, {doc, std::nullopt}, {});
        ASSERT_TRUE(listed);
        // Listing is ordered by created_at, which store() makes ascending, so index s is the same
        // message in both lists.
        for (std::size_t s = 0; s < c.stored.size(); ++s) {
            if (!c.stored[s].attachments) continue;
            // The listing only asks for valid JSON and not for the shape of an attachment list.
            // The single object that the history drops with a warning is listed as it is, while
            // "[] x" does not parse and is listed as no value.
            auto parsed = util::json::parse_strict(*c.stored[s].attachments);
            EXPECT_EQ((*listed)[s].attachments,
                      parsed ? std::optional<Json>(*parsed) : std::optional<Json>());
        }
    }
}

TEST_F(ChatHistoryLoad, ARekeyThatMovesMessagesSaysSo) {
    store("doc_a", {{"user", "one"}, {"assistant", "two"}});
    struct Case {
        const char* from;
        const char* to;
        uint64_t moved;
        const char* line;  // nullptr: nothing logged
    };
    // The first two cases move nothing, so doc_a still has both messages when the third one moves
    // them. A re-key that moves nothing succeeds and stays silent.
    const std::vector<Case> cases = {
        {"doc_a", "doc_a", 0, nullptr},
        {"doc_none", "doc_b", 0, nullptr},
        {"doc_a", "doc_b", 2,
         "INFO [rekey_chat_messages] migrated 2 message(s): doc_a \u2192 doc_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        log::Capture capture;
        auto moved = services::chat_history::rekey_messages(*db_, c.from, c.to);
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(*moved, c.moved);
        // Only lines with the command's tag are kept, so other log output does not affect the
        // result.
        std::vector<std::string> rekey_lines;
        for (const auto& line : capture.lines())
            if (line.find("[rekey_chat_messages]") != std::string::npos)
                rekey_lines.push_back(line);
        if (c.line) {
            // Comparing the whole list also requires that there is exactly one line for the move,
            // not one for each message.
            EXPECT_EQ(rekey_lines, std::vector<std::string>{c.line});
        } else {
            EXPECT_TRUE(rekey_lines.empty());
        }
    }
}

}  // namespace
