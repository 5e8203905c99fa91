// The image viewer on real files in a workspace: what is refused and with which words, the
// one read of the file that was checked (a link or a larger file swapped in after the checks),
// the repeat within a turn, and the parts checked against other programs: the embedded images
// against cmark-gfm's own tree, the pixel sizes against `file`, the Base64 against the bytes.

#include "services/chat/view_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::services::chat::view_image;
namespace fs = std::filesystem;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Builds tiny image files and one Markdown text, then passes paths to execute_view_image and
// compares the exact words, the error flag and the attached image. The fixture lays out a
// workspace and a folder beside it in a temporary directory, and view() runs a call against that
// layout. A path has to be embedded in the document text before its later checks are reached, so
// the text and the files on disk go together. Calls in one test share shown_, the record of images
// already sent. The last tests call the parsing helpers directly.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Low byte first, as GIF stores its sizes, while be32 writes the high byte first for PNG. Only 16
// bits are kept, so a value above 65535 would lose its upper part.
std::string le16(uint32_t v) { return {char(v & 0xff), char(v >> 8)}; }

// A PNG signature and header chunk (the CRC is not checked by any reader here), padded.
std::string png(uint32_t w, uint32_t h, std::size_t size = 0) {
    // Without padding the result is 33 bytes: 8 of signature, 4 of length, 4 of type, 13 of header
    // data and 4 in place of the CRC.
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // The explicit length 5 is needed because the literal holds zero bytes; built without it, the
    // string would end after the second byte. The 13 written as chunk length is 4 for width, 4 for
    // height and these 5.
    out += be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    out += be32(0);
    // Pads to exactly the size asked for, which the limit tests rely on. A size below 33 changes
    // nothing, as the header is not cut.
    if (out.size() < size) out.append(size - out.size(), '\0');
    return out;
}
// Gives 14 bytes, with the width at offset 6 and the height at offset 8. The length 4 keeps the
// three zero bytes before the semicolon.
std::string gif(uint32_t w, uint32_t h) {
    return "GIF89a" + le16(w) + le16(h) + std::string("\x00\x00\x00;", 4);
}
// Enough to be recognised as a JPEG, but there is no frame header and so no pixel size to find.
// That is why photo.jpg is shown without one.
std::string jpeg() { return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00", 14); }

// A path missing from this text is refused as not referenced, which would hide the refusal a case
// is after. So each file under test is embedded here, anim.gif through a reference and the empty
// path through empty parentheses. html.png appears in an HTML tag only, on purpose.
constexpr const char* kDocument =
    "# Scans\n\n"
    "![blank](my%20pic.png) ![cap](scan.PNG) ![up](../../outside/secret.png)\n"
    "![link](link.png) ![top](assets/top.png) ![web](https://example.com/a.png)\n"
    "![x](a://b.png) ![d](data:image/png;base64,AAAA) ![D](DATA:image/png)\n"
    "![abs](/etc/x.png) ![home](~/x.png) ![bmp](pic.bmp) ![fake](fake.png)\n"
    "![exact](exact.png) ![over](over.png) ![pipe](pipe.png) ![jpg](photo.jpg)\n"
    "![gif][g] ![swap](swap.png) ![grow](grow.png) ![esc](%2Fetc%2Fx.png)\n\n"
    "![empty]()\n\n[g]: anim.gif\n\n"
    "<img src=\"html.png\">\n";

class ViewImage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Made canonical because the tests compare these paths with resolved ones: the path handed
        // to before_read and the keys of shown_. A temporary directory reached through a link
        // would otherwise make them differ.
        root_ = fs::canonical(tmp_.path()) / "ws";
        outside_ = fs::canonical(tmp_.path()) / "outside";
        docs_ = root_ / "docs" / "sub";
        fs::create_directories(docs_);
        fs::create_directories(outside_);
        document_ = docs_ / "doc.md";
        write_file(document_, kDocument);
        write_file(docs_ / "my pic.png", png(2, 3));
        // 204,800 bytes is 200 times 1024, so the message has to say 200 KB. The upper-case
        // extension checks that the type is recognised whatever its case.
        write_file(docs_ / "scan.PNG", png(800, 600, 204'800));
        write_file(outside_ / "secret.png", png(1, 1));
        fs::create_symlink(outside_ / "secret.png", docs_ / "link.png");
        write_file(root_ / "assets" / "top.png", png(4, 5));
        write_file(docs_ / "pic.bmp", "BM" + std::string(60, '\0'));
        // JPEG bytes under a PNG name: the extension passes, and the comparison of the content
        // with the declared type has to refuse it.
        write_file(docs_ / "fake.png", jpeg());
        // The limit is inclusive: a file of exactly this size is shown as 3072 KB, and over.png,
        // one byte longer, is refused.
        write_file(docs_ / "exact.png", png(9, 9, kViewImageLimit));
        write_file(docs_ / "over.png", png(9, 9, kViewImageLimit + 1));
        ASSERT_EQ(::mkfifo((docs_ / "pipe.png").c_str(), 0600), 0);
        // 14 + 2000 = 2014 bytes, about 1.97 KB, is reported as 2 KB, while the 33-byte PNGs are
        // reported as 0 KB. The size is thus rounded to the nearest KB, neither cut nor rounded
        // up.
        write_file(docs_ / "photo.jpg", jpeg() + std::string(2000, 'j'));
        write_file(docs_ / "anim.gif", gif(320, 200));
        write_file(docs_ / "swap.png", png(6, 6));
        write_file(docs_ / "grow.png", png(7, 7));
        // The file exists and is a valid PNG by its header, so its refusal can come only from the
        // document not embedding it as a Markdown image.
        write_file(docs_ / "html.png", png(8, 8));
    }

    // Reports every earlier call as still visible and uses the same call id each time. A second
    // view of one file in the same test is therefore answered as a repeat, unless shown_ is
    // cleared in between.
    ViewImageResult view(const std::string& path, ViewImageHooks hooks = {}) {
        return execute_view_image(
            Json{{"path", path}}, kDocument, document_, {root_}, shown_, "call-1",
            [](const std::string&) { return true; }, hooks);
    }

    tavvel_test::TempDir tmp_{"tavvel-view-image"};
    fs::path root_, outside_, docs_, document_;
    // Maps the resolved path of a file to the id of the call that sent it, so different spellings
    // of a path meet in one entry.
    ShownImages shown_;
};

TEST_F(ViewImage, EachPathIsShownOrRefusedWithItsWords) {
    struct Case {
        std::string path;
        std::string output;
        bool error;
        // Empty for refusals, and also for an image that is shown although its pixel size is
        // unknown, as with photo.jpg.
        std::optional<std::pair<uint32_t, uint32_t>> size;
    };
    const std::string not_found = "Image not found in the workspace: ";
    const std::string url = "Only workspace file paths can be viewed, not URLs";
    const std::string relative = "Image path must be relative to the document or workspace";
    // The messages repeat the argument as it was given, even the blanks around scan.PNG, though
    // the lookup ignores them. assets/top.png does not exist beside the document and is found from
    // the workspace root. The data: prefix is matched in lower case only, so DATA:image/png goes
    // on to be looked up as a file. %2Fetc%2Fx.png is refused as absolute, which shows that
    // decoding comes before that check.
    const std::vector<Case> cases = {
        {"my%20pic.png", "Viewing image my%20pic.png (0 KB, 2 \u00d7 3 px)", false, {{2, 3}}},
        {"my pic.png", "Viewing image my pic.png (0 KB, 2 \u00d7 3 px)", false, {{2, 3}}},
        {"  scan.PNG ",
         "Viewing image   scan.PNG  (200 KB, 800 \u00d7 600 px)",
         false,
         {{800, 600}}},
        {"../../outside/secret.png", not_found + "../../outside/secret.png", true, {}},
        {"link.png", "Image is outside the workspace and cannot be viewed: link.png", true, {}},
        {"assets/top.png", "Viewing image assets/top.png (0 KB, 4 \u00d7 5 px)", false, {{4, 5}}},
        {"https://example.com/a.png", url, true, {}},
        {"a://b.png", url, true, {}},
        {"data:image/png;base64,AAAA", url, true, {}},
        {"DATA:image/png", not_found + "DATA:image/png", true, {}},
        {"/etc/x.png", relative, true, {}},
        {"~/x.png", relative, true, {}},
        {"%2Fetc%2Fx.png", relative, true, {}},
        {"pic.bmp", "Unsupported image type (png/jpg/jpeg/webp/gif only): pic.bmp", true, {}},
        {"fake.png",
         "File does not look like a valid image of its declared type: fake.png",
         true,
         {}},
        {"exact.png", "Viewing image exact.png (3072 KB, 9 \u00d7 9 px)", false, {{9, 9}}},
        {"over.png", "Image exceeds the 3 MB limit and cannot be viewed: over.png", true, {}},
        // A pipe is no regular file: refused before anything opens it, so nothing blocks.
        {"pipe.png", not_found + "pipe.png", true, {}},
        {"photo.jpg", "Viewing image photo.jpg (2 KB)", false, {}},
        {"anim.gif", "Viewing image anim.gif (0 KB, 320 \u00d7 200 px)", false, {{320, 200}}},
        {"html.png",
         "This image is not referenced by the document; only images embedded in it "
         "(![\u2026](path)) can be viewed: html.png",
         true,
         {}},
        {"", "Image path is empty", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The first two rows name the same file, so without this the second would be answered as
        // already shown and carry no image.
        shown_.clear();
        const ViewImageResult r = view(c.path);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.is_error, c.error);
        EXPECT_EQ(r.image.has_value(), !c.error);
        if (!r.image) continue;
        EXPECT_EQ(r.image->width, c.size ? std::optional(c.size->first) : std::nullopt);
        EXPECT_EQ(r.image->height, c.size ? std::optional(c.size->second) : std::nullopt);
        // Stops the test here if nothing was recorded, since the next line dereferences begin().
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_.begin()->second, "call-1");
    }
}

