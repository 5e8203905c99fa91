/*
 * Checks the SHA-256, hex and Base64 helpers against fixed vectors and by round trip. One table of
 * messages and digests drives both the one-call functions and the incremental Sha256 object, which
 * holds the two paths to the same answers. The Base64 tests go from known encodings to arbitrary
 * bytes and then to texts that the decoder must refuse with a telling word in the message.
 */
#include "util/hash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavvel_lib::util {
namespace {

struct DigestCase {
    std::string input;
    const char* hex;
};

// ObjectIsReadyForTheNextMessageAfterFinish picks entries 0 and 1 by index, so new vectors belong
// at the end.
const DigestCase kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectors) {
    for (const auto& c : kSha256Vectors) {
        // The label is cut to 20 characters so that a failure on the million-byte input does not
        // flood the log.
        EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
        EXPECT_EQ(sha256_prefixed(c.input), std::string("sha256:") + c.hex);
    }
}

TEST(Sha256, PiecesGiveTheSameDigestAsOneUpdate) {
    for (const auto& c : kSha256Vectors) {
        // The sizes sit around SHA-256's 64-byte block: 1 and 7 leave part-filled blocks between
        // updates, 64 ends on block edges, 65 crosses one, and 4096 brings many blocks at once.
        for (std::size_t piece : {1u, 7u, 64u, 65u, 4096u}) {
            Sha256 h;
            for (std::size_t pos = 0; pos < c.input.size(); pos += piece) {
                h.update(std::string_view(c.input).substr(pos, piece));
            }
            EXPECT_EQ(h.finish_hex(), c.hex) << "piece " << piece;
        }
    }
}

TEST(Sha256, ObjectIsReadyForTheNextMessageAfterFinish) {
    Sha256 h;
    h.update("abc");
    auto first = h.finish();
    EXPECT_EQ(to_hex(first.data(), first.size()), kSha256Vectors[1].hex);
    // Anything left over from "abc", or any change made by a zero-length update, would alter the
    // second digest.
    h.update(static_cast<const void*>(""), 0);
    EXPECT_EQ(h.finish_hex(), kSha256Vectors[0].hex);
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes, 4), "000fa5ff");
    EXPECT_EQ(to_hex(bytes, 0), "");
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto back = base64_decode(encoded);
        ASSERT_TRUE(back) << encoded << ": " << back.error().message();
        EXPECT_EQ(*back, plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 modulo 3, which covers
    // each padding form.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        std::string part = all.substr(all.size() - len);
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, part);
    }
    // The bits 11111011 11111111 split into 62, 63 and 60, so this reaches both + and /, the
    // symbols that differ in the URL-safe alphabet.
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zg", "length"},  // padding missing
        {"Zg=", "length"},        {"Zm9vY", "length"},
        {"Z===", "padding"},                             // a lone symbol cannot carry a byte
        {"====", "padding"},      {"Zm=v", "padding"},   // padding in the middle of a group
        {"Zg==Zm9v", "padding"},                         // padding before the end
        {"Zm9v====", "padding"},  {"Zm9-", "alphabet"},  // URL-safe alphabet is not this one
        {"Zm9_", "alphabet"},     {"Zm 9", "alphabet"},
        {"Zm9v\nYmFy", "length"}, {"Zm9v\n", "length"},
        {"Zh==", "stray bits"},  // "Zg==" is the one encoding of "f"
        {"Zm9=", "stray bits"},
    };
    // The word shows which check refused the text: "Zm9v\nYmFy" has 9 characters and fails on
    // length before its newline is looked up in the alphabet.
    for (const auto& [text, why] : cases) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message().find(why), std::string::npos)
            << text << ": " << r.error().message();
    }
}

}  // namespace
}  // namespace tavvel_lib::util
