// The export images: their two JSON forms, the checks at their exact bounds and in their
// order, staging into a private folder that goes away on every path out, and the rewriting
// of references to the staged files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/export/export_images.hpp"
#include "services/export/image_filter.hpp"
#include "services/export/image_staging.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib::services::pdf_export;
using tavvel_lib::Json;
using tavvel_lib::util::base64_encode;
using tavvel_test::read_file;
using tavvel_test::TempDir;

// The eight bytes that open a PNG file. The checks look no further into the content, so this
// string alone passes as an image and whatever follows it can be filler.
const std::string kPng = "\x89PNG\r\n\x1A\n";
// Three bytes are enough to pass as a JPEG.
const std::string kJpeg = "\xFF\xD8\xFF";

// The signature is never cut: a size below 8 still gives all 8 bytes. A row that needs a broken
// signature has to cut kPng itself.
std::string png(std::size_t size, char fill = 'p') {
    std::string out = kPng;
    out.resize(std::max(size, kPng.size()), fill);
    return out;
}

// Takes raw bytes and encodes them, so its Base64 is always well formed; rows that test faulty
// Base64 fill in the record directly.
ExportImage image(std::string id, std::string mime, const std::string& bytes) {
    return {std::move(id), std::move(mime), base64_encode(bytes)};
}

std::string id_of(std::size_t length, char c = 'a') { return std::string(length, c); }

// The message of the checks, or "" when they pass.
std::string check_message(const std::vector<ExportImage>& images) {
    auto r = check_export_images(images);
    return r ? "" : r.error().message();
}

// The names left in a folder.
std::vector<std::string> entries(const fs::path& dir) {
    // A directory iterator gives names in no fixed order, so callers use only the count or whether
    // the list is empty.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

TEST(ExportImages, BothJsonForms) {
    struct Row {
        const char* json;
        std::string error;  // "" when it reads
    };
    // Reading checks the shape alone: the id "a" is too short for an export and "QQ==" decodes to
    // one byte that is no image, yet both are accepted here. The object form ignores an unknown
    // key, while the array form must have exactly three elements.
    const Row rows[] = {
        {R"({"id":"a","mime":"image/png","data":"QQ==","extra":1})", ""},
        {R"(["a","image/png","QQ=="])", ""},
        {R"(["a","image/png"])", "invalid length 2, expected struct ExportImage with 3 elements"},
        {R"(["a","image/png","QQ==","x"])",
         "invalid length 4, expected struct ExportImage with 3 elements"},
        {R"({"id":"a","mime":"image/png"})", "missing field `data`"},
        {R"({"id":1,"mime":"image/png","data":"QQ=="})",
         "invalid type: integer `1`, expected a string"},
        {R"(["a",null,"QQ=="])", "invalid type: null, expected a string"},
        {R"("a")", "invalid type: string \"a\", expected struct ExportImage"},
    };
    for (const Row& row : rows) {
        // The text must parse first, so that a failure in a row comes from from_json and not from
        // the JSON reader.
        auto json = tavvel_lib::util::json::parse_strict(row.json);
        ASSERT_TRUE(json) << row.json;
        auto r = ExportImage::from_json(*json);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << row.json << ": " << r.error().message();
            EXPECT_EQ(r->id, "a");
            EXPECT_EQ(r->mime, "image/png");
            EXPECT_EQ(r->data, "QQ==");
        } else {
            ASSERT_FALSE(r) << row.json;
            EXPECT_EQ(r.error().message(), row.error) << row.json;
        }
    }
    auto repeated = tavvel_lib::util::json::parse_strict(R"({"id":"a","id":"b"})");
    EXPECT_FALSE(repeated) << "a repeated key is refused before the record is read";
}