// Together with the empty row of the table above, this fixes the order of two checks: whether the
// path is referenced is asked before whether it is empty.
TEST_F(ViewImage, TheEmptyPathIsOnlyReachedWhenTheDocumentEmbedsOne) {
    // Without an empty destination in the document, an empty path is not referenced.
    ShownImages shown;
    const auto r = execute_view_image(Json{{"path", ""}}, "![a](a.png)", document_, {root_}, shown,
                                      "c", [](const std::string&) { return true; });
    EXPECT_TRUE(r.output.starts_with("This image is not referenced by the document"));
}

TEST_F(ViewImage, ArgumentsDocumentAndRootAreCheckedFirst) {
    ShownImages shown;
    auto visible = [](const std::string&) { return true; };
    // No path, a path that is a number and arguments that are not an object all end in the same
    // message.
    for (const Json& args : {Json::object(), Json{{"path", 3}}, Json::array()}) {
        const auto r = execute_view_image(args, kDocument, document_, {root_}, shown, "c", visible);
        EXPECT_EQ(r.output, "Missing required argument: path");
        EXPECT_TRUE(r.is_error);
    }
    auto r = execute_view_image(Json{{"path", "anim.gif"}}, kDocument, std::nullopt, {root_}, shown,
                                "c", visible);
    EXPECT_EQ(r.output,
              "The document has no file on disk yet, so relative image paths cannot be resolved");
    // The path is embedded and the document exists, but the only root given is the sibling folder,
    // which does not contain it.
    r = execute_view_image(Json{{"path", "anim.gif"}}, kDocument, document_, {outside_}, shown, "c",
                           visible);
    EXPECT_EQ(r.output, "The document is outside every workspace folder");
    // A root that holds the document's path but is gone from the disk.
    r = execute_view_image(Json{{"path", "anim.gif"}}, kDocument, tmp_.path() / "gone" / "doc.md",
                           {tmp_.path() / "gone"}, shown, "c", visible);
    EXPECT_EQ(r.output, "The workspace folder is not accessible");
    // All the calls above shared this record, so one refusal that left an entry would show here.
    EXPECT_TRUE(shown.empty());
}

