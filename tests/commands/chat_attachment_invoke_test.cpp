// Chat attachments on the wire: tavvel-invoke run as a process sends a file's bytes as the
// raw body with request headers, and writes a raw reply to standard output byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/image_bytes.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using tavvel_test::ProcessResult;
using tavvel_test::run_process;
using tavvel_test::write_file;

// Each call here starts tavvel-invoke as a separate process, and the calls of one test share
// nothing but its data folder, so an attachment read back must have come from disk. The upload
// helper writes the body to a file and passes it with the headers, and invoke puts the data folder
// in front. Tests then check the exit code, standard output and standard error: 0 with a reply, 1
// when the command refuses, 2 when the command line itself is wrong. The constant is the largest
// accepted upload, 5 * 1024 * 1024 bytes.
constexpr std::size_t kLimit = 5'242'880;

class ChatAttachmentWire : public ::testing::Test {
  protected:
    // The data folder option goes before the test's own arguments, so every call of a test works
    // on the same folder.
    ProcessResult invoke(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--data-dir", data_.string()};
        all.insert(all.end(), args.begin(), args.end());
        return run_process(tavvel_test::bin_path("tavvel-invoke"), all);
    }
    // Writes `bytes` to a body file and uploads it with the given header arguments.
    ProcessResult upload(const std::string& bytes, const std::vector<std::string>& headers) {
        // The counter gives each upload its own file, body1, body2 and so on, so a later call does
        // not overwrite an earlier body.
        const fs::path body = dir_.path() / ("body" + std::to_string(++uploads_));
        write_file(body, bytes);
        std::vector<std::string> args = {"--body-file", body.string()};
        for (const auto& h : headers) {
            args.push_back("--header");
            args.push_back(h);
        }
        // The command name comes last and no JSON follows it, since a body file and JSON arguments
        // cannot be combined.
        args.push_back("save_chat_attachment");
        return invoke(args);
    }
    // The first field of what sha256sum prints for `path`.
    static std::string sha256sum(const fs::path& path) {
        auto r = run_process("/usr/bin/sha256sum", {path.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The digest ends at the first space. Without one, find gives npos and the whole output is
        // returned, which the length check in the test would catch.
        return r.out.substr(0, r.out.find(' '));
    }

    tavvel_test::TempDir dir_{"tavvel-attach-wire"};
    // Built from dir_, so it must be declared after it. The folder is only named here, not
    // created, and the usage error test depends on that.
    fs::path data_ = dir_.path() / "data";
    int uploads_ = 0;
};

TEST_F(ChatAttachmentWire, TheReadGivesBackTheUploadedBytesUnchanged) {
    // Starts with a real picture because an upload must be recognised as an image, and the bytes
    // appended after it must then survive unchanged.
    std::string picture = tavvel_test::image_bytes("image/png");
    // 131 is odd, so the values run through all 256 byte values before repeating: 7, 138, 13 and
    // so on, sixteen times over in 4096 steps. Any byte altered or dropped on the way would show.
    for (int i = 0; i < 4096; ++i) picture.push_back(static_cast<char>((i * 131 + 7) % 256));
    // The explicit length keeps the leading NUL, which would otherwise end the literal. The final
    // newline shows whether one is trimmed from the raw reply or added to it.
    picture += std::string("\0\n\r\n", 4);
    const fs::path original = dir_.path() / "picture.png";
    write_file(original, picture);
    // The expected id comes from the system's own tool, so the test does not rely on the program's
    // hash code to check itself.
    const std::string digest = sha256sum(original);
    ASSERT_EQ(digest.size(), 64u);

    // The header name is written with capitals here and in lower case in the other tests, and both
    // must be understood.
    auto saved = invoke({"--body-file", original.string(), "--header",
                         "X-Attachment-Mime:image/png", "save_chat_attachment"});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // A JSON reply is followed by one newline, while the raw reply further down must equal the
    // picture exactly, with nothing added.
    EXPECT_EQ(
        saved.out,
        Json({{"id", digest}, {"mime", "image/png"}, {"byteSize", picture.size()}}).dump() + "\n");

    const std::string args = Json({{"id", digest}, {"mime", "image/png"}}).dump();
    auto back = invoke({"read_chat_attachment", args});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, picture);
    const fs::path copy = dir_.path() / "copy.png";
    write_file(copy, back.out);
    EXPECT_EQ(sha256sum(copy), digest);
}

TEST_F(ChatAttachmentWire, UploadsAreCheckedInTheOrderOfTheirSteps) {
    // Cases with two faults show the order: an empty or oversized body is reported before its
    // unlisted type, and the bytes are examined only once the type is listed. A type holding a
    // control byte, DEL or a non-ASCII byte reads as if no type was sent. A tab or a leading space
    // is kept, and then fails the exact comparison.
    const struct {
        std::string label;
        std::string body;
        std::vector<std::string> headers;
        std::string error;  // empty: accepted
    } cases[] = {
        {"empty with an unlisted type",
         "",
         {"x-attachment-mime:text/plain"},
         "Attachment is empty"},
        {"empty without a type", "", {}, "Attachment is empty"},
        {"exactly the limit",
         tavvel_test::image_bytes("image/gif", {}, kLimit, 'a'),
         {"x-attachment-mime:image/gif"},
         ""},
        {"one byte over the limit",
         std::string(kLimit + 1, 'a'),
         {"x-attachment-mime:text/plain"},
         "Attachment exceeds the 5 MB limit"},
        {"no type", "pixels", {}, "Unsupported attachment type: "},
        {"a control byte in the type",
         "pixels",
         {"x-attachment-mime:image/png\x01"},
         "Unsupported attachment type: "},
        {"a DEL byte in the type",
         "pixels",
         {"x-attachment-mime:image/\x7fpng"},
         "Unsupported attachment type: "},
        {"a non-ASCII byte in the type",
         "pixels",
         {"x-attachment-mime:image/p\xc3\xa9ng"},
         "Unsupported attachment type: "},
        {"a tab is kept",
         "pixels",
         {"x-attachment-mime:image/png\t"},
         "Unsupported attachment type: image/png\t"},
        {"types compare exactly",
         "pixels",
         {"x-attachment-mime: image/png"},
         "Unsupported attachment type:  image/png"},
        {"another header only",
         "pixels",
         {"x-attachment-type:image/png"},
         "Unsupported attachment type: "},
        {"words under a listed type",
         "pixels",
         {"x-attachment-mime:image/webp"},
         "Attachment is not a PNG, JPEG, WebP or GIF image"},
        {"a listed type",
         tavvel_test::image_bytes("image/webp", "pixels"),
         {"x-attachment-mime:image/webp"},
         ""},
    };
    for (const auto& c : cases) {
        auto r = upload(c.body, c.headers);
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << c.label << ": " << r.err;
            // With exceptions turned off, unreadable output gives a discarded value that is not an
            // object. The next check then compares null with the size and fails under the case's
            // label instead of throwing.
            const Json reply = Json::parse(r.out, nullptr, false);
            EXPECT_EQ(reply.is_object() ? reply.value("byteSize", Json()) : Json(), c.body.size())
                << c.label;
        } else {
            EXPECT_EQ(r.exit_code, 1) << c.label;
            EXPECT_EQ(r.err, c.error + "\n") << c.label;
            // A refusal goes to standard error alone, so a caller that saves standard output does
            // not mistake the message for a reply.
            EXPECT_EQ(r.out, "") << c.label;
        }
    }
}

