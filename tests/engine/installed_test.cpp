// Installed models: the record's JSON form, the folder layout that counts as installed, the
// lookup by id and quant, the record write, and the start-up KV-shape backfill.

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/installed.hpp"
#include "support/installed_models.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace installed = tavvel_lib::engine::installed;
using installed::ModelMetadata;
using installed::ModelRole;

// Checks the installed-model records on disk, from one record's JSON text up to a whole models
// folder. The ModelRecord tests compare written text byte for byte and feed altered copies of this
// minimal record to the parser. The ModelsFolder tests build a temporary tree of records and GGUF
// files, then list it, look models up by id and quant, write records and run the backfill that
// adds kv_bytes_per_token from a GGUF header. Two of them run writers side by side, since a reader
// must find one whole record at any moment.
const char* const kMinimalChat = R"({
  "id": "m",
  "display_name": "M",
  "role": "chat",
  "quant": "Q4_K_M",
  "size_bytes": 10,
  "context_length": 4096,
  "param_billions": null,
  "supports_tools": true,
  "supports_thinking": false,
  "sha256": "abc",
  "source_url": "https://example.test/m.gguf",
  "license": "mit",
  "downloaded_at": "2026-01-02T03:04:05Z"
})";

// The role and the two supports flags are not set on the first record, so its text also pins their
// defaults: chat, true and false. An absent param_billions is still written, as null, while the
// other absent optionals leave no key.
TEST(ModelRecord, WritesKeysInOrderAndLeavesOutAbsentOptionals) {
    ModelMetadata chat;
    chat.id = "m";
    chat.display_name = "M";
    chat.quant = "Q4_K_M";
    chat.size_bytes = 10;
    chat.context_length = 4096;
    chat.sha256 = "abc";
    chat.source_url = "https://example.test/m.gguf";
    chat.license = "mit";
    chat.downloaded_at = "2026-01-02T03:04:05Z";
    EXPECT_EQ(installed::to_pretty_text(chat), kMinimalChat);

    ModelMetadata full = chat;
    full.role = ModelRole::Embedding;
    // More than 32 bits can hold, so a size cut to 32 bits would show in the text.
    full.size_bytes = 65369017728;
    // Must come out as 0.57. Widened to double, the same float would print as 0.5699999928 and so
    // on.
    full.param_billions = 0.57f;
    full.active_param_billions = 3.6f;
    full.kv_bytes_per_token = 32768;
    full.supports_tools = false;
    full.supports_thinking = true;
    full.pooling = "cls";
    full.dimensions = 1024;
    full.query_prefix = "search_query: ";
    full.document_prefix = "search_document: ";
    EXPECT_EQ(installed::to_json(full).dump(),
              R"({"id":"m","display_name":"M","role":"embedding","quant":"Q4_K_M",)"
              R"("size_bytes":65369017728,"context_length":4096,"param_billions":0.57,)"
              R"("active_param_billions":3.6,"kv_bytes_per_token":32768,"supports_tools":false,)"
              R"("supports_thinking":true,"pooling":"cls","dimensions":1024,)"
              R"("query_prefix":"search_query: ","document_prefix":"search_document: ",)"
              R"("sha256":"abc","source_url":"https://example.test/m.gguf","license":"mit",)"
              R"("downloaded_at":"2026-01-02T03:04:05Z"})");
    // The way back through the parser must restore each field, the floats included, because the
    // records are compared as a whole.
    auto back = installed::parse_metadata(installed::to_pretty_text(full));
    ASSERT_TRUE(back) << back.error().full_message();
    EXPECT_EQ(*back, full);

    // A float that is not finite goes out as null.
    ModelMetadata odd = chat;
    odd.param_billions = std::numeric_limits<float>::infinity();
    EXPECT_EQ(installed::to_json(odd)["param_billions"], nullptr);
}

// kMinimalChat with one member replaced (or removed, when `value` is empty).
std::string with(const std::string& key, const std::string& value) {
    auto j = tavvel_lib::Json::parse(kMinimalChat);
    // An empty value removes the key, which is not the same as "null", a member that is present.
    // Other values are parsed as JSON, so a string has to bring its own quotes, as in R"("Chat")".
    if (value.empty()) {
        j.erase(key);
    } else {
        j[key] = tavvel_lib::Json::parse(value);
    }
    return j.dump();
}