TEST_F(ViewImage, WhatIsReadIsWhatWasChecked) {
    // A link to a file outside, put in place after the checks, is not followed.
    ViewImageHooks swap;
    // The hook runs between the checks and the read, which lets the test change the disk at
    // exactly that point.
    swap.before_read = [&](const fs::path& checked) {
        EXPECT_EQ(checked, docs_ / "swap.png");
        // The name has to be free first, because create_symlink fails on an existing one.
        fs::remove(checked);
        fs::create_symlink(outside_ / "secret.png", checked);
    };
    auto r = view("swap.png", swap);
    EXPECT_EQ(r.output, "Could not read image: swap.png");
    EXPECT_TRUE(r.is_error);
    EXPECT_FALSE(r.image);

    // A folder above it swapped for a link leads out no more than the file itself.
    ViewImageHooks folder;
    // Here grow.png itself is a regular file at both places and only the folder above it is a
    // link. Refusing a link as the last part of the path would not catch this.
    folder.before_read = [&](const fs::path&) {
        fs::rename(docs_, root_ / "docs" / "moved");
        fs::create_directories(outside_ / "sub");
        write_file(outside_ / "sub" / "grow.png", png(1, 1));
        fs::create_symlink(outside_ / "sub", docs_);
    };
    r = view("grow.png", folder);
    EXPECT_EQ(r.output, "Could not read image: grow.png");
    // Removes the link, not the folder it points to, and then puts the real folder back. The last
    // part of the test needs the original grow.png.
    fs::remove(docs_);
    fs::rename(root_ / "docs" / "moved", docs_);

    // A file that grew past the limit after its size was checked is not read past it.
    ViewImageHooks grow;
    grow.before_read = [&](const fs::path& checked) {
        // The file had 33 bytes when its size was checked and now has the limit plus 33, so the
        // size has to be enforced again while reading.
        std::ofstream(checked, std::ios::app) << std::string(kViewImageLimit, 'x');
    };
    r = view("grow.png", grow);
    EXPECT_EQ(r.output, "Image exceeds the 3 MB limit and cannot be viewed: grow.png");
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ViewImage, AnImageIsNotSentTwiceWhileTheFirstCopyIsStillSeen) {
    bool visible = true;
    // Captures visible by reference, so the later assignment changes the answer. Only call-1 can
    // count as seen.
    auto still = [&](const std::string& id) { return id == "call-1" && visible; };
    auto first = execute_view_image(Json{{"path", "anim.gif"}}, kDocument, document_, {root_},
                                    shown_, "call-1", still);
    ASSERT_TRUE(first.image);
    // The same file under another spelling of its path is the same image.
    write_file(docs_ / "again.md", "![again](../sub/anim.gif)");
    auto repeat = execute_view_image(Json{{"path", "../sub/anim.gif"}}, "![again](../sub/anim.gif)",
                                     docs_ / "again.md", {root_}, shown_, "call-2", still);
    EXPECT_EQ(repeat.output, "Image already shown above: ../sub/anim.gif");
    EXPECT_FALSE(repeat.is_error);
    EXPECT_FALSE(repeat.image);
    // The repeat leaves the entry with the call that holds the image; call-2 sent none that a
    // later call could point to.
    EXPECT_EQ(shown_.at((docs_ / "anim.gif").string()), "call-1");

    visible = false;  // the budget dropped the first copy's image
    auto again = execute_view_image(Json{{"path", "anim.gif"}}, kDocument, document_, {root_},
                                    shown_, "call-3", still);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(again.image->data, first.image->data);
    // Once the image is sent again, the entry moves to the new call.
    EXPECT_EQ(shown_.at((docs_ / "anim.gif").string()), "call-3");
}