// Several rows carry two faults at once, and the message that comes back shows which check runs
// first. Changing the order of the checks changes what a caller is told.
TEST(ExportImages, ChecksAndTheirMessages) {
    // The shortest id that passes, so rows about type, bytes or Base64 cannot fail on the id.
    const std::string id = id_of(16);
    struct Row {
        const char* name;
        // Ids pass at 16 and 32 characters and fail at 15 and 33. The upper-case and hyphen rows
        // keep a valid length, so only the character itself can be what is refused.
        std::vector<ExportImage> images;
        std::string message;  // "" when they pass
    };
    // The signature encodes to 12 characters with its pad. Without the pad it has 11, and with a
    // line break 13, so both fail on length before any character is looked at. The data-URL row
    // has 22 + 14 = 36 characters, which passes the length test and brings out the colon, fifth
    // when counting from one. In the last row the text is both too long and outside the alphabet;
    // the size message proves that the length is tested before decoding.
    const Row rows[] = {
        {"none", {}, ""},
        {"id of 15", {image(id_of(15), "image/png", png(8))}, "invalid export image id"},
        {"id of 16", {image(id_of(16), "image/png", png(8))}, ""},
        {"id of 32", {image(id_of(32, '7'), "image/png", png(8))}, ""},
        {"id of 33", {image(id_of(33), "image/png", png(8))}, "invalid export image id"},
        {"upper-case id",
         {image("aaaaaaaaaaaaaaaA", "image/png", png(8))},
         "invalid export image id"},
        {"hyphen in id",
         {image("aaaaaaa-aaaaaaaa", "image/png", png(8))},
         "invalid export image id"},
        {"jpeg", {image(id, "image/jpeg", kJpeg)}, ""},
        {"image/jpg", {image(id, "image/jpg", kJpeg)}, "unsupported export image type: image/jpg"},
        {"IMAGE/PNG", {image(id, "IMAGE/PNG", png(8))}, "unsupported export image type: IMAGE/PNG"},
        {"png declared jpeg",
         {image(id, "image/jpeg", png(8))},
         "image bytes do not match image/jpeg"},
        {"short png",
         {image(id, "image/png", kPng.substr(0, 7))},
         "image bytes do not match image/png"},
        {"line break in base64",
         {{id, "image/png", "iVBORw0K\nGgo="}},
         "export image " + id +
             " is not valid base64: Invalid Base64 text: its length is not a "
             "multiple of four."},
        {"no pad",
         {{id, "image/png", "iVBORw0KGgo"}},
         "export image " + id +
             " is not valid base64: Invalid Base64 text: its length is not a "
             "multiple of four."},
        {"data-URL prefix",
         {{id, "image/png", "data:image/png;base64,iVBORw0KGgoA=="}},
         "export image " + id +
             " is not valid base64: Invalid Base64 text: character 5 is not in "
             "the alphabet."},
        {"first faulty one only",
         {image(id, "image/png", png(8)), image(id_of(16, 'b'), "image/gif", png(8)),
          image("bad", "image/png", png(8))},
         "unsupported export image type: image/gif"},
        {"long id before bad base64", {{id_of(33), "image/png", "!"}}, "invalid export image id"},
        {"base64 length before decoding",
         {{id, "image/png", std::string(kMaxImageBase64Length + 1, '!')}},
         "export image " + id + " exceeds the size limit"},
    };
    // Only one message comes back for a list: with a wrong type in the second image and a bad id
    // in the third, the second is reported.
    for (const Row& row : rows) EXPECT_EQ(check_message(row.images), row.message) << row.name;
}

TEST(ExportImages, CountAndSizeBounds) {
    std::vector<ExportImage> many;
    // Zero-padding the counter to 16 digits makes 256 different ids, each of the shortest valid
    // length.
    for (int i = 0; i < 256; ++i)
        many.push_back(image(fmt::format("{:016d}", i), "image/png", png(8)));
    EXPECT_EQ(check_message(many), "");
    // This image is valid by itself, so the refusal can come only from the count, now 257.
    many.push_back(image(id_of(16), "image/png", png(8)));
    EXPECT_EQ(check_message(many), "too many export images");

    const std::string id = id_of(16);
    // The limit itself is allowed; one byte more is refused, with the id in the message.
    EXPECT_EQ(check_message({image(id, "image/png", png(kMaxImageBytes))}), "");
    EXPECT_EQ(check_message({image(id, "image/png", png(kMaxImageBytes + 1))}),
              "export image " + id + " exceeds the size limit");

    // Four images of the largest size make exactly the total; a fifth of 8 bytes passes it.
    const ExportImage largest = image(id, "image/png", png(kMaxImageBytes));
    // All four share one id and still pass, so a repeated id is not an error at this stage;
    // staging settles which one counts.
    std::vector<ExportImage> four(4, largest);
    auto checked = check_export_images(four);
    ASSERT_TRUE(checked) << checked.error().message();
    // The total is taken over the decoded bytes, not over the Base64 text, which is about a third
    // longer.
    std::size_t total = 0;
    for (const ValidatedImage& v : *checked) total += v.bytes.size();
    EXPECT_EQ(total, kMaxExportImageBytes);
    // The smallest PNG that passes the other checks, so the total alone is exceeded.
    four.push_back(image(id_of(16, 'z'), "image/png", png(8)));
    EXPECT_EQ(check_message(four), "export images exceed the total size limit");
}