TEST(ModelRecord, ReadingRules) {
    const struct {
        const char* name;
        std::string text;
        bool readable;
    } cases[] = {
        {"as written", kMinimalChat, true},
        {"unknown key", with("extra", R"({"a":1})"), true},
        {"no supports_tools", with("supports_tools", ""), true},
        {"no param_billions", with("param_billions", ""), true},
        {"null optional", with("kv_bytes_per_token", "null"), true},
        {"role in capitals", with("role", R"("Chat")"), false},
        {"role unknown", with("role", R"("rerank")"), false},
        {"negative context", with("context_length", "-1"), false},
        {"context past u32", with("context_length", "4294967296"), false},
        {"context as text", with("context_length", R"("4096")"), false},
        {"fractional size", with("size_bytes", "1.5"), false},
        {"float past f32", with("param_billions", "1e300"), false},
        {"no sha256", with("sha256", ""), false},
        {"no id", with("id", ""), false},
        {"null required", with("license", "null"), false},
        {"boolean as text", with("supports_thinking", R"("true")"), false},
        {"key given twice", R"({"id":"m","id":"n"})", false},
        {"not an object", "[1]", false},
        {"trailing bytes", std::string(kMinimalChat) + "x", false},
    };
    for (const auto& c : cases) {
        auto r = installed::parse_metadata(c.text);
        EXPECT_EQ(r.has_value(), c.readable) << c.name;
    }
    // With the key gone, tools default to true and thinking to false, so a record that lacks them
    // still reads.
    auto defaults = installed::parse_metadata(with("supports_tools", ""));
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->supports_tools);
    EXPECT_FALSE(defaults->supports_thinking);
    auto no_thinking = installed::parse_metadata(with("supports_thinking", ""));
    ASSERT_TRUE(no_thinking);
    EXPECT_FALSE(no_thinking->supports_thinking);
    // The null that the writer puts out for an unknown size reads back as no value, not as zero.
    auto null_params = installed::parse_metadata(kMinimalChat);
    ASSERT_TRUE(null_params);
    EXPECT_EQ(null_params->param_billions, std::nullopt);
}

// Gives each test a temporary folder whose models subfolder does not exist until something is
// installed, so the empty start can be tested as well.
class ModelsFolder : public ::testing::Test {
  protected:
    fs::path models() const { return dir_ / "models"; }
    // Returns the path of the GGUF, not of the record: tests delete that file or compare it with
    // gguf_path. Without a folder name the model goes under its id.
    fs::path add(const ModelMetadata& m, const std::string& folder = {}) {
        return install_model(models(), m, gguf_header(), 4096, folder);
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const auto& m : installed::read_installed(models())) {
            out.push_back(m.metadata.id + "/" + m.metadata.quant);
        }
        // Directory order is unspecified, so the names are sorted before they are compared.
        // Duplicates stay in, which the test with a linked folder relies on.
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir dir_;
};