TEST_F(ViewImage, TheDataIsTheFileAndTheSizesAreThoseFileReads) {
    for (const std::string name : {"scan.PNG", "anim.gif", "assets/top.png", "photo.jpg"}) {
        SCOPED_TRACE(name);
        shown_.clear();
        const auto r = view(name);
        ASSERT_TRUE(r.image) << r.output;
        // Follows the order of the lookup: beside the document first, then from the workspace
        // root, where top.png lies.
        const fs::path file = fs::exists(docs_ / name) ? docs_ / name : root_ / name;
        auto decoded = util::base64_decode(r.image->data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, read_file(file));
        const auto described = tavvel_test::run_process("/usr/bin/file", {"-b", file.string()});
        std::smatch m;
        // The match holds iterators into described.out, so the output has to stay in a named
        // variable while m is used.
        if (std::regex_search(described.out, m, std::regex(R"((\d+) x (\d+))"))) {
            EXPECT_EQ(r.image->width, uint32_t(std::stoul(m[1])));
            EXPECT_EQ(r.image->height, uint32_t(std::stoul(m[2])));
        } else {
            // Only the JPEG may come without a size in the output; a PNG or GIF that lands here
            // fails.
            EXPECT_EQ(r.image->media_type, "image/jpeg") << described.out;
            EXPECT_FALSE(r.image->width);
        }
    }
}

