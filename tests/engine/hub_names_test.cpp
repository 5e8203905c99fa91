// The texts of the hub client and the model names made from hub files: which repository ids,
// revisions and file paths may enter an address, the search URL, split parts, the next-page
// link, the gated state, and the ids, quants and display names a download is filed under.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/download_names.hpp"
#include "engine/hub_names.hpp"
#include "engine/hub_repo.hpp"
#include "engine/hub_search.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::engine::hf_search;
namespace dl = tavvel_lib::engine::downloader;

// These tests run the hub's text helpers over tables of inputs and expected results, without any
// network call. Most tables are looped over with EXPECT, so one bad row is reported with its input
// and the rest still run; ASSERT is used where later lines would dereference a result that must
// exist. The first tests cover what goes into an address and what comes back in a header or field,
// the middle ones the names a download gets, and the last two parse whole JSON answers. The tests
// share no state and can run in any order.
struct Check {
    const char* text;
    bool valid;
};

// An id needs exactly one slash with text on both sides, and neither side may start with a dot.
// Percent signs are refused too, so an already encoded slash such as %2f cannot pass as part of a
// name.
TEST(HubNames, RepositoryIdsRevisionsAndFilePaths) {
    for (const auto& c : std::vector<Check>{{"org/model", true},
                                            {"Org-1/my_model.v2", true},
                                            {"org/model/x", false},
                                            {"org/", false},
                                            {"/model", false},
                                            {".org/model", false},
                                            {"org/.model", false},
                                            {"org/my model", false},
                                            {"org", false},
                                            {"org/mo%2fdel", false},
                                            {"", false}}) {
        EXPECT_EQ(is_valid_repo(c.text), c.valid) << c.text;
    }
    // Slashes are allowed here, unlike inside either half of a repository id, because refs/pr/1 is
    // a valid revision. A question mark or hash would start the query or fragment of a URL, and
    // two dots in a row are refused even inside a word.
    for (const auto& c : std::vector<Check>{{"main", true},
                                            {"refs/pr/1", true},
                                            {"v1.0_rc-2", true},
                                            {"", false},
                                            {"a..b", false},
                                            {"main?x=1", false},
                                            {"ma in", false},
                                            {"main#frag", false}}) {
        EXPECT_EQ(is_valid_revision(c.text), c.valid) << c.text;
    }
    // The extension matches in upper or lower case, and a bare .gguf is enough of a name. Folders
    // are fine, but not a leading slash or a .. step.
    for (const auto& c : std::vector<Check>{{"Q4/model.GGUF", true},
                                            {"model.gguf", true},
                                            {".gguf", true},
                                            {"/model.gguf", false},
                                            {"a/../b.gguf", false},
                                            {"model.bin", false},
                                            {"my model.gguf", false},
                                            {"model.gguf?download=true", false},
                                            {"", false}}) {
        EXPECT_EQ(is_valid_gguf_file(c.text), c.valid) << c.text;
    }
}

TEST(HubNames, PercentEncodingOfTheSearchText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Encoding goes byte by byte, so a two-byte UTF-8 letter becomes two escapes, %C3%A9. The
    // unreserved marks - . _ ~ stay as they are. Escaping & and = keeps the search text from
    // adding a parameter of its own.
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"a b/c", "a%20b%2Fc"},
                                           {"\xC3\xA9", "%C3%A9"},
                                           {"Az09-._~", "Az09-._~"},
                                           {"&sort=x", "%26sort%3Dx"}}) {
        EXPECT_EQ(urlencode(c.in), c.out) << c.in;
    }
}

TEST(HubNames, SearchUrlSortsAndPageSizes) {
    struct Case {
        std::optional<std::string> sort;
        uint32_t size;
        const char* tail;
    };
    // The sort must match a known name exactly: "Downloads" and "trending" are not refused but
    // fall back to downloads, as does a missing sort. The page size is clamped to 1 through 100,
    // so 0 becomes 1 and 500 becomes 100.
    for (const auto& c :
         std::vector<Case>{{std::nullopt, 30, "sort=downloads&direction=-1&limit=30"},
                           {"likes", 0, "sort=likes&direction=-1&limit=1"},
                           {"lastModified", 500, "sort=lastModified&direction=-1&limit=100"},
                           {"trending", 30, "sort=downloads&direction=-1&limit=30"},
                           {"Downloads", 30, "sort=downloads&direction=-1&limit=30"},
                           {"", 30, "sort=downloads&direction=-1&limit=30"}}) {
        // The fields are filled by position: search text, sort, cursor, page size. Reordering them
        // in SearchParams would change what these rows test.
        SearchParams p{"q", c.sort, std::nullopt, c.size};
        EXPECT_EQ(search_url("https://hub", p),
                  std::string("https://hub/api/models?filter=gguf&search=q&") + c.tail);
    }
    // An empty search text keeps its parameter with no value instead of dropping it.
    EXPECT_EQ(search_url("https://hub", {"", std::nullopt, std::nullopt, 30}),
              "https://hub/api/models?filter=gguf&search=&sort=downloads&direction=-1&limit=30");
    // A cursor is the whole URL; nothing else of the parameters is used.
    EXPECT_EQ(search_url("https://hub", {"ignored", "likes", "https://hub/next?p=2", 5}),
              "https://hub/next?p=2");
}