TEST(ExportImages, StagedFilesHoldTheBytesAndGoWithTheHandle) {
    TempDir tmp;
    const std::string a = id_of(16, 'a');
    const std::string b = id_of(20, 'b');
    // Files are named by id and type, while the map is keyed by id alone. These four images
    // therefore leave three files, since the second PNG of the first id replaces the first, but
    // only two map entries.
    const std::vector<ExportImage> given = {
        image(a, "image/png", png(100, 'x')),
        image(b, "image/jpeg", kJpeg + "jpeg body"),
        image(a, "image/png", png(50, 'y')),  // the same id again: the later one wins
        image(a, "image/jpeg", kJpeg + "same id, other type"),
    };
    auto checked = check_export_images(given);
    ASSERT_TRUE(checked) << checked.error().message();
    // Declared outside the block, so that the path can still be tested once the handle is gone.
    fs::path folder;
    {
        auto staged = stage_images(tmp.path(), *checked);
        ASSERT_TRUE(staged) << staged.error().message();
        folder = staged->folder.path();
        EXPECT_EQ(folder.parent_path(), tmp.path());
        const std::string name = folder.filename().string();
        // The prefix has 14 characters, which leaves 6 for the part that makes each folder's name
        // different.
        ASSERT_EQ(name.size(), 20u);
        EXPECT_TRUE(name.starts_with("tavvel-export-")) << name;
        // The images are private content in a temporary folder others may share, so only the owner
        // may enter.
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The later image is the shorter one, 50 bytes against 100, so this also shows that no
        // tail of the earlier one is left behind.
        EXPECT_EQ(read_file(folder / (a + ".png")), png(50, 'y'));
        EXPECT_EQ(read_file(folder / (a + ".jpg")), kJpeg + "same id, other type");
        EXPECT_EQ(read_file(folder / (b + ".jpg")), kJpeg + "jpeg body");
        EXPECT_EQ(entries(folder).size(), 3u);
        ASSERT_EQ(staged->map.size(), 2u);
        // The JPEG came last for this id, so references to the id lead there, although the PNG is
        // still in the folder.
        EXPECT_EQ(staged->map.at(a), folder / (a + ".jpg"));
        EXPECT_EQ(staged->map.at(b), folder / (b + ".jpg"));
        // The list is built from the map, not from the folder, so a staged file that no id leads
        // to is not allowed either.
        const auto allowed = allowed_images(staged->map);
        EXPECT_TRUE(allowed.contains((folder / (b + ".jpg")).string()));
        EXPECT_FALSE(allowed.contains((folder / (a + ".png")).string()));
    }
    // The end of the block destroyed the handle, and that removes the folder with its files.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(entries(tmp.path()).empty());

    // An empty list is a success, marked by an empty folder path, and nothing has to be removed
    // afterwards.
    auto none = stage_images(tmp.path(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->folder.path().empty());
    EXPECT_TRUE(entries(tmp.path()).empty()) << "no images, no folder";
}

TEST(ExportImages, FolderFailuresLeaveNothingAndLogTheReason) {
    TempDir tmp;
    const std::vector<ExportImage> given = {image(id_of(16), "image/png", png(8))};
    auto checked = check_export_images(given);
    ASSERT_TRUE(checked);
    struct Row {
        const char* name;
        fs::path temp;
        std::string logged;
    };
    // The first path runs through a regular file, so the system refuses to make it. The other
    // three folders do exist, but their names could not be written into a reference: a destination
    // in angle brackets cannot hold a bare angle bracket or a line break, and the document has to
    // be UTF-8.
    const Row rows[] = {
        {"temp folder that cannot be made", tmp / "file" / "temp", "Not a directory"},
        {"angle bracket in the path", tmp / "a<b", "a character an image reference cannot carry"},
        {"line feed in the path", tmp / "a\nb", "a character an image reference cannot carry"},
        {"not UTF-8", tmp / "a\xff", "not valid UTF-8"},
    };
    // A file where a folder of the path should be.
    tavvel_test::write_file(tmp / "file", "not a folder");
    for (const Row& row : rows) {
        // The first row's folder is left out, because it cannot be made and create_directories
        // would throw.
        if (row.temp.parent_path() != tmp / "file") fs::create_directories(row.temp);
        tavvel_lib::log::Capture capture;
        auto staged = stage_images(row.temp, *checked);
        ASSERT_FALSE(staged) << row.name;
        // The caller gets one general message for every cause; the cause itself goes only to the
        // log.
        EXPECT_EQ(staged.error().message(), "Export temp dir could not be created") << row.name;
        EXPECT_TRUE(capture.contains("export temp dir could not be created: ")) << row.name;
        EXPECT_TRUE(capture.contains(row.logged)) << row.name;
        // A refused path must be left empty too, whether it was refused before or after a folder
        // was made in it. The path through the regular file does not exist, so it is skipped.
        if (fs::exists(row.temp)) EXPECT_TRUE(entries(row.temp).empty()) << row.name;
    }
}

// Through the test tool with a file size limit, so the second image's write fails.
TEST(ExportImages, AFailedWriteRemovesTheFolder) {
    TempDir tmp;
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp);
    Json images = Json::array();
    // 100 bytes fit under the file size limit and 4,096 do not, so the folder already holds one
    // finished file when the second write fails.
    images.push_back(Json::array({id_of(16, 'a'), "image/png", base64_encode(png(100))}));
    images.push_back(Json::array({id_of(16, 'b'), "image/png", base64_encode(png(4096))}));
    tavvel_test::write_file(tmp / "images.json", images.dump());
    // The limit counts blocks, so 2 is 1,024 bytes at 512 bytes a block. It is set in the shell
    // and carried over by exec, which also makes the exit code the tool's own. TMPDIR points
    // staging at a folder that nothing else uses, so anything found there later was left by the
    // tool.
    const std::string command = "ulimit -f 2; TMPDIR='" + temp.string() + "' exec '" +
                                tavvel_test::bin_path("export-passes") + "' images < '" +
                                (tmp / "images.json").string() + "'";
    const auto r = tavvel_test::run_process("/bin/sh", {"-c", command});
    // Passing the limit raises a signal that ends a process by default. An exit code of 1 shows
    // that the tool lived on to report the error and clean up.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The general message goes to standard output, and the system's reason to standard error.
    EXPECT_EQ(r.out, "Export image could not be written\n");
    EXPECT_NE(r.err.find("export image could not be written: File too large"), std::string::npos)
        << r.err;
    EXPECT_TRUE(entries(temp).empty());
}