// The destinations of <image> elements in cmark-gfm's XML, entities decoded, trimmed.
std::set<std::string> cmark_images(const fs::path& file) {
    const auto xml = tavvel_test::run_process("/usr/bin/cmark-gfm", {"--to", "xml", file.string()});
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns a set.
    EXPECT_EQ(xml.exit_code, 0) << xml.err;
    std::set<std::string> out;
    const std::regex image(R"re(<image destination="([^"]*)")re");
    for (auto it = std::sregex_iterator(xml.out.begin(), xml.out.end(), image);
         it != std::sregex_iterator(); ++it) {
        std::string d = (*it)[1];
        // The ampersand has to come last: &amp;lt; stands for the text &lt; and would turn into a
        // bare < if it were decoded first.
        for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
            // Moves past each replacement, so that a new ampersand is not read again: &amp;amp;
            // becomes &amp; and stays so.
            for (std::size_t at = d.find(from); at != std::string::npos; at = d.find(from, at))
                d.replace(at, from.size(), to), at += to.size();
        }
        const auto first = d.find_first_not_of(" \t\n");
        const auto last = d.find_last_not_of(" \t\n");
        // A destination of blanks only, or none, is kept as an empty string, matching the empty
        // path that the document can embed.
        out.insert(first == std::string::npos ? "" : d.substr(first, last - first + 1));
    }
    return out;
}

TEST_F(ViewImage, EmbeddedImagesAreTheOnesCmarkFinds) {
    // Besides the ordinary forms, these hold text that only looks like an image: in code spans and
    // blocks, after an escaped exclamation mark, in HTML tags and with an unclosed parenthesis.
    // Others nest an image in a link or in another image's description.
    const std::vector<std::string> documents = {
        kDocument,
        "![inline](a.png \"title\") and ![ref][r] and ![collapsed][] and ![short]\n\n"
        "[r]: <my pic.png>\n[collapsed]: c.png\n[short]: s.gif 'x'\n",
        "<img src=\"html.png\"> <p><img src='b.png'></p>\n\n`![code](code.png)` "
        "\\![esc](esc.png)\n",
        "    ![indented](indented.png)\n\n```\n![fenced](fenced.png)\n```\n",
        "[![inner](inner.png)](https://x) ![![nested](n.png)](outer.png)\n",
        "![amp](a&amp;b.png) ![pct](a%20b.png) ![esc](a\\_b.png) ![e]()\n",
        "| ![cell](cell.png) |\n|---|\n\n> ![quote](q.png)\n\n- ![item](i.png)\n",
        "---\ntitle: x\n---\n![after](fm.png)\n",
        "![unclosed(u.png) ![ok](ok.png\n",
    };
    for (std::size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i]);
        const fs::path file = tmp_.path() / ("case-" + std::to_string(i) + ".md");
        write_file(file, documents[i]);
        EXPECT_EQ(referenced_image_targets(documents[i]), cmark_images(file));
    }
    EXPECT_FALSE(referenced_image_targets(kDocument).contains("html.png"));
    EXPECT_TRUE(referenced_image_targets(kDocument).contains("anim.gif"));
}

