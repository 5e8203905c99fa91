// PDF files made at test time: LibreOffice prints of the flat ODT sources in fixtures/pdf,
// scans, logos, a rotated page, seventy pictures and a password file, checked against their
// reviewed golden results, beside pdftotext and pdfimages on the same files, with every
// PNG read back by libpng; and hostile files, each converted in a child process that must
// give its named outcome within 1 GiB of resident memory.

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_conversion.hpp"
#include "convert/converted.hpp"
#include "convert/pdf.hpp"
#include "convert/pdf_engine.hpp"
#include "support/process.hpp"
#include "support/source_file.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace convert = tavvel_lib::convert;
namespace engine = tavvel_lib::convert::pdf_engine;
using tavvel_lib::Result;

const fs::path kSources = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "convert" / "fixtures" / "pdf";
// The made files go beside the directory of the binaries and not into the source tree, which holds
// just their sources and golden results.
const fs::path kMade = fs::path(TAVVEL_BIN_DIR).parent_path() / "pdf-fixtures";

// `command -v` is built into the shell, so it has to run through sh. The name is pasted into the
// command line unquoted, so callers pass plain fixed names.
bool have(const char* program) {
    return tavvel_test::run_process("/bin/sh", {"-c", std::string("command -v ") + program})
               .exit_code == 0;
}

class PdfFixtures : public ::testing::Test {
  protected:
    // Making the files is slow, so it is done once for all tests of the suite. The outcome is kept
    // in the static members, where the SetUp of every test reads it.
    static void SetUpTestSuite() {
        // Leaves ready_ false and error_ empty; SetUp then finds the same tools missing and skips.
        if (!tools()) return;
        const auto made = tavvel_test::run_process(
            "/usr/bin/env",
            {"python3", (kSources / "make_pdf_fixtures.py").string(), kMade.string()});
        ready_ = made.exit_code == 0;
        if (!ready_) error_ = made.out + made.err;
    }
    static bool tools() {
        for (const char* p : {"soffice", "python3", "img2pdf", "qpdf", "pdftotext", "pdfimages"})
            if (!have(p)) return false;
        return true;
    }
    void SetUp() override {
        // This check has to come before the one on ready_: a machine without the tools skips the
        // tests, while a generator that ran and failed makes them fail with its output.
        if (!tools())
            GTEST_SKIP() << "LibreOffice, img2pdf, qpdf or poppler-utils is missing "
                            "(scripts/setup)";
        ASSERT_TRUE(ready_) << "the fixtures could not be made: " << error_;
    }
    static inline bool ready_ = false;
    static inline std::string error_;
};

Result<convert::ConvertedDocument> convert_file(const fs::path& file) {
    // Never set, so these conversions run to their end. The tests that cancel build their own
    // call.
    convert::CancelFlag cancel{false};
    return tavvel_test::with_source(file, [&](const convert::SourceFile& s) {
        return convert::pdf::convert(s, convert::fallback_title(file),
                                     convert::source_path_text(file), cancel);
    });
}

nlohmann::ordered_json as_json(const convert::ConvertedDocument& doc) {
    // ordered_json keeps keys in the order they are added. The golden files must list them in this
    // same order, since the test compares the dumped text.
    nlohmann::ordered_json out;
    out["title"] = doc.title;
    out["source_format"] = doc.source_format;
    out["markdown"] = doc.markdown;
    out["warnings"] = doc.warnings;
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    // Just the names go into the golden files; the pixels are checked by
    // EveryPictureIsOnePngOfTheDrawnPixels.
    for (const auto& a : doc.assets) names.push_back(a.name);
    out["assets"] = names;
    return out;
}

// Each name stands for a made NAME.pdf and a reviewed NAME.golden.json, so a new entry needs both.
const char* const kGolden[] = {"structure",     "flow",    "logo", "rotated",
                               "many_pictures", "scanned", "form"};