TEST(ExportImages, ToolStagesAndCopiesTheDecodedBytes) {
    TempDir tmp;
    const fs::path temp = tmp / "temp";
    const fs::path out = tmp / "out";
    fs::create_directories(temp);
    fs::create_directories(out);
    // The length is given because the literal starts with a NUL, which would otherwise end it at
    // once. With the bytes after it, any step that treats the image as text would show up as a
    // difference.
    const std::string bytes = png(3000, '\x01') + std::string("\0\xff\x80", 3);
    tavvel_test::write_file(tmp / "expected.png", bytes);
    Json images = Json::array();
    // This uses the object form of an image; the test before it uses the array form.
    images.push_back(
        {{"id", id_of(16, 'c')}, {"mime", "image/png"}, {"data", base64_encode(bytes)}});
    tavvel_test::write_file(tmp / "images.json", images.dump());
    // The staged folder is gone when the tool ends, so the copy is what gets compared. There is no
    // exec here: the shell has to stay to run cmp, and because of && an exit code of 0 means that
    // both the tool and the comparison succeeded.
    const std::string command = "TMPDIR='" + temp.string() + "' '" +
                                tavvel_test::bin_path("export-passes") + "' images --copy-to '" +
                                out.string() + "' < '" + (tmp / "images.json").string() +
                                "' && cmp '" + (tmp / "expected.png").string() + "' '" +
                                (out / (id_of(16, 'c') + ".png")).string() + "'";
    const auto r = tavvel_test::run_process("/bin/sh", {"-c", command});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A line of output is the id, a tab and the path of the staged file.
    EXPECT_TRUE(r.out.starts_with(id_of(16, 'c') + "\t" + (temp / "tavvel-export-").string()))
        << r.out;
    EXPECT_TRUE(entries(temp).empty()) << "the folder goes when the tool ends";
}

