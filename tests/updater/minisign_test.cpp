// minisign signatures made by the minisign program with keys made now: both signature kinds
// verify; a changed byte, another key, or a changed trusted comment does not.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/minisign.hpp"
#include "util/hash.hpp"

using namespace tavvel_lib::updater;
using tavvel_lib::util::base64_decode;
using tavvel_lib::util::base64_encode;

namespace {

// Checks that reading and verifying accept a genuine key and signature and refuse them once a
// single part is altered: the content, the key, the comment or the encoded text. SetUp writes
// content_ to file_ before each test; signing reads the file while verify is given the string, so
// the two must hold the same bytes. The tests take the key and signature through read_public_key
// and read_signature first, because verify works on their parsed forms.
class Minisign : public ::testing::Test {
  protected:
    void SetUp() override { tavvel_test::write_file(file_, content_); }
    tavvel_test::TempDir dir_{"tavvel-minisign-test"};
    tavvel_test::MinisignKey key_;
    // Members are initialised in the order they are declared, so this has to stay below dir_.
    std::filesystem::path file_ = dir_ / "tavvel-1.7.0.tar.gz";
    // The explicit length carries the string past its embedded NUL, where it would otherwise end
    // after 13 characters; 17 also takes in the literal's closing NUL.
    std::string content_ = std::string("package bytes\0\x01\xff", 17);
};

TEST_F(Minisign, BothSignatureKindsVerifyAndTheirCommentIsRead) {
    auto key = read_public_key(key_.public_base64());
    ASSERT_TRUE(key) << key.error().message();
    // A legacy signature covers the file's bytes, a prehashed one their BLAKE2b hash, so each kind
    // takes its own way through verification.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto sig = read_signature(key_.sign(file_, "version:1.7.0 file:x", legacy));
        ASSERT_TRUE(sig) << sig.error().message();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "version:1.7.0 file:x");
        EXPECT_TRUE(verify(*key, *sig, content_));
        std::string changed = content_;
        // Flips the lowest bit of one byte, k becoming j, so the length stays the same; the
        // appended x below tests a changed length.
        changed[3] ^= 1;
        EXPECT_FALSE(verify(*key, *sig, changed));
        EXPECT_FALSE(verify(*key, *sig, content_ + "x"));
    }
}

TEST_F(Minisign, AnotherKeyOrAnotherCommentDoesNotVerify) {
    tavvel_test::MinisignKey other;
    auto key = read_public_key(key_.public_base64());
    auto other_key = read_public_key(other.public_base64());
    ASSERT_TRUE(key && other_key);
    auto sig = read_signature(other.sign(file_, "version:1.7.0"));
    ASSERT_TRUE(sig);
    EXPECT_FALSE(verify(*key, *sig, content_));
    EXPECT_TRUE(verify(*other_key, *sig, content_));
    // The other key's signature under this key's id still fails on the signature itself.
    auto relabelled = *sig;
    relabelled.key_id = key->key_id;
    EXPECT_FALSE(verify(*key, relabelled, content_));
    // The comment is covered by the global signature.
    auto own = read_signature(key_.sign(file_, "version:1.5.0"));
    ASSERT_TRUE(own);
    auto edited = *own;
    edited.trusted_comment = "version:1.7.0";
    // The untouched signature has to verify first, so that the failure after it can only come from
    // the edited comment.
    EXPECT_TRUE(verify(*key, *own, content_));
    EXPECT_FALSE(verify(*key, edited, content_));
}

TEST_F(Minisign, TextsThatAreNoKeyOrSignatureAreRefused) {
    const std::string good_sig = *base64_decode(key_.sign(file_, "c"));
    const std::string good_key = *base64_decode(key_.public_base64());
    // Drops the first line, leaving the key's Base64 without the comment line that must precede
    // it.
    const std::string no_comment = good_key.substr(good_key.find('\n') + 1);
    for (const std::string& text : {std::string("not base64!"), base64_encode(no_comment),
                                    base64_encode(good_key.substr(0, good_key.size() - 10)),
                                    base64_encode("untrusted comment: x\nRWQ=\n")})
        EXPECT_FALSE(read_public_key(text)) << text;
    // The search starts before the final newline and so finds the one ahead of the last line,
    // which cuts off the global signature.
    std::string three_lines = good_sig.substr(0, good_sig.rfind('\n', good_sig.size() - 2));
    std::string wrong_kind = good_sig;
    // The second character of this line carries bits of both algorithm bytes, so changing it gives
    // an unknown kind while the length stays right.
    wrong_kind[wrong_kind.find('\n') + 2] = 'X';  // the algorithm bytes' Base64
    for (const std::string& text :
         {std::string("%%%"), base64_encode(three_lines), base64_encode(wrong_kind)}) {
        auto r = read_signature(text);
        ASSERT_FALSE(r);
        // Unreadable signatures give the same message as signatures that do not verify.
        EXPECT_EQ(r.error().message(), "The update's signature does not match its release.");
    }
}

}  // namespace