TEST_F(PdfFixtures, FilesGiveTheirGoldenMarkdownWarningsAndPictures) {
    for (const char* name : kGolden) {
        SCOPED_TRACE(name);
        auto doc = convert_file(kMade / (std::string(name) + ".pdf"));
        ASSERT_TRUE(doc) << doc.error().message();
        // Parsed and dumped again, so the layout of the golden file does not matter, and a
        // mismatch is shown as a diff of indented lines.
        const auto golden = nlohmann::ordered_json::parse(
            tavvel_test::read_file(kSources / (std::string(name) + ".golden.json")));
        EXPECT_EQ(as_json(*doc).dump(2), golden.dump(2));
    }
    auto locked = convert_file(kMade / "password.pdf");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "This PDF is password-protected and cannot be imported");
}

// Four bytes a pixel, rows from the top without padding, so pixel (x, y) starts at (y * width + x)
// * 4.
struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

std::optional<Decoded> decode_png(const std::vector<uint8_t>& bytes) {
    png_image image;
    // libpng's simplified interface wants the struct zeroed and its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    // The format must be chosen between the two calls: PNG_IMAGE_SIZE depends on it, and the
    // finishing call converts whatever the file holds to it.
    image.format = PNG_FORMAT_RGBA;
    Decoded out;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, as Decoded expects. This call also releases
    // what the first one allocated, whether it succeeds or not.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
    out.width = image.width;
    out.height = image.height;
    return out;
}

std::size_t idat_chunks(const std::vector<uint8_t>& png) {
    std::size_t n = 0;
    // Skips the 8 bytes of the signature. A chunk is a 4-byte length, a 4-byte type, the data and
    // a 4-byte checksum, hence the 12 added to the length: IHDR at 8 holds 13 bytes, so the next
    // chunk is at 33.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        // Big-endian. The bytes are widened to uint32_t first, as shifting a promoted int by 24
        // could run into its sign bit.
        const uint32_t len = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                             (uint32_t{png[at + 2]} << 8) | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) ++n;
        at += 12 + std::size_t{len};
    }
    return n;
}

void expect_centre(const Decoded& d, std::array<int, 3> rgb, const std::string& what) {
    // The index of the middle pixel: for 5 x 3 it is (1 * 5 + 2) * 4 = 28. The colours may differ
    // by 3 a channel, but the pixel must be fully opaque.
    const std::size_t at = (std::size_t{d.height / 2} * d.width + d.width / 2) * 4;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.rgba[at + k], rgb[k], 3) << what << " channel " << k;
    EXPECT_EQ(d.rgba[at + 3], 255) << what;
}

TEST_F(PdfFixtures, EveryPictureIsOnePngOfTheDrawnPixels) {
    // The colour each fixture drew its pictures in, in the order they are kept.
    const std::map<std::string, std::vector<std::array<int, 3>>> colours = {
        {"logo", {{200, 30, 30}}},
        {"form", {{120, 40, 160}}},
        {"rotated", {{240, 200, 40}}},
        {"scanned", {{250, 250, 245}, {235, 245, 250}, {245, 235, 250}}},
        {"many_pictures",
         [] {
             std::vector<std::array<int, 3>> c;
             // Gives 64 distinct colours, so a picture out of order is noticed: k = 31 gives 93,
             // 257 % 256 = 1 and 162. The blue value falls to 66 at k = 63 and so stays in range.
             for (int k = 0; k < 64; ++k)
                 c.push_back({k * 3 % 256, (k * 7 + 40) % 256, 255 - k * 3});
             return c;
         }()},
    };
    for (const auto& [name, want] : colours) {
        SCOPED_TRACE(name);
        auto doc = convert_file(kMade / (name + ".pdf"));
        ASSERT_TRUE(doc) << doc.error().message();
        // The order of the assets is checked as well as their number, because each is compared
        // with the colour at its own index.
        ASSERT_EQ(doc->assets.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto& bytes = doc->assets[i].bytes;
            EXPECT_EQ(idat_chunks(bytes), 1u);
            const auto d = decode_png(bytes);
            ASSERT_TRUE(d) << doc->assets[i].name;
            // A picture shrunk to a pixel or two could still have the right colour in its middle,
            // so the size is checked separately.
            EXPECT_GT(d->width, 2u);
            EXPECT_GT(d->height, 2u);
            expect_centre(*d, want[i], doc->assets[i].name);
        }
    }
}