TEST_F(ModelsFolder, OnlyARecordBesideARegularGgufCounts) {
    // A missing models folder reads as nothing installed, not as an error.
    EXPECT_TRUE(installed::read_installed(models()).empty());  // no folder at all
    EXPECT_EQ(installed::find_installed(models(), "a"), std::nullopt);

    add(sample_record("a", "Q4_K_M"));
    // The record's id is the model's, whatever its folder is called.
    const auto renamed = add(sample_record("b", "Q8_0"), "not-b");
    // A GGUF without a record.
    fs::create_directories(models() / "c");
    ASSERT_TRUE(make_sparse_file(models() / "c/Q4_K_M.gguf", 100));
    // A record without its GGUF.
    const auto orphan = add(sample_record("d", "Q4_K_M"));
    // Takes away the GGUF that add() has just made, leaving the record alone.
    fs::remove(orphan);
    // Records in the wrong places, or under transient names.
    const std::string record = installed::to_pretty_text(sample_record("e", "Q4_K_M"));
    // This pair lies one level too high, and the one under e/deeper one level too low; a record
    // counts directly inside a model folder.
    write_file(models() / "Q4_K_M.json", record);
    make_sparse_file(models() / "Q4_K_M.gguf", 10);
    write_file(models() / "e/deeper/Q4_K_M.json", record);
    make_sparse_file(models() / "e/deeper/Q4_K_M.gguf", 10);
    write_file(models() / "e/Q4_K_M.json.tmp", record);
    write_file(models() / "e/Q4_K_M.JSON", record);
    make_sparse_file(models() / "e/Q4_K_M.gguf.part", 10);
    // A proper GGUF in e/, so the names of the records beside it are all that keeps "e" out of the
    // list.
    make_sparse_file(models() / "e/Q4_K_M.gguf", 10);
    // A broken record beside a real file.
    write_file(models() / "f/Q4_K_M.json", "{\"id\":");
    // The GGUF is present, so the model is left out because of its record, which breaks off in
    // mid-object.
    make_sparse_file(models() / "f/Q4_K_M.gguf", 10);

    // Must be in place before listed(), which does the reading that logs the two lines checked
    // below.
    tavvel_lib::log::Capture log;
    EXPECT_EQ(listed(), (std::vector<std::string>{"a/Q4_K_M", "b/Q8_0"}));
    EXPECT_TRUE(log.contains("[engine] metadata " + (models() / "d/Q4_K_M.json").string() +
                             " has no matching GGUF — skipping"));
    EXPECT_TRUE(log.contains("[engine] skipping bad model metadata: parsing " +
                             (models() / "f/Q4_K_M.json").string() + ": "));
    // The lookup goes by the id in the record, so "b" is found although its folder is called
    // not-b.
    auto b = installed::find_installed(models(), "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->gguf_path, renamed);
}

// An entry that blocks when it is opened or read would hang the listing, and the test with it, so
// the kind of file has to be checked before its content is touched.
TEST_F(ModelsFolder, SpecialFilesAreSkippedWithoutWaiting) {
    add(sample_record("good", "Q4_K_M"));
    const std::string record = installed::to_pretty_text(sample_record("x", "Q4_K_M"));
    // Keeps the special files' owners alive until the listing is done.
    std::vector<std::unique_ptr<SpecialFile>> specials;
    int n = 0;
    for (const auto& c : special_cases()) {
        // A special file in place of the record, and one in place of the GGUF.
        const auto a = models() / ("rec" + std::to_string(n));
        fs::create_directories(a);
        specials.push_back(std::make_unique<SpecialFile>(c.kind, a / "Q4_K_M.json"));
        make_sparse_file(a / "Q4_K_M.gguf", 10);
        // The counter goes up here, after both folders of the case have used the same number.
        const auto b = models() / ("gguf" + std::to_string(n++));
        write_file(b / "Q4_K_M.json", record);
        specials.push_back(std::make_unique<SpecialFile>(c.kind, b / "Q4_K_M.gguf"));
        ASSERT_TRUE(specials.back()->made()) << special_kind_name(c.kind);
    }
    // A model folder that is a link to a folder counts; one to /dev/zero does not.
    fs::create_symlink(models() / "good", models() / "linked");
    fs::create_symlink("/dev/zero", models() / "zero");
    // "good" appears twice, once through its own folder and once through the link; the listing
    // does not merge them.
    EXPECT_EQ(listed(), (std::vector<std::string>{"good/Q4_K_M", "good/Q4_K_M"}));
}

TEST_F(ModelsFolder, FindsTheQuantAskedForElseAnotherOfTheSameId) {
    add(sample_record("qwen", "Q4_K_M"));
    add(sample_record("qwen", "Q8_0"));
    add(sample_record("bge", "F16", ModelRole::Embedding));
    // An exact quant wins. Failing that, another quant of the same id is returned, so a caller
    // that needs the exact one must compare the result: "f16" finds F16 by this fallback, not by
    // ignoring case. The id has no fallback, and "BGE" finds nothing.
    const struct {
        const char* id;
        std::optional<std::string_view> quant;
        std::optional<std::string> found_id;
        // nullopt: any installed quant of that id will do.
        std::optional<std::string> found_quant;
    } cases[] = {
        {"qwen", "Q8_0", "qwen", "Q8_0"},
        {"qwen", "Q4_K_M", "qwen", "Q4_K_M"},
        {"qwen", "Q5_K_M", "qwen", std::nullopt},  // not installed in that quant: another one
        {"qwen", std::nullopt, "qwen", std::nullopt},
        {"bge", "f16", "bge", "F16"},  // quants compared exactly, then any quant of the id
        {"BGE", std::nullopt, std::nullopt, std::nullopt},  // ids compared exactly
        {"nothing", "F16", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = installed::find_installed(models(), c.id, c.quant);
        ASSERT_EQ(m.has_value(), c.found_id.has_value()) << c.id;
        // Both sides are empty here, as the assertion above has shown, so there is nothing to look
        // into.
        if (!m) continue;
        EXPECT_EQ(m->metadata.id, *c.found_id);
        // Where either quant would do, which one comes back is left open.
        if (c.found_quant) EXPECT_EQ(m->metadata.quant, *c.found_quant) << c.id;
        EXPECT_EQ(m->gguf_path, models() / m->metadata.id / (m->metadata.quant + ".gguf"));
    }
}

TEST_F(ModelsFolder, WriteMakesTheFolderAndReplacesOnlyTheRecord) {
    const auto path = models() / "new/deep/Q4_K_M.json";
    // Neither new/ nor deep/ exists yet; the write creates the whole chain of folders.
    ASSERT_TRUE(installed::write_metadata(path, sample_record("new", "Q4_K_M")));
    EXPECT_EQ(read_file(path), installed::to_pretty_text(sample_record("new", "Q4_K_M")));
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(read_file(path).back(), '}');

    // A link in the record's place is replaced; the file it named is left alone.
    const auto outside = dir_ / "outside.json";
    write_file(outside, "keep me");
    const auto linked = models() / "l/Q4_K_M.json";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(outside, linked);
    ASSERT_TRUE(installed::write_metadata(linked, sample_record("l", "Q4_K_M")));
    // The new record is moved over the link itself. Writing through the link would have
    // overwritten outside.json.
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(read_file(outside), "keep me");

    // Each failing step names itself; no temporary file is left behind.
    write_file(dir_ / "file", "x");
    // The parent path runs through a regular file, so creating the folder fails before anything is
    // written.
    auto no_dir = installed::write_metadata(dir_ / "file/sub/Q.json", sample_record("x", "Q"));
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message(), "creating model dir " + (dir_ / "file/sub").string());
    const auto blocked = models() / "b/Q.json";
    // A folder with something in it stands where the record should go, so the last step, the
    // rename, is the one that fails.
    fs::create_directories(blocked / "inside");
    auto no_rename = installed::write_metadata(blocked, sample_record("b", "Q"));
    ASSERT_FALSE(no_rename);
    EXPECT_EQ(no_rename.error().message(), "finalizing metadata " + blocked.string());
    int entries = 0;
    for (const auto& e : fs::directory_iterator(blocked.parent_path())) entries += e.exists();
    // The one entry is the blocking folder; the temporary file must be gone even though the write
    // failed.
    EXPECT_EQ(entries, 1);
}

TEST_F(ModelsFolder, TwoWritersOfOneRecordNeverMixTheirBytes) {
    auto a = sample_record("m", "Q4_K_M");
    auto b = a;
    // The two texts differ greatly in length, so a short record written over a long one, or a read
    // of half a record, would give text that is neither a nor b.
    b.display_name = std::string(5000, 'b');  // a longer text than a's
    b.kv_bytes_per_token = 2048;
    const auto path = models() / "m/Q4_K_M.json";
    // Puts a first record in place, so the reading loop below finds a file from its first round
    // on.
    ASSERT_TRUE(installed::write_metadata(path, a));
    make_sparse_file(models() / "m/Q4_K_M.gguf", 10);

    constexpr int kRounds = 300;
    // Counts three arrivals, the two writers and this thread, so that writes and reads overlap
    // from the start.
    std::latch start(3);
    std::atomic<int> failures{0};
    auto writer = [&](const ModelMetadata& m) {
        start.arrive_and_wait();
        // A failed write adds one. The total is checked after both joins, when no writer can
        // change it.
        for (int i = 0; i < kRounds; ++i) failures += !installed::write_metadata(path, m);
    };
    std::thread t1(writer, a);
    std::thread t2(writer, b);
    start.arrive_and_wait();
    int torn = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto r = installed::parse_metadata(read_file(path));
        // Counts a round as torn if the text does not parse or parses to anything but exactly a or
        // b.
        torn += !(r && (*r == a || *r == b));
    }
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0);
    auto last = installed::parse_metadata(read_file(path));
    ASSERT_TRUE(last);
    EXPECT_TRUE(*last == a || *last == b);
    // Nothing but the pair is left in the folder.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(path.parent_path())) entries += e.exists();
    // The record and its GGUF. A temporary file left by any of the 600 writes would raise the
    // count.
    EXPECT_EQ(entries, 2);
}