TEST(ViewImageParts, PercentDecodingAndByteChecks) {
    // Decoding is all or nothing: in %zz%20 the bad escape leaves the valid one untouched too. A
    // lone %C3 is kept because the result would not be UTF-8, and a plus sign is not a space.
    const std::vector<std::pair<std::string, std::string>> decoding = {
        {"a%20b", "a b"},        {"%2fx%2F", "/x/"},
        {"a+b", "a+b"},          {"100%", "100%"},
        {"a%2", "a%2"},          {"%zz%20", "%zz%20"},
        {"%C3%A9", "\u00e9"},    {"%C3", "%C3"},
        {"%e2%82%ac", "\u20ac"}, {"", ""},
    };
    for (const auto& [in, out] : decoding) EXPECT_EQ(percent_decode(in), out) << in;

    struct Bytes {
        std::string bytes;
        std::string media_type;
        bool match;
    };
    // The PNG cut to 7 bytes lacks the last byte of its signature. The four bytes between RIFF and
    // WEBP are a length and may hold anything. An unsupported type matches no bytes at all.
    const std::vector<Bytes> bytes = {
        {png(1, 1), "image/png", true},
        {png(1, 1).substr(0, 7), "image/png", false},
        {jpeg(), "image/jpeg", true},
        {"\xFF\xD8", "image/jpeg", false},
        {"GIF87a", "image/gif", true},
        {"GIF88a", "image/gif", false},
        {"RIFF\x01\x02\x03\x04WEBP", "image/webp", true},
        {"RIFF\x01\x02\x03\x04WEBQ", "image/webp", false},
        {png(1, 1), "image/bmp", false},
        {jpeg(), "image/png", false},
    };
    for (const Bytes& b : bytes)
        EXPECT_EQ(bytes_match_mime(b.bytes, b.media_type), b.match) << b.media_type;

    using Size = std::optional<std::pair<uint32_t, uint32_t>>;
    // 70000 does not fit in 16 bits, so all four bytes of the width have to be read.
    EXPECT_EQ(sniff_dimensions(png(70000, 3), "image/png"), Size({70000, 3}));
    // The height takes bytes 20 to 23 counted from zero, so 24 bytes are the least that will do.
    EXPECT_EQ(sniff_dimensions(png(1, 1).substr(0, 23), "image/png"), Size());
    // 513 is stored as the bytes 1 and 2; read in the wrong order they would give 258.
    EXPECT_EQ(sniff_dimensions(gif(513, 2), "image/gif"), Size({513, 2}));
    EXPECT_EQ(sniff_dimensions(gif(1, 1).substr(0, 9), "image/gif"), Size());
    EXPECT_EQ(sniff_dimensions(jpeg(), "image/jpeg"), Size());
    EXPECT_EQ(sniff_dimensions("RIFF\x01\x02\x03\x04WEBP", "image/webp"), Size());
}

}  // namespace