TEST_F(PdfFixtures, TurnedPageSharesOneFrameForTextRegionsAndRendering) {
    convert::CancelFlag cancel{false};
    // The test calls the engine directly, so it takes the engine lock itself. The lock is declared
    // before the document and is therefore released after the document is gone.
    auto lock = engine::EngineLock::acquire(cancel);
    ASSERT_TRUE(lock);
    auto doc = tavvel_test::with_source(kMade / "rotated.pdf", [](const convert::SourceFile& s) {
        return engine::poppler().open(s);
    });
    ASSERT_TRUE(doc) << doc.error().message();
    auto page = (*doc)->harvest_page(0, [] { return false; });
    ASSERT_TRUE(page);
    // The turn is reported beside the harvest and not applied to it: the boxes below are in the
    // frame of the unturned page.
    EXPECT_EQ(page->quarter_turns, 1);
    ASSERT_EQ(page->regions.size(), 1u);
    const auto& r = page->regions[0];
    // Drawn at 72..272 x 450..600 on the unturned page, below the heading's line at 700.
    EXPECT_NEAR(r.x0, 72, 0.5);
    EXPECT_NEAR(r.x1, 272, 0.5);
    EXPECT_NEAR(r.y0, 450, 0.5);
    EXPECT_NEAR(r.y1, 600, 0.5);
    ASSERT_FALSE(page->glyphs.empty());
    EXPECT_EQ(page->glyphs[0].ch, 'R');
    // y grows upwards in this frame, so the heading above the picture has the larger y.
    EXPECT_GT(page->glyphs[0].y0, r.y1);
    EXPECT_NEAR(page->glyphs[0].x0, 72, 1);
    // The rendering in the same frame shows the picture's green where the region says.
    auto shot = (*doc)->render_page(0, 612, false, [] { return false; });
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 612u);
    // Pixels per point. The page is 612 wide and so is the rendering, which makes it 1.
    const double s = shot->width / 612.0;
    const std::size_t px = static_cast<std::size_t>(s * (r.x0 + r.x1) / 2);
    // Rows of the rendering count down from the top while y counts up, so y is taken from the page
    // height of 792. The region's centre near (172, 525) lands at about column 172, row 267.
    const std::size_t py = static_cast<std::size_t>(s * (792 - (r.y0 + r.y1) / 2));
    // Rows may be padded, so the step from row to row is the stride and not width * 4.
    const uint8_t* at = shot->rgba.data() + py * shot->stride + px * 4;
    EXPECT_NEAR(at[0], 30, 3);
    EXPECT_NEAR(at[1], 160, 3);
    EXPECT_NEAR(at[2], 40, 3);
    // As displayed, the page is turned: wider than tall.
    auto shown = (*doc)->render_page(0, 792, true, [] { return false; });
    ASSERT_TRUE(shown);
    // 612 x 792 is taller than wide, so this holds only if the quarter turn was applied.
    EXPECT_GT(shown->width, shown->height);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    // unsigned char, because isalnum on a negative char is undefined.
    for (unsigned char c : text) {
        // Bytes from 0x80 up are parts of UTF-8 characters and stay in the word, so an accented
        // word is not cut. ASCII punctuation separates: "Don't" gives "don" and "t".
        if (std::isalnum(c) || c >= 0x80) {
            cur += static_cast<char>(std::tolower(c));
        } else if (!cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    // The last word has no separator behind it to push it.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// F1 of the two word multisets; 1.0 when both are empty.
double agreement(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Without this, two empty texts would give 0 / 0.
    if (a.empty() && b.empty()) return 1.0;
    std::map<std::string, int> ca, cb;
    for (const auto& w : a) ++ca[w];
    for (const auto& w : b) ++cb[w];
    int common = 0;
    for (const auto& [w, n] : ca)
        if (auto it = cb.find(w); it != cb.end()) common += std::min(n, it->second);
    // A word counts as often as both sides have it: "the the sea" against "the sea sea" share 2,
    // which gives 2 * 2 / 6 = 0.667. The order of the words plays no part, so reading order needs
    // tests of its own.
    return 2.0 * common / static_cast<double>(a.size() + b.size());
}

std::string strip_markdown(std::string md) {
    // [^] matches any character, line breaks included, which a dot would not. The lazy *? stops at
    // the first -->, so text between two comments survives.
    md = std::regex_replace(md, std::regex("<!--[^]*?-->"), " ");
    // pdftotext prints no picture links, so the words of the path and the alt text would count
    // against the score.
    md = std::regex_replace(md, std::regex("!\\[[^\\]]*\\]\\([^)]*\\)"), " ");
    md = std::regex_replace(md, std::regex("(^|\\n)#+ "), "$1");
    return md;
}

// The floors of the word agreement with pdftotext; fixtures/pdf/README.md has the table.
struct Floor {
    const char* name;
    // The least F1 accepted. A floor of 1.0 demands the very same words with the same counts.
    double words;
};
constexpr Floor kFloors[] = {
    {"structure", 0.99}, {"flow", 0.97}, {"logo", 1.0}, {"rotated", 1.0}, {"many_pictures", 1.0},
};

TEST_F(PdfFixtures, TextAgreesWithPdftotextAboveTheFloors) {
    for (const Floor& f : kFloors) {
        SCOPED_TRACE(f.name);
        const fs::path file = kMade / (std::string(f.name) + ".pdf");
        auto doc = convert_file(file);
        ASSERT_TRUE(doc) << doc.error().message();
        const auto theirs = tavvel_test::run_process(
            "/usr/bin/env", {"pdftotext", "-enc", "UTF-8", file.string(), "-"});
        ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
        const double score = agreement(words(strip_markdown(doc->markdown)), words(theirs.out));
        // Printed for passing files too, so a score that sinks towards its floor can be seen
        // before the test fails.
        std::printf("agreement %-14s words %.3f\n", f.name, score);
        EXPECT_GE(score, f.words);
    }
}

TEST_F(PdfFixtures, PictureCountsMatchPdfimages) {
    for (const char* name : {"logo", "rotated", "many_pictures", "scanned", "structure", "form"}) {
        SCOPED_TRACE(name);
        const fs::path file = kMade / (std::string(name) + ".pdf");
        const auto listed =
            tavvel_test::run_process("/usr/bin/env", {"pdfimages", "-list", file.string()});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        // Counts rows by the third column of the listing. The heading and the dashed line have
        // neither type there and drop out without being skipped by number, as do soft masks, which
        // are listed under a type of their own.
        std::size_t theirs = 0;
        std::istringstream lines(listed.out);
        for (std::string l; std::getline(lines, l);) {
            std::istringstream cols(l);
            std::string page, num, type;
            cols >> page >> num >> type;
            if (type == "image" || type == "stencil") ++theirs;
        }
        convert::CancelFlag cancel{false};
        // Taken anew for each file and released at the end of the round, after the document, which
        // is declared later.
        auto lock = engine::EngineLock::acquire(cancel);
        ASSERT_TRUE(lock);
        auto doc = tavvel_test::with_source(
            file, [](const convert::SourceFile& s) { return engine::poppler().open(s); });
        ASSERT_TRUE(doc) << doc.error().message();
        std::size_t ours = 0;
        for (int i = 0; i < (*doc)->page_count(); ++i) {
            auto page = (*doc)->harvest_page(i, [] { return false; });
            ASSERT_TRUE(page);
            // Regions as harvested and not the assets of a conversion: many_pictures is expected
            // to keep 64 assets, and that number does not enter here.
            ours += page->regions.size();
        }
        EXPECT_EQ(ours, theirs);
    }
}

// Texts that must stand in the Markdown in this order, each whole.
struct InOrder {
    // The name within fixtures/pdf/tex; these files are read straight from the source tree.
    const char* file;
    std::vector<std::string> texts;
};

// A plain TEST and not a PdfFixtures one: nothing has to be made first, so it runs without
// LibreOffice and the other tools.
TEST(PdfTexFixtures, ColumnsAreReadInTurnAndTurnedTextAlongItsDirection) {
    const fs::path dir = kSources / "tex";
    const std::vector<InOrder> cases = {
        {"columns.pdf",
         {"### A title that runs across both of the columns",
          "The left column begins with this sentence about shin bones. Rivers keep running to "
          "the sea while the hills stay where they are, and the farmers watch the weather from "
          "their porches every morning.",
          "A second paragraph of the left column follows here, and it is long enough to wrap "
          "over a few lines of the narrow column before it ends.",
          "The right column starts after the left one is full. Its words jumped the gutter in "
          "the old reading, so this column checks that a column is read in turn, not line by "
          "line across the page."}},
        {"turned.pdf",
         {"Upright words of the page come first and run from left to right.",
          "This box is turned a quarter clockwise and", "reads downwards.", "Upside down",
          "And this box is turned the other way and", "reads upwards."}},
    };
    for (const InOrder& c : cases) {
        SCOPED_TRACE(c.file);
        auto doc = convert_file(dir / c.file);
        ASSERT_TRUE(doc) << doc.error().message();
        // `at` moves past every text found, so the next one must start after it. Text between two
        // entries is not checked, which is why the wrapped lines of the turned boxes are listed
        // one by one.
        std::size_t at = 0;
        for (const std::string& t : c.texts) {
            const std::size_t found = doc->markdown.find(t, at);
            EXPECT_NE(found, std::string::npos) << t << "\nin\n" << doc->markdown;
            // A missing text leaves `at` where it was, so the later ones are still looked for and
            // each gets its own report.
            if (found != std::string::npos) at = found + t.size();
        }
    }
}

struct Hostile {
    const char* file;
    std::string error;                  // the refusal, or empty for a conversion
    std::vector<std::string> contains;  // in the Markdown
};

// Damage is not always refused: with wrong places in its cross-reference table a file must still
// give its text, while one that is no PDF gets the reader's own message. The limits are checked
// well beyond their values, 10000 pages against 5000 and 300000 characters against 200000.
TEST_F(PdfFixtures, HostileFilesGiveTheirNamedOutcomesInBoundedMemory) {
    const std::vector<Hostile> cases = {
        {"pages_10000.pdf", "The PDF has 10000 pages; at most 5000 can be imported", {}},
        {"glyphs_300000.pdf",
         "Page 1 holds too much text to import (more than 200000 characters)",
         {}},
        {"damaged_xref.pdf",
         "",
         {"A file whose cross-reference table points at the wrong places."}},
        {"not_a_pdf.pdf", "This file could not be read as a PDF: Couldn't read xref table", {}},
        {"missing.pdf", "No such file or directory", {}},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.file);
        (void)tavvel_test::expect_bounded_conversion(kMade / "hostile" / c.file, c.error,
                                                     c.contains);
    }
}

TEST_F(PdfFixtures, PicturesThatDeclareTooManyPixelsAreLeftOutUndecoded) {
    // 300000 x 300000 pixels beside text and as a page of its own; a fair picture after.
    const auto out = tavvel_test::expect_bounded_conversion(
        kMade / "hostile" / "huge_image.pdf", "",
        {"A page whose picture is far too large to draw.",
         "<!-- [image omitted: too large] -->\n\nA page with a picture of fair size."});
    // The Markdown, assets and warnings are read from this result below, so nothing can go on
    // without it.
    ASSERT_TRUE(out);
    const std::string md = out->at("markdown").get<std::string>();
    std::size_t markers = 0;
    const std::string marker = "<!-- [image omitted: too large] -->";
    for (auto at = md.find(marker); at != std::string::npos; at = md.find(marker, at + 1))
        ++markers;
    // One marker for the picture beside text and one for the page that is nothing but a picture.
    // The single asset below is the fair picture, so the two large ones left no file behind.
    EXPECT_EQ(markers, 2u) << md;
    EXPECT_EQ(out->at("assets").size(), 1u);
    // Page 2 still counts as a scanned image though its picture was left out. The array is
    // compared whole, so the order of the warnings matters too.
    EXPECT_EQ(out->at("warnings"),
              nlohmann::json::array(
                  {"1 page is a scanned image (page 2); the text on it was not recognized",
                   "2 pictures were left out for declaring more than 100 million pixels (the "
                   "largest 300000 x 300000)"}));
}

TEST_F(PdfFixtures, OnlyRegularFilesAreRead) {
    tavvel_test::TempDir dir("pdf-special");
    for (const auto& c : tavvel_test::special_cases()) {
        SCOPED_TRACE(tavvel_test::special_kind_name(c.kind));
        const fs::path path = dir / "special.pdf";
        {
            // The inner block ends the special file's lifetime before its path is cleared for the
            // next case, which uses the same name.
            tavvel_test::SpecialFile special(c.kind, path);
            ASSERT_TRUE(special.made());
            auto r = convert_file(path);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.reason);
        }
        std::error_code ec;
        // remove_all also copes with a directory or a path already gone, and with an error code it
        // does not throw.
        fs::remove_all(path, ec);
    }
}