TEST(HubNames, SplitParts) {
    struct Case {
        const char* path;
        std::optional<SplitInfo> split;
    };
    // Part 0 is accepted but a total of 0 is not. Unpadded numbers, numbers of unequal width, a
    // letter among the digits and a missing name before the part number all mean "not split". Ten
    // nines are more than a 32-bit unsigned number can hold, and that row also gives no split
    // instead of a wrapped value.
    for (const auto& c : std::vector<Case>{{"model-00001-of-00003.gguf", SplitInfo{1, 3}},
                                           {"sub/Model-00002-of-00004.GGUF", SplitInfo{2, 4}},
                                           {"m-00000-of-00002.gguf", SplitInfo{0, 2}},
                                           {"model-1-of-3.gguf", std::nullopt},
                                           {"model-01-of-003.gguf", std::nullopt},
                                           {"model-00001-of-00000.gguf", std::nullopt},
                                           {"model-9999999999-of-9999999999.gguf", std::nullopt},
                                           {"model-00001-of-00002.bin", std::nullopt},
                                           {"00001-of-00002.gguf", std::nullopt},
                                           {"model-0a-of-02.gguf", std::nullopt},
                                           {"model.gguf", std::nullopt}}) {
        EXPECT_EQ(detect_split(c.path), c.split) << c.path;
    }
}

TEST(HubNames, NextPageLink) {
    struct Case {
        const char* link;
        std::optional<std::string> next;
    };
    // Entries are read from left to right until one is marked next, so a prev link in front is
    // skipped. An entry without its angle brackets ends the search: the third row yields nothing
    // although a good next link follows it.
    for (const auto& c : std::vector<Case>{
             {"<https://h/api/models?cursor=abc>; rel=\"next\"", "https://h/api/models?cursor=abc"},
             {"<https://h/p1>; rel=\"prev\", <https://h/p3>; rel=\"next\"", "https://h/p3"},
             {"no bracket; rel=\"prev\", <https://h/p3>; rel=\"next\"", std::nullopt},
             {"<https://h/p1>; rel=\"prev\"", std::nullopt},
             {"<https://h/p1; rel=\"next\"", std::nullopt},
             {"", std::nullopt}}) {
        EXPECT_EQ(parse_next_link(c.link), c.next) << c.link;
    }
}

TEST(HubNames, GatedStates) {
    struct Case {
        const char* json;  // nullptr: absent
        std::optional<GatedState> state;
    };
    // Only the exact lower-case "auto" gives Auto; "Auto" and a plain true both read as Manual. A
    // number or an object is an error and not a default.
    for (const auto& c : std::vector<Case>{{nullptr, GatedState::No},
                                           {"null", GatedState::No},
                                           {"false", GatedState::No},
                                           {"true", GatedState::Manual},
                                           {"\"auto\"", GatedState::Auto},
                                           {"\"Auto\"", GatedState::Manual},
                                           {"\"manual\"", GatedState::Manual},
                                           {"1", std::nullopt},
                                           {"{}", std::nullopt}}) {
        // The pointer tells an absent field from a JSON null, though both give No. The empty Json
        // is only a placeholder and is never passed on.
        const Json value = c.json ? Json::parse(c.json) : Json();
        auto got = read_gated(c.json ? &value : nullptr);
        if (c.state) {
            // The first row has a null text; GoogleTest prints a null char pointer as (null), so a
            // failure there can still be reported.
            ASSERT_TRUE(got) << c.json;
            EXPECT_EQ(*got, *c.state) << c.json;
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error().message(),
                      "data did not match any variant of untagged enum RawGated");
        }
    }
}

