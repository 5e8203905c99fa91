// The render context: what the reader accepts and refuses (with the key named), the defaults
// it fills, and the data a template sees.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tavvels/render_context.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels::types;

// The moment has an offset of two hours while now_time is already in UTC, so a test can tell a
// converted value from one passed through. The optional keys are left out on purpose.
const char* kMeta =
    R"("meta": {"now": "2025-03-05T10:00:00+02:00", "now_date": "2025-03-05", "now_time": "08:00:00"})";

// Takes text and not parsed JSON: a repeated key can be noticed while reading, but is gone once an
// object with one value per key has been built.
Result<ExecutionContext> read(const std::string& text) {
    return execution_context_from_json_text(text);
}

// With no meta sent, the reader makes one from the clock and the application's defaults. Keys it
// does not know, such as "unknown" here, are passed over without an error.
TEST(RenderContext, ContentOnlyFillsTheDefaults) {
    // The two clock readings enclose the call, so the filled-in time can be checked without
    // knowing it exactly.
    const auto before = std::chrono::system_clock::now();
    auto c = read(R"({"content": "hello", "unknown": [1]})");
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->content, "hello");
    EXPECT_TRUE(c->variables.empty());
    EXPECT_FALSE(c->document);
    EXPECT_FALSE(c->chat);
    EXPECT_FALSE(c->playbook_path);
    EXPECT_EQ(c->meta.language, "en");
    EXPECT_EQ(c->meta.app_version, "1.6.1");
    EXPECT_EQ(c->meta.provider, "");
    EXPECT_EQ(c->meta.model, "");
    EXPECT_GE(c->meta.now, before);
    EXPECT_LE(c->meta.now, after);
    EXPECT_TRUE(std::regex_match(c->meta.now_date, std::regex(R"(\d{4}-\d{2}-\d{2})")));
    EXPECT_TRUE(std::regex_match(c->meta.now_time, std::regex(R"(\d{2}:\d{2}:\d{2})")));
    // The first ten characters of the RFC 3339 text are its date. They must equal now_date, which
    // shows that the date was taken from the same moment and in UTC, not in local time.
    EXPECT_EQ(util::format_rfc3339(c->meta.now).substr(0, 10), c->meta.now_date);

    auto data = execution_context_to_template_data(*c);
    ASSERT_TRUE(data);
    // Collects the top-level keys in the order the data holds them, so one comparison checks both
    // which keys exist and how they are ordered. An absent document or chat gives no key at all,
    // not a null.
    std::string keys;
    for (auto it = data->begin(); it != data->end(); ++it) keys += it.key() + " ";
    EXPECT_EQ(keys, "content meta variables ");
    // With no variables sent, the template still gets an empty object and not a null.
    EXPECT_EQ((*data)["variables"], Json::object());
}

// Defaults such as "en" belong to a meta that is missing as a whole. Once a meta is sent, its
// absent optional strings become empty, as language and app_version do here.
TEST(RenderContext, MetaIsTakenAsSentAndNowIsWrittenInUtc) {
    auto c = read(std::string("{") + kMeta + "}");
    ASSERT_TRUE(c) << c.error().message();
    auto data = execution_context_to_template_data(*c);
    ASSERT_TRUE(data);
    // 10:00 at +02:00 is written as 08:00:00Z. now_date and now_time are copied as sent and not
    // worked out from now.
    EXPECT_EQ(
        (*data)["meta"].dump(),
        R"({"app_version":"","language":"","model":"","now":"2025-03-05T08:00:00Z","now_date":"2025-03-05","now_time":"08:00:00","provider":""})");
}