TEST_F(ModelsFolder, BackfillRecordsTheKvShapeOfChatModelsOnce) {
    // 4 layers x 2 KV heads x (64 + 64) x 2 bytes.
    constexpr uint64_t kShape = 2048;
    const auto plain = sample_record("plain", "Q4_K_M");
    install_model(models(), plain, gguf_header(), 1 << 20);
    // An unknown key in the record does not survive the rewrite.
    {
        // Overwrites the record that install_model() wrote with the same one plus an unknown key.
        auto j = installed::to_json(plain);
        j["note"] = "dropped";
        write_file(models() / "plain/Q4_K_M.json", j.dump(2));
    }
    auto known = sample_record("known", "Q8_0");
    // Deliberately not the 2048 that the header would give, so a backfill that touched this record
    // would show.
    known.kv_bytes_per_token = 777;
    install_model(models(), known, gguf_header(), 4096);
    install_model(models(), sample_record("embed", "F16", ModelRole::Embedding), gguf_header(),
                  4096);
    AttentionShape shapeless;
    // Without a layer count the product above cannot be formed, although the header itself is
    // readable.
    shapeless.block_count.reset();
    install_model(models(), sample_record("shapeless", "Q4_K_M"), gguf_header(shapeless), 4096);
    // The header breaks off after five bytes, so reading it fails. That is logged apart from a
    // header that reads but has no usable shape.
    install_model(models(), sample_record("broken", "Q4_K_M"), "GGUF\x03", 4096);
    const auto untouched = [&](const char* rel) { return read_file(models() / rel); };
    // Copies of the three texts from before the run, to show byte for byte that the backfill did
    // not rewrite them.
    const std::string before_known = untouched("known/Q8_0.json");
    const std::string before_embed = untouched("embed/F16.json");
    const std::string before_shapeless = untouched("shapeless/Q4_K_M.json");

    tavvel_lib::log::Capture log;
    // The count is of records rewritten: one of the five. The others have a value already, are not
    // chat models, lack a shape or cannot be read.
    EXPECT_EQ(installed::backfill_kv_bytes(models()), 1u);
    EXPECT_TRUE(log.contains("[engine] kv backfill: 'plain' Q4_K_M = 2048 B/token"));
    EXPECT_TRUE(
        log.contains("[engine] kv backfill: 'shapeless' Q4_K_M has no usable attention "
                     "shape in its header; keeping the heuristic"));
    EXPECT_TRUE(log.contains("[engine] kv backfill: cannot read the header of 'broken' Q4_K_M: "));

    auto rewritten = installed::find_installed(models(), "plain");
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->metadata.kv_bytes_per_token, kShape);
    auto expected = plain;
    expected.kv_bytes_per_token = kShape;
    // Built from plain, which has no "note", so equal text proves that the added key was dropped.
    EXPECT_EQ(untouched("plain/Q4_K_M.json"), installed::to_pretty_text(expected));
    EXPECT_EQ(untouched("known/Q8_0.json"), before_known);
    EXPECT_EQ(untouched("embed/F16.json"), before_embed);
    EXPECT_EQ(untouched("shapeless/Q4_K_M.json"), before_shapeless);

    // The next start finds nothing left to do but the shapeless file.
    EXPECT_EQ(installed::backfill_kv_bytes(models()), 0u);
    TempDir empty;
    // A models folder that does not exist gives zero as well, so a first start needs no special
    // case.
    EXPECT_EQ(installed::backfill_kv_bytes(empty / "models"), 0u);
}

