// The chat reply and its mutations: every omission rule, read back by Python.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/chat_types/python_shape.hpp"
#include "services/chat_types/record_reader.hpp"
#include "services/chat_types/response.hpp"

namespace {

using namespace tavvel_lib::services::chat::types;
using tavvel_lib::Json;
using tavvel_lib::services::chat_types::write_text;
using tavvel_lib::services::prompt_pipeline::ContentTruncation;
using tavvel_test::chat_types::python_shapes;

// The smallest reply used here: only content and model are set, and everything else keeps its
// default. Its shape still has tool_calls and mutations as empty lists, while the optional keys, a
// retry count of zero and a cancelled of false are left out.
ChatWithToolsResponse minimal() {
    ChatWithToolsResponse r;
    r.content = "Done.";
    r.model = "m";
    return r;
}

TEST(ResponseRecordsWritten, OmissionRulesAndKeyOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::string shape;
    };
    // One is the lowest retry count that is written, next to the omitted zero of the minimal
    // reply; the row after it takes the upper end, 4294967295.
    auto retried = minimal();
    retried.empty_retries = 1;
    auto most = minimal();
    most.empty_retries = UINT32_MAX;
    auto full = minimal();
    full.thinking = "hmm";
    // The input keys stand as b before a, so a writer that sorted them would fail the shape. The
    // second call has a null input, which is written as null and not left out; is_error is written
    // for false as well, unlike the reply's own cancelled flag.
    full.tool_calls = {ToolCallResult{"edit_document", Json::parse(R"({"b":1,"a":[true]})"),
                                      "AGENT_STOP:EDIT_REVIEW:{}", false},
                       ToolCallResult{"assess", Json(), "Invalid input: x", true}};
    full.mutations = {TextMutation{TextMutation::Replace{"a", "b"}},
                      TextMutation{TextMutation::Append{"z"}}};
    full.status = "waiting_for_user";
    full.pending_data = "EDIT_REVIEW:{}";
    full.empty_retries = 2;
    full.cancelled = true;
    full.content_truncation = ContentTruncation{10, UINT64_MAX};
    // An empty rules_before stays in the text as [], so a reader can tell that there were no rules
    // before.
    full.memory_changes = MemoryChanges{{"Be brief"}, {}};
    auto cancelled = minimal();
    cancelled.cancelled = true;
    cancelled.status = "cancelled";
    // The mutation rows differ mainly in the key that places the edit: find, after or before, with
    // none for append. Their tags show only as s here, so the test below checks the words.
    const Case cases[] = {
        {"a turn without tools or edits", write_text(minimal()),
         "{content:s,tool_calls:[],model:s,mutations:[]}"},
        {"one empty retry", write_text(retried),
         "{content:s,tool_calls:[],model:s,mutations:[],empty_retries:1}"},
        {"the most empty retries", write_text(most),
         "{content:s,tool_calls:[],model:s,mutations:[],empty_retries:4294967295}"},
        {"a cancelled turn", write_text(cancelled),
         "{content:s,tool_calls:[],model:s,mutations:[],status:s,cancelled:true}"},
        {"every field", write_text(full),
         "{content:s,thinking:s,tool_calls:[{tool_name:s,input:{b:1,a:[true]},output:s,"
         "is_error:false},{tool_name:s,input:null,output:s,is_error:true}],model:s,"
         "mutations:[{type:s,find:s,content:s},{type:s,content:s}],status:s,pending_data:s,"
         "empty_retries:2,cancelled:true,content_truncation:{injected_words:10,"
         "total_words:18446744073709551615},memory_changes:{added_rules:[s],rules_before:[]}}"},
        {"replace mutation", write_text(TextMutation{TextMutation::Replace{"a", "b"}}),
         "{type:s,find:s,content:s}"},
        {"insert mutation", write_text(TextMutation{TextMutation::Insert{"", "b"}}),
         "{type:s,after:s,content:s}"},
        {"insert_before mutation", write_text(TextMutation{TextMutation::InsertBefore{"a", "b"}}),
         "{type:s,before:s,content:s}"},
        {"delete mutation", write_text(TextMutation{TextMutation::Delete{"a"}}), "{type:s,find:s}"},
        {"append mutation", write_text(TextMutation{TextMutation::Append{"a"}}),
         "{type:s,content:s}"},
        {"memory changes", write_text(MemoryChanges{{}, {"x", "y"}}),
         "{added_rules:[],rules_before:[s,s]}"},
        {"content truncation", write_text(ContentTruncation{0, 0}),
         "{injected_words:0,total_words:0}"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    const auto shapes = python_shapes(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(shapes[i], "compact " + cases[i].shape) << cases[i].name << ": " << texts[i];
    }
}

// Checks the tag of each mutation and the escaping of its text, both of which a shape hides.
TEST(ResponseRecordsWritten, TagsAndTextsAsGiven) {
    struct Case {
        TextMutation mutation;
        std::string text;
    };
    // An empty after is still written as an empty string. The newline in the delete row must come
    // out as a backslash and an n, which is what the raw literal holds, while the non-ASCII
    // characters stay as plain UTF-8 and are not escaped.
    const Case cases[] = {
        {{TextMutation::Replace{"old", "new"}},
         R"({"type":"replace","find":"old","content":"new"})"},
        {{TextMutation::Insert{"", "top"}}, R"({"type":"insert","after":"","content":"top"})"},
        {{TextMutation::InsertBefore{"b", "a"}},
         R"({"type":"insert_before","before":"b","content":"a"})"},
        {{TextMutation::Delete{"x\ny"}}, R"({"type":"delete","find":"x\ny"})"},
        {{TextMutation::Append{"\u00e9\u2039"}},
         "{\"type\":\"append\",\"content\":\"\u00e9\u2039\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_text(c.mutation), c.text);
    // A text that is not UTF-8 is still written, with its bad byte replaced.
    const auto bad = write_text(TextMutation{TextMutation::Append{std::string("a\xff")}});
    // The replacement character U+FFFD takes three bytes in UTF-8, so the single byte 0xff becomes
    // ef bf bd, and the letter before it is kept.
    EXPECT_EQ(bad, "{\"type\":\"append\",\"content\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