TEST(HubNames, SafeComponentsAndSanitizing) {
    // A single dot passes, while two in a row are refused anywhere in the text. Both kinds of
    // slash are refused, whatever the platform.
    for (const auto& c : std::vector<Check>{{"Q4_K_M", true},
                                            {".", true},
                                            {"", false},
                                            {"a/b", false},
                                            {"a\\b", false},
                                            {"a..b", false}}) {
        EXPECT_EQ(dl::is_safe_component(c.text), c.valid) << c.text;
    }
    // The length of 3 keeps the zero byte and the b after it; built from the literal alone, the
    // string would end after the a and pass.
    EXPECT_FALSE(dl::is_safe_component(std::string("a\0b", 3)));
    struct Case {
        std::string in;
        const char* out;
    };
    // Each pair of dots becomes one underscore, from the left: "a...b" gives a_ and then the dot
    // left over, "a....b" gives two underscores. Outer dots are trimmed only after that, so ".."
    // ends as "_" and not as the "model" used for empty text. A valid UTF-8 letter becomes one
    // underscore however many bytes it has, but each invalid byte gets its own.
    for (const auto& c : std::vector<Case>{{"unsloth/Qwen3.5-9B-GGUF", "unsloth_Qwen3.5-9B-GGUF"},
                                           {"a b", "a_b"},
                                           {"a...b", "a_.b"},
                                           {"a....b", "a__b"},
                                           {".hidden.", "hidden"},
                                           {"", "model"},
                                           {"..", "_"},
                                           {"caf\xC3\xA9", "caf_"},
                                           {"\xFF\xFE", "__"}}) {
        const std::string got = dl::sanitize_component(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        // Whatever comes in, the result has to pass the check tested above.
        EXPECT_TRUE(dl::is_safe_component(got)) << c.in;
    }
}

TEST(HubNames, QuantLabelsFromFileNames) {
    // Case does not matter, and Q or IQ needs a digit after it. F16, FP16 and BF16 count, but F8
    // does not, nor does MXFP4 despite the FP4 at its end.
    for (const auto& c : std::vector<Check>{{"Q4_K_M", true},
                                            {"q8_0", true},
                                            {"F16", true},
                                            {"FP16", true},
                                            {"bf16", true},
                                            {"IQ2_XS", true},
                                            {"MXFP4", false},
                                            {"Q", false},
                                            {"IQ", false},
                                            {"F8", false}}) {
        EXPECT_EQ(dl::is_quant_token(c.text), c.valid) << c.text;
    }
    struct Case {
        const char* name;
        const char* quant;
    };
    // The label is returned in upper case and may follow a dash, a dot or an underscore. With two
    // labels the later one wins, so m-Q4_0-Q8_0 gives Q8_0. Without a label the file name less its
    // extension is used in its own case; the mixed-case .Gguf is not taken for an extension and
    // stays.
    for (const auto& c :
         std::vector<Case>{{"Qwen3.5-9B-Q4_K_M.gguf", "Q4_K_M"},
                           {"Bielik-11B-v3.0-Instruct.Q8_0.gguf", "Q8_0"},
                           {"nomic-embed-text-v1.5.f16.gguf", "F16"},
                           {"bge-m3-FP16.gguf", "FP16"},
                           {"mistralai_Mistral-Small-3.2-24B-Instruct-2506-Q4_K_M.gguf", "Q4_K_M"},
                           {"gpt-oss-20b-MXFP4.gguf", "gpt-oss-20b-MXFP4"},
                           {"model_q5_k_m.gguf", "Q5_K_M"},
                           {"m-Q4_0-Q8_0.gguf", "Q8_0"},
                           {"sub/dir/x-IQ3_M.GGUF", "IQ3_M"},
                           {"model.Gguf", "model.Gguf"}}) {
        EXPECT_EQ(dl::quant_from_filename(c.name), c.quant) << c.name;
    }
}

TEST(HubNames, DisplayNames) {
    struct Case {
        std::optional<std::string> name;
        const char* repo;
        const char* out;
    };
    // A given name is trimmed, and a blank one counts as missing. The fallback is the part after
    // the slash, less a suffix of exactly -GGUF or -gguf; the mixed-case -Gguf stays, and an id
    // without a slash is used whole.
    for (const auto& c :
         std::vector<Case>{{"  Named Model \t", "o/r", "Named Model"},
                           {"   ", "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B"},
                           {std::nullopt, "ibm-granite/granite-4.1-8b-GGUF", "granite-4.1-8b"},
                           {std::nullopt, "o/r-gguf", "r"},
                           {std::nullopt, "o/r-Gguf", "r-Gguf"},
                           {std::nullopt, "plain", "plain"}}) {
        EXPECT_EQ(dl::hf_display_name(c.name, c.repo), c.out) << c.repo;
    }
    // The slash becomes two underscores here, while sanitize_component turns the same id into a
    // name with one.
    EXPECT_EQ(hub_model_id("unsloth/Qwen3.5-9B-GGUF"), "unsloth__Qwen3.5-9B-GGUF");
}

TEST(HubTree, KeepsGgufFilesSortedWithLfsSizesAndSplits) {
    auto tree = parse_tree(R"([
        {"path": "README.md", "size": 10},
        {"path": "b-Q8_0.gguf", "size": 100},
        {"path": "a/model-00001-of-00002.gguf", "size": 5, "lfs": {"oid": "ab", "size": 700}},
        {"path": "B.GGUF", "size": 33, "lfs": {"oid": "cd", "size": 0}},
        {"path": "model.safetensors", "size": 9, "lfs": {"oid": "ef", "size": 9}},
        {"path": "c.gguf", "lfs": null, "type": "file"}
    ])");
    ASSERT_TRUE(tree) << tree.error().full_message();
    const auto files = gguf_files_from_tree(*tree);
    // README.md and model.safetensors drop out of the six entries. The ASSERT stops the test
    // before the indexing below could run past the end.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, "B.GGUF");  // upper case sorts first
    EXPECT_EQ(files[0].size, 33u);       // an LFS size of 0 falls back
    EXPECT_EQ(files[1].path, "a/model-00001-of-00002.gguf");
    // The LFS size replaces the outer one, which is 5 here.
    EXPECT_EQ(files[1].size, 700u);
    EXPECT_EQ(files[1].split, (SplitInfo{1, 2}));
    EXPECT_EQ(files[2].path, "b-Q8_0.gguf");
    EXPECT_EQ(files[2].split, std::nullopt);
    EXPECT_EQ(files[3].path, "c.gguf");
    // An entry with no size is kept with 0, and an lfs of null reads as if it were absent.
    EXPECT_EQ(files[3].size, 0u);

    // One bad entry fails the whole answer. In turn: the root is not an array, the path is
    // missing, the lfs has no oid, the size is negative, and a key appears twice.
    for (const char* bad :
         {R"({"path": "x"})", R"([{"size": 1}])", R"([{"path": "x", "lfs": {"size": 1}}])",
          R"([{"path": "x", "size": -1}])", R"([{"path": "x", "path": "y"}])"}) {
        EXPECT_FALSE(parse_tree(bad)) << bad;
    }
}