TEST_F(ModelsFolder, BackfillBesideAnInstallerLeavesOneWholeRecord) {
    const auto plain = sample_record("m", "Q4_K_M");
    install_model(models(), plain, gguf_header(), 4096);
    auto fresh = sample_record("m", "Q4_K_M");
    // After a backfill, plain carries 2048 just as fresh does; the checksum still tells the two
    // apart.
    fresh.sha256 = std::string(64, 'f');
    fresh.kv_bytes_per_token = 2048;
    const auto path = models() / "m/Q4_K_M.json";
    constexpr int kRounds = 100;
    std::latch start(2);
    std::thread installer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds put back a record without the value, which gives the backfill work to do
            // again. The last round, 99, writes fresh.
            auto w = installed::write_metadata(path, i % 2 ? fresh : plain);
            EXPECT_TRUE(w);
        }
    });
    start.arrive_and_wait();
    // How many records a run rewrites depends on the timing here, so the count is ignored.
    for (int i = 0; i < kRounds; ++i) (void)installed::backfill_kv_bytes(models());
    installer.join();
    auto last = installed::parse_metadata(read_file(path));
    ASSERT_TRUE(last) << read_file(path);
    auto backfilled = plain;
    backfilled.kv_bytes_per_token = 2048;
    // A backfill that read plain before the installer's last write may finish after it and leave
    // plain with 2048 added. That is accepted; a mixture of two records is not.
    EXPECT_TRUE(*last == plain || *last == fresh || *last == backfilled);
}

}  // namespace
}  // namespace tavvel_test