// Poppler's own engine, with a latch counted down the first time a page's drawing asks
// whether to stop: the conversion is then inside the page.
class LatchedEngine : public engine::Engine {
  public:
    explicit LatchedEngine(std::latch& inside) : inside_(inside) {}
    Result<std::unique_ptr<engine::Document>> open(const convert::SourceFile& source) override {
        // A failed open is handed on as it is, so error messages are those of the real engine.
        auto inner = engine::poppler().open(source);
        if (!inner) return tl::unexpected(inner.error());
        // The document refers to the latch and to stopped_inside, so the engine must outlive every
        // document it opens.
        return std::unique_ptr<engine::Document>(
            std::make_unique<Doc>(std::move(*inner), inside_, stopped_inside));
    }

  private:
    struct Doc : engine::Document {
        Doc(std::unique_ptr<engine::Document> d, std::latch& l, bool& stopped)
            : inner(std::move(d)), inside(l), stopped_inside(stopped) {}
        int page_count() const override { return inner->page_count(); }
        tl::expected<engine::PageHarvest, engine::PageError> harvest_page(
            int i, const engine::AbortCheck& abort) override {
            auto page = inner->harvest_page(i, [&] {
                // The check is asked many times, but the latch starts at 1 and counting it below
                // zero is undefined, so `told` lets just the first ask through.
                if (!told) {
                    told = true;
                    inside.count_down();
                }
                // The caller's answer is passed on unchanged: this wrapper reports progress and
                // stops nothing itself.
                return abort();
            });
            // Written anew after each page, so it tells about the last page harvested. A flag
            // noticed between pages leaves it false.
            stopped_inside = !page && page.error().failure == engine::PageFailure::Aborted;
            return page;
        }
        tl::expected<engine::Rendering, engine::PageError> render_page(
            int i, uint32_t w, bool shown, const engine::AbortCheck& abort) override {
            return inner->render_page(i, w, shown, abort);
        }
        std::unique_ptr<engine::Document> inner;
        std::latch& inside;
        bool told = false;
        bool& stopped_inside;
    };
    std::latch& inside_;

