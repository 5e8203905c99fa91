// The words the client's failures and their readers are told in: one sentence with its cause,
// a status with what its body said (nothing dangling when it said nothing), and a secret
// hidden from a text unless it is too short to be one.

#include <gtest/gtest.h>

#include <string>

#include "net/http_client.hpp"

namespace {

using namespace tavvel_lib::net;

TEST(NetMessages, AFailureAndItsCauseAreOneSentence) {
    const struct {
        const char* head;
        const char* cause;
        const char* sentence;
    } cases[] = {
        {"POST http://127.0.0.1:9/v1/chat/completions failed", "Couldn't connect to server",
         "POST http://127.0.0.1:9/v1/chat/completions failed: Couldn't connect to server."},
        {"GET https://a.test/ failed", "the response body is larger than 10 bytes.",
         "GET https://a.test/ failed: the response body is larger than 10 bytes."},
        {"The reply could not be read", "JSON parse error at line 1, column 1: x. ",
         "The reply could not be read: JSON parse error at line 1, column 1: x."},
        {"GET https://a.test/ failed", "", "GET https://a.test/ failed."},
        {"GET https://a.test/ failed", "...", "GET https://a.test/ failed."},
    };
    for (const auto& c : cases) EXPECT_EQ(with_cause(c.head, c.cause), c.sentence) << c.cause;
}

TEST(NetMessages, AStatusCarriesWhatItsBodySaidAndNothingWhenItSaidNothing) {
    const struct {
        long status;
        const char* body;
        const char* text;
    } cases[] = {
        {500, "boom", "500 Internal Server Error: boom"},
        {503, "", "503 Service Unavailable"},
        {502, " \r\n\t", "502 Bad Gateway"},
        {400, "\n  bad grammar \n", "400 Bad Request: bad grammar"},
        {599, "odd", "599: odd"},
        {599, "", "599"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_with_body(c.status, c.body), c.text) << c.body;
}

TEST(NetMessages, ASecretIsHiddenUnlessTooShortToBeOne) {
    const struct {
        const char* text;
        const char* secret;
        const char* shown;
    } cases[] = {
        {"bad Bearer tok-6f1c2a9e here", "tok-6f1c2a9e", "bad Bearer <hidden> here"},
        {"k3y-0f-th1s k3y-0f-th1sk3y-0f-th1s", "k3y-0f-th1s", "<hidden> <hidden><hidden>"},
        // One or two letters, or anything below eight bytes, is no secret worth the damage.
        {"a cat sat at a mat", "a", "a cat sat at a mat"},
        {"token ab in a tab", "ab", "token ab in a tab"},
        {"seven77 seven77", "seven77", "seven77 seven77"},
        {"eight888 eight888", "eight888", "<hidden> <hidden>"},
        // A secret that the mark itself holds is not found again inside the mark.
        {"x <hidden> y", "<hidden>", "x <hidden> y"},
        {"hiddenhidden", "hiddenhi", "<hidden>dden"},
        {"nothing here", "", "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_secret(c.text, c.secret), c.shown) << c.secret;
}

}  // namespace