// The exit code is 1, not 2: the command line is valid, and it is the command that refuses a body
// sent as JSON.
TEST_F(ChatAttachmentWire, AJsonBodyIsRefused) {
    auto r = invoke({"save_chat_attachment", R"({"bytes":[1,2,3]})"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Attachment bytes must be sent on the binary channel\n");
}

TEST_F(ChatAttachmentWire, TheNewOptionsRefuseWhatTheyCannotSend) {
    const fs::path body = dir_.path() / "body";
    // The file really exists, so the first case can fail only because a body file and JSON
    // arguments are given together.
    write_file(body, "x");
    const struct {
        std::string label;
        std::vector<std::string> args;
    } cases[] = {
        {"a body file and JSON arguments", {"--body-file", body.string(), "get_setting", "{}"}},
        {"a header without a colon", {"--header", "x-attachment-mime", "get_setting"}},
        {"a header without a name", {"--header", ":image/png", "get_setting"}},
        {"a body file without a name", {"--body-file=", "get_setting"}},
        {"a missing body file", {"--body-file", (dir_.path() / "none").string(), "get_setting"}},
        {"a folder as body file", {"--body-file", dir_.path().string(), "get_setting"}},
    };
    for (const auto& c : cases) {
        auto r = invoke(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.label << ": " << r.err;
        // Nothing in the fixture creates the data folder, so finding it would mean that the
        // program had gone on to start up. It is not cleared between cases, so one that created it
        // would make the later ones fail too.
        EXPECT_FALSE(fs::exists(data_)) << c.label << ": nothing starts on a usage error";
    }
}

}  // namespace
