// The body of a call posted on the private scheme: read whole up to the bound, refused past it
// without reading on, however much more the page sends. No display is needed.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shell/gtk/body_reader.hpp"
#include "shell/invocation.hpp"

namespace {

using tavvel_lib::shell::gtk::read_bounded_body;

constexpr std::size_t kChunk = 4096;

// A stream of `chunks` blocks of `kChunk` bytes followed by `tail` bytes, all sharing one
// buffer, so a huge body costs no memory here.
GInputStream* stream_of(std::size_t chunks, std::size_t tail) {
    static const std::string block(kChunk, 'x');
    GInputStream* in = g_memory_input_stream_new();
    GBytes* bytes = g_bytes_new_static(block.data(), block.size());
    for (std::size_t i = 0; i < chunks; ++i)
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(in), bytes);
    g_bytes_unref(bytes);
    if (tail > 0) {
        GBytes* rest = g_bytes_new_static(block.data(), tail);
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(in), rest);
        g_bytes_unref(rest);
    }
    return in;
}

TEST(BodyReader, ReadsUpToTheBoundAndRefusesOneByteMore) {
    const std::size_t limit = 10 * kChunk;
    struct Case {
        const char* label;
        std::size_t chunks;
        std::size_t tail;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"empty", 0, 0, true},
        {"small", 0, 17, true},
        {"one short of the bound", 9, kChunk - 1, true},
        {"exactly the bound", 10, 0, true},
        {"one byte past", 10, 1, false},
        {"far past", 1000, 0, false},
    };
    for (const Case& c : cases) {
        GInputStream* in = stream_of(c.chunks, c.tail);
        auto body = read_bounded_body(in, limit, "write_filled_output");
        const auto consumed = static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(in)));
        g_object_unref(in);
        ASSERT_EQ(body.has_value(), c.taken) << c.label;
        if (c.taken) {
            EXPECT_EQ(body->size(), c.chunks * kChunk + c.tail) << c.label;
        } else {
            EXPECT_EQ(body.error().message(),
                      "The data sent to write_filled_output is larger than 40960 bytes, more "
                      "than any command takes.")
                << c.label;
            // Reading stopped at the first byte past the bound.
            EXPECT_EQ(consumed, limit + 1) << c.label;
        }
    }
}

// The window's bound lets a body just past the largest payload reach its command, whose own
// check names the size; far past it, reading stops.
TEST(BodyReader, TheWindowsBoundLiesJustPastTheLargestPayload) {
    GInputStream* in = stream_of((tavvel_lib::shell::kMaxBytesPayload / kChunk) + 1, 0);
    EXPECT_TRUE(read_bounded_body(in, tavvel_lib::shell::kMaxBodyBytes, "save_binary_file"));
    g_object_unref(in);
    in = stream_of((tavvel_lib::shell::kMaxBodyBytes / kChunk) + 1, 0);
    auto body = read_bounded_body(in, tavvel_lib::shell::kMaxBodyBytes, "save_binary_file");
    g_object_unref(in);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(),
              "The data sent to save_binary_file is larger than 65 MiB, more than any command "
              "takes.");
}

}  // namespace