TEST(ExportImages, ReferencesRewrittenToTheStagedFiles) {
    const std::string id = id_of(16, 'd');
    // Neither path is created, as rewriting only replaces text. The second holds a space, a
    // backslash and an ampersand, to show what gets escaped.
    const ImageMap map = {{id, fs::path("/tmp/tavvel-export-Ab12Cd") / (id + ".png")},
                          {id_of(16, 'e'), fs::path("/tmp/x y\\&z/e.png")}};
    // The match starts at the closing bracket, so images and plain links are rewritten alike.
    const std::string ref = "](export-image:" + id + ")";
    const std::string staged = "](</tmp/tavvel-export-Ab12Cd/" + id + ".png>)";
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    // A reference is replaced only when its whole destination is the prefix and a known id. A
    // title, a space or an extra character leaves it alone, so an id that merely begins with a
    // known one is never mistaken for it. In the last row the backslash is doubled and the
    // ampersand becomes an entity, while the space can stay because the angle brackets hold it.
    const Row rows[] = {
        {"image", "![pic" + ref, "![pic" + staged},
        {"every occurrence", "![a" + ref + " ![b" + ref, "![a" + staged + " ![b" + staged},
        {"plain link", "[see" + ref, "[see" + staged},
        {"title after the id", "![a](export-image:" + id + " \"t\")",
         "![a](export-image:" + id + " \"t\")"},
        {"white space inside", "![a]( export-image:" + id + ")", "![a]( export-image:" + id + ")"},
        {"unknown id", "![a](export-image:" + id_of(16, 'f') + ")",
         "![a](export-image:" + id_of(16, 'f') + ")"},
        {"longer id is another id", "![a](export-image:" + id + "0)",
         "![a](export-image:" + id + "0)"},
        {"escapes what the form reads", "![e](export-image:" + id_of(16, 'e') + ")",
         "![e](</tmp/x y\\\\&amp;z/e.png>)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(rewrite_image_references(row.in, map), row.out) << row.name;
    // With an empty map no id is known, so the text comes back unchanged.
    EXPECT_EQ(rewrite_image_references("![a" + ref, {}), "![a" + ref);
}

// A temporary folder whose name holds what a destination could misread: the staged image
// survives the rewriting and the filter, naming its file exactly.
TEST(ExportImages, AwkwardFolderNamesStillNameTheStagedFile) {
    TempDir tmp;
    // The name contains the text of an entity and of a percent escape. If the ampersand were
    // written as it is, a parser would read the entity as a single character and the path would
    // name another folder.
    const fs::path temp = tmp / "a b\\c&amp;d%20e(f)\u00e9";
    fs::create_directories(temp);
    const std::string id = id_of(16, 'q');
    const std::vector<ExportImage> given = {image(id, "image/png", png(16))};
    auto checked = check_export_images(given);
    ASSERT_TRUE(checked);
    auto staged = stage_images(temp, *checked);
    ASSERT_TRUE(staged) << staged.error().message();
    // The second image is not in the map, so the filter has to reduce it to its alternative text.
    const std::string text = "See ![pic](export-image:" + id + ") and ![web](http://w.test/x.png).";
    const std::string rewritten = rewrite_image_references(text, staged->map);
    auto filtered = filter_images(rewritten, allowed_images(staged->map));
    ASSERT_TRUE(filtered) << filtered.error().message();
    // Everything before the joining word must come through the filter byte for byte, escapes
    // included.
    EXPECT_EQ(*filtered, rewritten.substr(0, rewritten.find(" and ")) + " and web.");
    auto doc = tavvel_lib::markdown::Document::parse(*filtered, export_parse_options());
    ASSERT_TRUE(doc);
    tavvel_lib::markdown::Walker walker(*doc);
    tavvel_lib::markdown::Event e;
    std::vector<std::string> urls;
    while (walker.next(e)) {
        // The walker reports a node when entering and when leaving it, so counting only the start
        // gives one entry per image.
        if (e.node.kind() == tavvel_lib::markdown::NodeKind::Image &&
            e.type == tavvel_lib::markdown::EventType::Start) {
            urls.emplace_back(e.node.url());
        }
    }
    ASSERT_EQ(urls.size(), 1u);
    // The parser has undone the escapes by now, so the address must equal the plain path, and the
    // file can be opened with it.
    EXPECT_EQ(urls[0], staged->map.at(id).string());
    EXPECT_EQ(read_file(urls[0]), png(16));
}

}  // namespace