  public:
    bool stopped_inside = false;  // the page's drawing itself stopped, not a later check
};

// Poppler's own engine whose rendering sets the cancel flag at the `at`th time it asks
// whether to stop, and counts how often it asked.
class CancelInRender : public engine::Engine {
  public:
    CancelInRender(convert::CancelFlag& cancel, int at) : cancel_(cancel), at_(at) {}
    Result<std::unique_ptr<engine::Document>> open(const convert::SourceFile& source) override {
        auto inner = engine::poppler().open(source);
        if (!inner) return tl::unexpected(inner.error());
        return std::unique_ptr<engine::Document>(std::make_unique<Doc>(std::move(*inner), *this));
    }
    int asked = 0;

  private:
    struct Doc : engine::Document {
        Doc(std::unique_ptr<engine::Document> d, CancelInRender& o)
            : inner(std::move(d)), owner(o) {}
        int page_count() const override { return inner->page_count(); }
        tl::expected<engine::PageHarvest, engine::PageError> harvest_page(
            int i, const engine::AbortCheck& abort) override {
            // Not counted, so `asked` holds the asks of rendering alone.
            return inner->harvest_page(i, abort);
        }
        tl::expected<engine::Rendering, engine::PageError> render_page(
            int i, uint32_t w, bool shown, const engine::AbortCheck& abort) override {
            return inner->render_page(i, w, shown, counted(abort));
        }
        tl::expected<engine::Rendering, engine::PageError> render_rect(
            int i, uint32_t w, const engine::PixelRect& rect,
            const engine::AbortCheck& abort) override {
            // Forwarded like the full page. Without this override the base class's version would
            // run in place of poppler's, and its asks would not be counted the same way.
            return inner->render_rect(i, w, rect, counted(abort));
        }
        engine::AbortCheck counted(const engine::AbortCheck& abort) {
            // Holds the caller's check by reference, so the result may be used only during the
            // call it is passed to.
            return [this, &abort] {
                // == and not >=, so the flag is set once, at exactly that ask. It is set before
                // abort() is called, so this same ask can already answer stop.
                if (++owner.asked == owner.at_) owner.cancel_.store(true);
                return abort();
            };
        }
        std::unique_ptr<engine::Document> inner;
        CancelInRender& owner;
    };
    convert::CancelFlag& cancel_;
    int at_;
};