TEST(HubSearchAnswer, ReadsItemsInOrderWithDefaults) {
    // The unknown key "extra" must be ignored, and the second item leaves out both counts and the
    // date to show their defaults.
    auto got = parse_search_answer(R"([
        {"id": "a/one", "downloads": 5, "likes": 2, "pipeline_tag": "text-generation",
         "gated": "auto", "lastModified": "2025-01-01T00:00:00.000Z", "extra": [1]},
        {"id": "b/two", "pipeline_tag": null, "gated": null}
    ])");
    ASSERT_TRUE(got) << got.error().full_message();
    ASSERT_EQ(got->size(), 2u);
    // Comparing the dumped text also fixes the key order and the change from lastModified to
    // last_modified.
    EXPECT_EQ(to_json((*got)[0]).dump(),
              R"({"id":"a/one","downloads":5,"likes":2,"pipeline_tag":"text-generation",)"
              R"("gated":"auto","last_modified":"2025-01-01T00:00:00.000Z"})");
    // Missing values are written out as null rather than left out, and a null gated becomes "no".
    EXPECT_EQ(to_json((*got)[1]).dump(),
              R"({"id":"b/two","downloads":0,"likes":0,"pipeline_tag":null,"gated":"no",)"
              R"("last_modified":null})");
    // The id is required, gated must be a known form, counts cannot be negative, and the answer
    // has to be an array of objects.
    for (const char* bad : {R"([{"downloads": 1}])", R"([{"id": "x", "gated": 3}])",
                            R"([{"id": "x", "downloads": -1}])", R"({"id": "x"})", "[1]"}) {
        EXPECT_FALSE(parse_search_answer(bad)) << bad;
    }
}

}  // namespace