// The fraction is written with none, three, six or nine digits, whichever is the fewest that loses
// nothing. So .5000 becomes .500, and .123456 keeps its six digits.
TEST(RenderContext, NowKeepsTheFewestFractionDigitsThatHoldIt) {
    struct Row {
        const char* in;
        const char* out;
    };
    // In the fourth row an offset of -01:30 moves 08:00 to 09:30 in UTC, and the single nanosecond
    // has to survive both the parsing and the shift.
    const Row rows[] = {
        {"2025-03-05T08:00:00Z", "2025-03-05T08:00:00Z"},
        {"2025-03-05T08:00:00.250Z", "2025-03-05T08:00:00.250Z"},
        {"2025-03-05T08:00:00.123456Z", "2025-03-05T08:00:00.123456Z"},
        {"2025-03-05T08:00:00.000000001-01:30", "2025-03-05T09:30:00.000000001Z"},
        {"2025-03-05T08:00:00.5000Z", "2025-03-05T08:00:00.500Z"},
    };
    for (const auto& r : rows) {
        // now_date and now_time are required once a meta is present, yet an empty string satisfies
        // the reader, so these rows fill them with nothing.
        auto c = read(std::string(R"({"meta": {"now": ")") + r.in +
                      R"(", "now_date": "", "now_time": ""}})");
        ASSERT_TRUE(c) << r.in << ": " << c.error().message();
        EXPECT_EQ(format_context_instant(c->meta.now), r.out) << r.in;
    }
}

// A fault deep in the input is reported with its path, down to the position in an array, as in
// chat.messages[0]. The caller can then find the wrong value without a search.
TEST(RenderContext, WrongKindsAndMissingKeysFailNamingTheKey) {
    struct Row {
        std::string text;
        const char* message;  // a part of the message
    };
    // Null is refused wherever the field is not optional, so meta, content, variables and
    // chat.history fail on it. Counts must be whole and not negative, and a list of tags has to
    // hold strings. Rows that give just a key leave the rest of the wording open.
    const Row rows[] = {
        {R"({"meta": {}})", "meta: missing field `now`"},
        {R"({"meta": null})", "invalid type: null, expected a map"},
        {R"({"meta": {"now": "yesterday", "now_date": "", "now_time": ""}})", "meta.now"},
        {R"({"meta": {"now": "2025-03-05T08:00:00Z", "now_time": ""}})",
         "missing field `now_date`"},
        {R"({"meta": {"now": "2025-03-05T08:00:00Z", "now_date": "", "now_time": "", "model": null}})",
         "meta.model: invalid type: null"},
        {R"({"document": {"id": "doc_1"}})", "document: missing field `title`"},
        {R"({"document": {"title": "t"}})", "document: missing field `id`"},
        {R"({"document": {"id": "d", "title": "t", "word_count": -1}})", "document.word_count"},
        {R"({"document": {"id": "d", "title": "t", "word_count": 1.5}})", "document.word_count"},
        {R"({"document": {"id": "d", "title": "t", "tags": "a"}})", "document.tags"},
        {R"({"document": {"id": "d", "title": "t", "tags": [1]}})", "document.tags"},
        {R"({"document": {"id": "d", "title": "t", "language": 5}})", "document.language"},
        {R"({"document": []})", "document: invalid type: sequence, expected a map"},
        {R"({"chat": {"messages": [{"content": "x"}]}})", "chat.messages[0]: missing field `role`"},
        {R"({"chat": {"messages": {}}})", "chat.messages"},
        {R"({"chat": {"message_count": -2}})", "chat.message_count"},
        {R"({"chat": {"history": null}})", "chat.history: invalid type: null"},
        {R"({"content": null})", "content: invalid type: null, expected a string"},
        {R"({"content": 5})", "content: invalid type"},
        {R"({"variables": null})", "variables: invalid type: null, expected a map"},
        {R"({"variables": [1]})", "variables: invalid type"},
        {R"({"playbook_path": 3})", "playbook_path"},
        {R"([])", "invalid type: sequence, expected a map"},
        {R"({"content": "a", "content": "b"})", "duplicate field `content`"},
    };
    for (const auto& r : rows) {
        auto c = read(r.text);
        // Fatal, because the next check reads the error, which a context accepted by mistake would
        // not have.
        ASSERT_FALSE(c) << r.text;
        EXPECT_NE(c.error().message().find(r.message), std::string::npos)
            << r.text << ": " << c.error().message();
    }
}