TEST_F(PdfFixtures, CancelStopsInsideAPicturesDecode) {
    // The page draws its one picture with a single operator: only a check made while the
    // picture is decoded can be asked this often, and stop there.
    convert::CancelFlag cancel{false};
    // The flag is set at the 50th ask. A page that asked just once per operator would not get that
    // far.
    CancelInRender engine(cancel, 50);
    const fs::path file = kMade / "hostile" / "slow_image.pdf";
    auto r = tavvel_test::with_source(file, [&](const convert::SourceFile& s) {
        return convert::pdf::convert_with(engine, s, "slow", file.string(), cancel);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Conversion cancelled");
    // Stopped at once: the decode asks once per 64 KiB, the page once more on its way out.
    EXPECT_GE(engine.asked, 50);
    // The 50 asks up to the flag leave room for fewer than ten more, so the decode cannot have run
    // on after it.
    EXPECT_LT(engine.asked, 60);
}

TEST_F(PdfFixtures, CancelStopsAPageOfEndlessOperatorsAndTheNextConversionRuns) {
    // The latch, the engine and the flag are declared before the future. Its destructor waits for
    // the thread, so they outlive whatever the thread still does with them.
    std::latch inside(1);
    LatchedEngine latched(inside);
    convert::CancelFlag cancel{false};
    const fs::path bomb = kMade / "hostile" / "operator_bomb.pdf";
    // launch::async is needed: a deferred task would not start until get(), and the wait on the
    // latch below would not end.
    auto running = std::async(std::launch::async, [&] {
        return tavvel_test::with_source(bomb, [&](const convert::SourceFile& s) {
            return convert::pdf::convert_with(latched, s, "bomb", bomb.string(), cancel);
        });
    });
    // Returns once the page's drawing has asked for the first time, so the flag is set in the
    // middle of a page and not before the conversion starts.
    inside.wait();
    const auto set_at = std::chrono::steady_clock::now();
    cancel.store(true);
    // Uncancelled, the page takes minutes; the bound only keeps a broken stop from hanging.
    ASSERT_EQ(running.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const auto stopped_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - set_at)
                                .count();
    std::printf("operator bomb stopped %lld ms after its cancel flag was set\n",
                static_cast<long long>(stopped_ms));
    // get() also orders the thread's write of stopped_inside before the read below, which is why a
    // plain bool is enough.
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Conversion cancelled");
    // The message alone would be the same for a stop between pages; this shows that the harvest of
    // the page itself came back as aborted.
    EXPECT_TRUE(latched.stopped_inside);

    // Runs in the same process after the cancelled one, so an engine or lock left in a bad state
    // by the stop would show here.
    auto next = convert_file(kMade / "structure.pdf");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(next->markdown.find("## Supply Agreement"), std::string::npos);
}

}  // namespace
