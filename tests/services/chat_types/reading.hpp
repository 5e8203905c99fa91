#pragma once
// The outcome of reading one record from text, as the reader tables compare it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_test::chat_types {

// "ok", or the reader's error message.
template <class T>
std::string outcome(std::string_view text) {
    auto r = tavvel_lib::services::chat_types::read_text<T>(text);
    return r ? std::string("ok") : r.error().message();
}

using Reader = std::string (*)(std::string_view);

// One row of a reader table: which record, the text, and "ok" or a part of the error.
struct ReadCase {
    const char* name;
    Reader read;
    std::string text;
    std::string expected;
};

// "ok" must be exactly that; an error need only contain the expected words.
inline void expect_outcome(const ReadCase& c) {
    const std::string got = c.read(c.text);
    if (c.expected == "ok") {
        EXPECT_EQ(got, "ok") << c.name << ": " << c.text;
    } else {
        EXPECT_NE(got, "ok") << c.name << ": " << c.text;
        EXPECT_THAT(got, testing::HasSubstr(c.expected)) << c.name << ": " << c.text;
    }
}

}  // namespace tavvel_test::chat_types
