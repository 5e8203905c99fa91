// Reading the calls that the page's bridge posts: the envelope decides whether the call is
// the bridge's at all; arguments the reader refuses still leave a call to answer.

#include <gtest/gtest.h>

#include "shell/page_message.hpp"

using namespace tavvel_lib;
using namespace tavvel_lib::shell;

namespace {

// Must stay equal to the key written into the envelopes below, or every call would be refused for
// the wrong reason.
constexpr std::string_view kKey = "k3y";

// Builds a valid envelope, with the given text as its last members. The line feed and the
// arguments are left out on purpose: each caller adds them, and an envelope alone is one of the
// refused messages.
std::string envelope(std::string_view rest = R"("headers":{})") {
    return R"({"key":"k3y","id":7,"cmd":"get_setting",)" + std::string(rest) + "}";
}

// Arrays inside one another: a depth of 2 gives [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageCall, RefusesMessagesThatAreNotTheBridges) {
    // Each message breaks one rule of the envelope, and none may yield a call, not even one with
    // failed arguments. The repeated key matters most: its last value is right, so a reader that
    // keeps the last of two equal members would accept it.
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"no line feed", envelope()},
        {"arguments inside the envelope, no line feed",
         R"({"key":"k3y","id":7,"cmd":"get_setting","args":{}})"},
        {"wrong key", R"({"key":"guess","id":7,"cmd":"x"})"
                      "\n{}"},
        {"no key", R"({"id":7,"cmd":"x"})"
                   "\n{}"},
        {"key is not text", R"({"key":1,"id":7,"cmd":"x"})"
                            "\n{}"},
        {"id is not an integer", R"({"key":"k3y","id":"7","cmd":"x"})"
                                 "\n{}"},
        {"id is a float", R"({"key":"k3y","id":7.5,"cmd":"x"})"
                          "\n{}"},
        {"no command", R"({"key":"k3y","id":7})"
                       "\n{}"},
        {"command is not text", R"({"key":"k3y","id":7,"cmd":["x"]})"
                                "\n{}"},
        {"envelope is an array", R"(["k3y",7,"x"])"
                                 "\n{}"},
        {"envelope is not JSON", "{key: 'k3y'}\n{}"},
        {"key given twice", R"({"key":"guess","key":"k3y","id":7,"cmd":"x"})"
                            "\n{}"},
        {"envelope nested too deeply", envelope(R"("headers":)" + nested(60000)) + "\n{}"},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_page_call(c.message, kKey)) << c.name;
}

TEST(PageCall, ReadsTheCallAndBoundsItsArguments) {
    // The extra value sits inside the arguments object, which is a level of its own: nested(127)
    // therefore makes 128 levels, the deepest that is read.
    auto with_extra = [](const std::string& extra) {
        return envelope() + "\n" + R"({"key":"theme","extra":)" + extra + "}";
    };
    // The column in the limit errors can be worked out: 23 characters come before the first
    // bracket, so the 128th bracket, which opens level 129, is at column 23 + 128 = 151. The count
    // starts after the line feed. Reading stops there, so 60,000 levels give the same message as
    // 129. Brackets inside a string open no level.
    const struct {
        const char* name;
        std::string message;
        const char* error;  // nullptr: the arguments are read
    } cases[] = {
        {"plain arguments", envelope() + "\n{\"key\":\"theme\"}", nullptr},
        {"128 levels", with_extra(nested(127)), nullptr},
        {"129 levels", with_extra(nested(128)), "recursion limit exceeded at line 1 column 151"},
        {"60,000 levels", with_extra(nested(60000)),
         "recursion limit exceeded at line 1 column 151"},
        {"brackets inside a string", with_extra("\"" + std::string(60000, '[') + "\""), nullptr},
        {"arguments that are not JSON", envelope() + "\nundefined",
         "JSON parse error at line 1, column 1: syntax error while parsing value - invalid "
         "literal; last read: 'u'"},
        {"no arguments after the line feed", envelope() + "\n",
         "JSON parse error at line 1, column 1: syntax error while parsing value - unexpected "
         "end of input; expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        auto call = read_page_call(c.message, kKey);
        ASSERT_TRUE(call) << c.name;
        // Checked for the failing cases as well: the id and command must survive bad arguments so
        // that the caller can be told what went wrong.
        EXPECT_EQ(call->id, 7) << c.name;
        EXPECT_EQ(call->cmd, "get_setting") << c.name;
        if (c.error) {
            ASSERT_FALSE(call->args) << c.name;
            EXPECT_EQ(call->args.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(call->args) << c.name << ": " << call->args.error().message();
            EXPECT_EQ((*call->args)["key"], "theme") << c.name;
        }
    }
}

TEST(PageCall, KeepsOnlyTextHeaders) {
    // Headers that are a number or a list are dropped one by one; they do not cause the message to
    // be refused.
    auto call = read_page_call(
        envelope(R"("headers":{"x-part":"1","x-count":2,"x-list":["a"],"x-name":"n"})") + "\n{}",
        kKey);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->headers, (Headers{{"x-name", "n"}, {"x-part", "1"}}));
    ASSERT_TRUE(call->args);
    EXPECT_EQ(*call->args, Json::object());
    // Headers may be missing and the id may be negative. Arguments of null are a value that was
    // read, unlike the empty text after the line feed above, which is an error.
    auto bare = read_page_call(R"({"key":"k3y","id":-3,"cmd":"x"})"
                               "\nnull",
                               kKey);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->id, -3);
    EXPECT_TRUE(bare->headers.empty());
    ASSERT_TRUE(bare->args);
    EXPECT_TRUE(bare->args->is_null());
}

}  // namespace