// For document, chat and playbook_path a null means the same as leaving the key out, unlike the
// null meta refused above.
TEST(RenderContext, NullsThatMeanNone) {
    auto c = read(R"({"document": null, "chat": null, "playbook_path": null})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->document);
    EXPECT_FALSE(c->chat);
    EXPECT_FALSE(c->playbook_path);

    auto d = read(R"({"document": {"id": "doc_1", "title": "T", "language": null}})");
    ASSERT_TRUE(d) << d.error().message();
    auto data = execution_context_to_template_data(*d);
    ASSERT_TRUE(data);
    // A null language is dropped from the data instead of being written as null, while the missing
    // tags and word count appear as an empty list and 0.
    EXPECT_EQ((*data)["document"].dump(), R"({"id":"doc_1","tags":[],"title":"T","word_count":0})");
}

TEST(RenderContext, ChatAndDocumentAreWrittenWithTheirKeysInByteOrder) {
    auto c = read(R"({"chat": {}, "document": {"id": "d", "title": "T", "word_count": 7,
                    "tags": ["b", "a"], "language": "pl"}})");
    ASSERT_TRUE(c) << c.error().message();
    // An empty chat object still counts as a chat: it is present, with each of its fields at its
    // default.
    EXPECT_EQ(c->chat->history, "");
    EXPECT_TRUE(c->chat->messages.empty());
    EXPECT_EQ(c->chat->message_count, 0u);
    // Changes the context after reading, to show that the data is built from the fields as they
    // are at the time of the call.
    c->chat->messages.push_back({"user", "hi"});
    c->chat->message_count = 9;  // nothing ties it to the messages
    auto data = execution_context_to_template_data(*c);
    ASSERT_TRUE(data);
    // last_message stays empty although a message was added, and message_count stays at 9: neither
    // is worked out from the list. Whoever fills a chat has to set them.
    EXPECT_EQ(
        (*data)["chat"].dump(),
        R"({"history":"","last_message":"","message_count":9,"messages":[{"content":"hi","role":"user"}]})");
    // Sorting applies to the keys of objects. The tags keep the order in which they were sent, b
    // before a.
    EXPECT_EQ((*data)["document"].dump(),
              R"({"id":"d","language":"pl","tags":["b","a"],"title":"T","word_count":7})");
    std::string keys;
    for (auto it = data->begin(); it != data->end(); ++it) keys += it.key() + " ";
    EXPECT_EQ(keys, "chat content document meta variables ");
}

// Keys are sorted at every depth, also in objects inside arrays, so e comes before f within c.
// Values keep their kind: 3 stays a whole number, 2.5 a fraction and false a boolean, none of them
// turned into text.
TEST(RenderContext, VariableValuesKeepTheirKindsAndSortTheirKeys) {
    auto c = read(R"({"variables": {"z": 2.5, "n": 3, "b": false,
                    "o": {"y": 1, "x": {"d": 1, "c": [{"f": 1, "e": 2}]}}}})");
    ASSERT_TRUE(c) << c.error().message();
    auto data = execution_context_to_template_data(*c);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["variables"].dump(),
              R"({"b":false,"n":3,"o":{"x":{"c":[{"e":2,"f":1}],"d":1},"y":1},"z":2.5})");
}

// The path is part of the context, so it must survive clone() and count in the comparison, but
// templates must not be able to print it.
TEST(RenderContext, PlaybookPathSurvivesACopyButNotTheTemplateData) {
    auto c = read(R"({"content": "x", "playbook_path": "/p/playbook.md"})");
    ASSERT_TRUE(c);
    const ExecutionContext copy = c->clone();
    EXPECT_EQ(copy.playbook_path, "/p/playbook.md");
    EXPECT_EQ(copy, *c);
    auto data = execution_context_to_template_data(copy);
    ASSERT_TRUE(data);
    // Searching the whole dump finds the key and the value alike, since both contain "playbook",
    // at whatever depth they might appear.
    EXPECT_EQ(data->dump().find("playbook"), std::string::npos);
}

// A value computed once and shared would give later renders a stale time.
TEST(RenderContext, DefaultMetaReadsTheClockOnEveryCall) {
    const MetaContext a = MetaContext::make_default();
    const MetaContext b = MetaContext::make_default();
    // Less or equal, because two calls close together may get the same clock reading.
    EXPECT_LE(a.now, b.now);
    EXPECT_EQ(a.language, "en");
    EXPECT_EQ(a.app_version, "1.6.1");
    // Characters 11 to 18 of the RFC 3339 text are hours, minutes and seconds, so now_time has to
    // come from the same moment as now, in UTC.
    EXPECT_EQ(util::format_rfc3339(a.now).substr(11, 8), a.now_time);
}

}  // namespace
