// The legal documents: front-matter stripping, the integrity check over tampered bundles,
// re-acceptance by semantic-version order, and the installation identifier file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "legal/legal.hpp"
#include "support/process.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/semver.hpp"

using namespace tavvel_lib;

namespace {

// A block is removed when the text starts with "---\n" and a "\n---\n" follows somewhere after
// those four bytes. In "---\n\n---\nbody" the rest is "\n---\nbody", so the closing line is found
// at once and "body" remains. In "---\n---\n# A\n" the rest is "---\n# A\n", where no line break
// stands before the dashes, so the text comes back whole. The digests of the legal documents are
// taken over this result, so a change in these rules changes them as well.
TEST(StripFrontmatter, KeepsTheEmptyLineAfterTheBlockAndNothingBefore) {
    const struct {
        const char* name;
        std::string text;
        std::string stripped;
    } cases[] = {
        {"usual layout", "---\nid: a\n---\n\n# A\n", "\n# A\n"},
        {"no front matter", "# A\n---\nx\n---\n", "# A\n---\nx\n---\n"},
        {"no closing line", "---\nid: a\n# A\n", "---\nid: a\n# A\n"},
        {"closing line at the very end without a newline", "---\nid: a\n---", "---\nid: a\n---"},
        {"empty block: the search starts after the opening line", "---\n---\n# A\n",
         "---\n---\n# A\n"},
        {"one line between is enough", "---\n\n---\nbody", "body"},
        {"first closing line wins", "---\na\n---\nb\n---\nc", "b\n---\nc"},
        {"CRLF line ends are never stripped", "---\r\nid: a\r\n---\r\n\r\n# A\r\n",
         "---\r\nid: a\r\n---\r\n\r\n# A\r\n"},
        {"shorter than the opening", "---", "---"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(legal::strip_frontmatter(c.text), c.stripped) << c.name;
}

// A manifest for `docs` (id -> body), with each digest as the build step computes it.
std::string manifest_for(const std::vector<std::pair<std::string, std::string>>& docs,
                         const std::map<std::string, std::string>& sha_override = {}) {
    Json m = {{"manifest_version", "1"}, {"generated_at", "2026-01-01T00:00:00.000Z"}};
    Json list = Json::array();
    // Orders count from 1 in the sequence of `docs`; the cases that break the order field replace
    // the text "order":1 of the first entry.
    int order = 1;
    for (const auto& [id, body] : docs) {
        // An id found in sha_override gets the given digest instead of the computed one, which
        // lets a case put a wrong digest into an otherwise sound manifest.
        auto it = sha_override.find(id);
        list.push_back({{"id", id},
                        {"file", id + ".md"},
                        {"version", "1.0.0"},
                        {"sha256", it != sha_override.end()
                                       ? it->second
                                       : util::sha256_hex(legal::strip_frontmatter(body))},
                        {"title", id},
                        {"language", "en"},
                        {"required", true},
                        {"order", order++},
                        {"requires_reaccept_above_version", "0.0.0"}});
    }
    m["documents"] = list;
    // dump without indentation writes no blanks after colons, and the patterns that look for
    // "order":1 depend on that.
    return m.dump();
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(VerifyBundle, ATamperedBodyOrManifestFailsWithTheMessageNamingIt) {
    const std::string tos = "---\nid: tos\n---\n\n# Terms\n\nText.\n";
    const std::string privacy = "---\nid: privacy\n---\n\n# Privacy\n";
    // The digest covers the text without its front matter. That is why editing the front matter
    // passes, while removing the empty line after it, which belongs to the stripped text, fails.
    const std::string tos_digest = util::sha256_hex(legal::strip_frontmatter(tos));
    const std::string good = manifest_for({{"tos", tos}, {"privacy", privacy}});
    // Front matter with CRLF line ends is not recognised, so nothing is stripped and the actual
    // digest in the message is that of this whole text.
    const std::string crlf = "---\r\nid: tos\r\n---\r\n\r\n# Terms\r\n\r\nText.\r\n";
    // Cases that end in this hint pin both digests and what follows them; the shorter ones pin
    // just the start of the message.
    const std::string hint = ". To fix it, rebuild the program";
    // Some rows depend on order. In "stops at the first failing entry" the privacy body is missing
    // as well, yet the message names "tos", so checking ended there. The malformed manifests fail
    // before a body is asked for, hence their empty maps. The order 2147483648 is one more than
    // the largest signed 32-bit number.
    const struct {
        const char* name;
        std::string manifest;
        std::map<std::string, std::string> bodies;
        std::string message;  // "" for success; else the start of the message
    } cases[] = {
        {"untouched", good, {{"tos", tos}, {"privacy", privacy}}, ""},
        {"front matter edited only",
         good,
         {{"tos", "---\nid: tos\nextra: yes\n---\n\n# Terms\n\nText.\n"}, {"privacy", privacy}},
         ""},
        {"changed body",
         good,
         {{"tos", "---\nid: tos\n---\n\n# Terms\n\nText!\n"}, {"privacy", privacy}},
         "legal document 'tos' sha mismatch (manifest=" + tos_digest +
             ", actual=" + util::sha256_hex("\n# Terms\n\nText!\n") + ")" + hint},
        {"empty line after the block removed",
         good,
         {{"tos", "---\nid: tos\n---\n# Terms\n\nText.\n"}, {"privacy", privacy}},
         "legal document 'tos' sha mismatch"},
        {"upper-case digest",
         manifest_for({{"tos", tos}}, {{"tos", upper(tos_digest)}}),
         {{"tos", tos}},
         "legal document 'tos' sha mismatch (manifest=" + upper(tos_digest) +
             ", actual=" + tos_digest + ")" + hint},
        {"CRLF body",
         good,
         {{"tos", crlf}, {"privacy", privacy}},
         "legal document 'tos' sha mismatch (manifest=" + tos_digest +
             ", actual=" + util::sha256_hex(crlf) + ")"},
        {"missing body",
         good,
         {{"privacy", privacy}},
         "legal manifest references document id 'tos' but no bundled body is registered in "
         "legal::document_body"},
        {"stops at the first failing entry",
         good,
         {{"tos", tos + "x"}},
         "legal document 'tos' sha mismatch"},
        {"later entry checked too",
         good,
         {{"tos", tos}, {"privacy", privacy + "x"}},
         "legal document 'privacy' sha mismatch"},
        {"manifest not JSON", "{", {{"tos", tos}}, "bundled legal manifest.json malformed — "},
        {"manifest key twice",
         R"({"manifest_version":"1","manifest_version":"1","generated_at":"","documents":[]})",
         {},
         "bundled legal manifest.json malformed — "},
        {"manifest order not an integer",
         std::regex_replace(good, std::regex(R"("order":1)"), R"("order":"1")"),
         {},
         "bundled legal manifest.json malformed — "},
        {"manifest order beyond 32 bits",
         std::regex_replace(good, std::regex(R"("order":1)"), R"("order":2147483648)"),
         {},
         "bundled legal manifest.json malformed — "},
    };
    for (const auto& c : cases) {
        // The lookup returns views into this map, so it has to outlive the call to verify_bundle
        // and stay unchanged during it.
        auto bodies = c.bodies;
        auto st = legal::verify_bundle(
            {c.manifest, [&](std::string_view id) -> std::optional<std::string_view> {
                 // The map is keyed by std::string and its default comparison takes no
                 // string_view, so the id is copied for the search.
                 auto it = bodies.find(std::string(id));
                 // No value stands for a body that is not registered, which is how the "missing
                 // body" case arises.
                 if (it == bodies.end()) return std::nullopt;
                 return std::string_view(it->second);
             }});
        if (c.message.empty()) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(st) << c.name << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << c.name;
            // rfind with position 0 can match only at the very start, which makes this a "starts
            // with" test.
            EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u)
                << c.name << ": " << st.error().message();
        }
    }
}

TEST(VerifyBundle, TheEmbeddedDocumentsMatchTheirGeneratedManifest) {
    ASSERT_TRUE(legal::verify_all_at_startup());
    auto m = legal::manifest();
    ASSERT_TRUE(m) << m.error().message();
    // These values repeat what the documents' front matter and the build step yield, so a new
    // document or version has to be entered here as well. The sequence counts, since entries are
    // compared by index.
    const struct {
        const char* id;
        const char* file;
        const char* version;
        const char* title;
        bool required;
        int order;
    } expected[] = {
        {"tos", "terms-of-service.md", "2.9.3", "Terms of Service", true, 1},
        {"privacy", "privacy-policy.md", "2.9.0", "Privacy Policy", true, 2},
        {"subprocessors", "sub-processors.md", "1.4.0", "Subprocessors", false, 3},
    };
    const auto& docs = (*m)->documents;
    // Fatal, because the loop below indexes `expected` with positions taken from `docs`.
    ASSERT_EQ(docs.size(), std::size(expected));
    for (std::size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(docs[i].id, expected[i].id);
        EXPECT_EQ(docs[i].file, expected[i].file);
        EXPECT_EQ(docs[i].version, expected[i].version);
        EXPECT_EQ(docs[i].title, expected[i].title);
        EXPECT_EQ(docs[i].language, "en");
        EXPECT_EQ(docs[i].required, expected[i].required);
        EXPECT_EQ(docs[i].order, expected[i].order);
        EXPECT_EQ(docs[i].requires_reaccept_above_version, "0.0.0");
        // Lower case is required: the digests are compared as text, and an upper-case one is
        // refused, as the "upper-case digest" case above shows.
        EXPECT_TRUE(std::regex_match(docs[i].sha256, std::regex("[0-9a-f]{64}")));
        // Each body opens with its front matter, then an empty line and the title heading.
        auto body = legal::document_body(docs[i].id);
        ASSERT_TRUE(body);
        EXPECT_EQ(legal::strip_frontmatter(*body).rfind("\n# " + docs[i].title + "\n", 0), 0u);
    }
    EXPECT_EQ((*m)->manifest_version, "1");
    EXPECT_TRUE(std::regex_match((*m)->generated_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // Ids are matched exactly, so another letter case is an unknown document and gives no body.
    EXPECT_FALSE(legal::document_body("TOS"));
    EXPECT_FALSE(legal::document_body("marketing"));
}

// Acceptance is needed again when there is none yet, or when the accepted version is not above the
// threshold. With the threshold 2.9.3, an accepted 2.9.3 gives true and 2.10.0 gives false,
// because 10 is greater than 9 as a number though "10" sorts before "9" as text. A pre-release
// sorts below its release, so 0.0.0-beta is still under 0.0.0. An invalid version on either side
// is an error, not a yes or no.
TEST(NeedsReaccept, FollowsSemanticVersionOrderAgainstTheThreshold) {
    legal::LegalDocument doc;
    // The id is set because the error about a bad threshold names the document.
    doc.id = "tos";
    const struct {
        const char* threshold;
        std::optional<std::string> previous;
        std::optional<bool> expected;  // nullopt: an error
        const char* message;
    } cases[] = {
        {"0.0.0", std::nullopt, true, ""},
        {"0.0.0", "0.0.0", true, ""},
        {"0.0.0", "0.0.0-beta", true, ""},
        {"0.0.0", "1.0.0", false, ""},
        {"0.0.0", "0.0.1", false, ""},
        {"2.9.3", "2.9.3", true, ""},
        {"2.9.3", "2.9.3+build.5", false, ""},  // build metadata sorts above none
        {"2.9.3", "2.9.4-rc.1", false, ""},
        {"2.9.3", "2.10.0", false, ""},  // numbers, not text
        {"1.0.0-rc.10", "1.0.0-rc.9", true, ""},
        {"1.0.0-rc.9", "1.0.0-rc.10", false, ""},
        {"1.0.0-alpha", "1.0.0-1", true, ""},  // numeric identifiers sort first
        {"0.0.0", "1.0", std::nullopt, "invalid previously-accepted version '1.0'"},
        {"0.0.0", "abc", std::nullopt, "invalid previously-accepted version 'abc'"},
        {"0.0.0", "01.0.0", std::nullopt, "invalid previously-accepted version '01.0.0'"},
        {"0.0.0", " 1.0.0", std::nullopt, "invalid previously-accepted version ' 1.0.0'"},
        {"0.0", "1.0.0", std::nullopt,
         "invalid requires_reaccept_above_version '0.0' for doc 'tos'"},
    };
    for (const auto& c : cases) {
        doc.requires_reaccept_above_version = c.threshold;
        auto r = legal::needs_reaccept(doc, c.previous);
        const std::string name = std::string(c.threshold) + " / " + c.previous.value_or("(none)");
        if (c.expected) {
            ASSERT_TRUE(r) << name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.expected) << name;
        } else {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().message(), c.message) << name;
            // The outer message says which version was bad; the cause keeps the underlying error.
            EXPECT_NE(r.error().cause(), nullptr) << name;
        }
    }
}

// Each test gets an empty folder of its own, so no identifier carries over from one test to
// another.
class InstallUuid : public ::testing::Test {
  protected:
    tavvel_test::TempDir dir;
    std::filesystem::path file() const { return dir / "install_uuid"; }
};

TEST_F(InstallUuid, AMissingFileGetsAFreshIdentifierWhoseDigestIsReturned) {
    auto hash = legal::device::read_install_uuid_hash(dir.path());
    ASSERT_TRUE(hash) << hash.error().message();
    const std::string id = tavvel_test::read_file(file());
    // The pattern is that of a random UUID: the third group starts with 4 for the version, the
    // fourth with 8, 9, a or b for the variant. regex_match covers the whole text, so a line break
    // at the end of the file would fail as well.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The digest is that of the identifier's text, hyphens included, and not of its 16 bytes.
    EXPECT_EQ(*hash, util::sha256_hex(id));
    // Kept: the next reading gives the same digest, and no temporary file is left.
    EXPECT_EQ(legal::device::read_install_uuid_hash(dir.path()).value_or(""), *hash);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    // The one entry is install_uuid itself.
    EXPECT_EQ(entries, 1u);
}

TEST_F(InstallUuid, ContentIsTrimmedAndBlankContentIsReplaced) {
    // Trimming affects the digest, not the file: "  my-id \n\n" hashes as "my-id" and stays on
    // disk as it was. Text that is empty after trimming counts as no identifier and is replaced by
    // a new one.
    const struct {
        const char* name;
        std::string content;
        bool replaced;
        std::string hashed;  // when kept
    } cases[] = {
        {"plain", "my-id", false, "my-id"},
        {"spaces and line breaks around", "  my-id \n\n", false, "my-id"},
        {"any text counts, not only a UUID", "not a uuid", false, "not a uuid"},
        {"only white space", " \n\t ", true, ""},
        {"empty", "", true, ""},
    };
    for (const auto& c : cases) {
        // Each case overwrites what the one before it left, including a regenerated identifier.
        tavvel_test::write_file(file(), c.content);
        // A new capture for each case, so that a warning from an earlier blank file is not counted
        // for a later one.
        log::Capture capture;
        auto hash = legal::device::read_install_uuid_hash(dir.path());
        ASSERT_TRUE(hash) << c.name << ": " << hash.error().message();
        const bool warned = capture.contains("install_uuid file at " + file().string() +
                                             " was empty (interrupted write?) — regenerating");
        EXPECT_EQ(warned, c.replaced) << c.name;
        if (c.replaced) {
            // 36 is the length of a UUID in text: 32 hex digits and 4 hyphens.
            EXPECT_EQ(tavvel_test::read_file(file()).size(), 36u) << c.name;
            EXPECT_EQ(*hash, util::sha256_hex(tavvel_test::read_file(file()))) << c.name;
        } else {
            EXPECT_EQ(tavvel_test::read_file(file()), c.content) << c.name;
            EXPECT_EQ(*hash, util::sha256_hex(c.hashed)) << c.name;
        }
    }
}

// First launches at the same moment, on a folder without the file or with a blank one: all
// get the one identifier that stands in the file afterwards, as threads of one process and as
// processes of their own. Each round releases all of them at once.
TEST_F(InstallUuid, FirstLaunchesAtOnceAllGetTheSameIdentifier) {
    // Whether launches collide depends on timing, so one round proves little; the repetition gives
    // a race the chance to show.
    constexpr int kRounds = 20;
    constexpr int kLaunches = 6;
    log::set_quiet(true);
    for (const bool blank : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(blank ? "blank file" : "no file") + ", threads, round " +
                         std::to_string(round));
            tavvel_test::TempDir here;
            if (blank) tavvel_test::write_file(here / "install_uuid", "\n");
            // The latch opens when the last of the six threads arrives, so the time spent starting
            // threads does not spread the readings out.
            std::latch go(kLaunches);
            // Sized before the threads start and never resized, so each thread can write its own
            // element without a lock.
            std::vector<std::string> got(kLaunches);
            std::vector<std::thread> threads;
            for (int i = 0; i < kLaunches; ++i) {
                threads.emplace_back([&, i] {
                    go.arrive_and_wait();
                    auto hash = legal::device::read_install_uuid_hash(here.path());
                    // A failure is stored as text that cannot equal a digest, so the comparison in
                    // the main thread shows it together with its message.
                    got[i] = hash ? *hash : "error: " + hash.error().full_message();
                });
            }
            for (auto& t : threads) t.join();
            // Read after every thread has been joined, so this is the identifier that lasted. A
            // launch that returned one overwritten later differs from it.
            const std::string stored =
                util::sha256_hex(tavvel_test::read_file(here / "install_uuid"));
            for (int i = 0; i < kLaunches; ++i) EXPECT_EQ(got[i], stored) << "launch " << i;
        }
        // 20 / 4 gives 5 rounds. Separate processes share no memory, so a lock inside one process,
        // which could be enough for the threads above, does not help here.
        for (int round = 0; round < kRounds / 4; ++round) {
            SCOPED_TRACE(std::string(blank ? "blank file" : "no file") + ", processes, round " +
                         std::to_string(round));
            tavvel_test::TempDir here;
            if (blank) tavvel_test::write_file(here / "install_uuid", "\n");
            // The pipe serves as the starting gate: the launched programs have its reading end as
            // standard input and wait there, and nothing is ever written. Closing the writing end
            // ends the input for all of them together. O_CLOEXEC keeps that end out of the
            // launched programs; one that inherited it would hold the gate shut for itself and the
            // others.
            int gate[2];
            ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
            std::vector<tavvel_test::BackgroundProcess> launches;
            for (int i = 0; i < kLaunches; ++i) {
                tavvel_test::BackgroundProcess::Options options;
                options.stdin_fd = gate[0];
                launches.push_back(tavvel_test::BackgroundProcess::start(
                    tavvel_test::bin_path("install-uuid"), {"--after-input", here.path().string()},
                    options));
                ASSERT_TRUE(launches.back().started());
            }
            ::close(gate[0]);
            ::close(gate[1]);
            std::vector<tavvel_test::ProcessResult> results;
            // The programs were released together above, so finishing them one after the other
            // does not put them in sequence.
            for (auto& p : launches) results.push_back(p.finish(std::chrono::seconds(60)));
            const std::string stored =
                util::sha256_hex(tavvel_test::read_file(here / "install_uuid"));
            for (const auto& r : results) {
                EXPECT_EQ(r.exit_code, 0) << r.out;
                // The tool prints the digest and a line break and nothing else, so any extra
                // output fails too.
                EXPECT_EQ(r.out, stored + "\n");
            }
        }
    }
}

TEST_F(InstallUuid, SomethingElseUnderTheNameFailsWithReadAndIsLeftAlone) {
    // Each kind gets its own folder, since they all have to stand under the same name.
    for (const auto& c : tavvel_test::special_cases()) {
        tavvel_test::TempDir here;
        tavvel_test::SpecialFile special(c.kind, here / "install_uuid");
        ASSERT_TRUE(special.made()) << tavvel_test::special_kind_name(c.kind);
        auto hash = legal::device::read_install_uuid_hash(here.path());
        ASSERT_FALSE(hash) << tavvel_test::special_kind_name(c.kind);
        // The outer message names the step and the path, and the reason that belongs to the kind
        // of file is in the cause.
        EXPECT_EQ(hash.error().message(), "read " + (here / "install_uuid").string());
        // Fatal, because the next line dereferences the cause.
        ASSERT_NE(hash.error().cause(), nullptr);
        EXPECT_EQ(hash.error().cause()->message(), c.reason);
    }
}

TEST_F(InstallUuid, ADataFolderThatCannotHoldFilesFailsWithWrite) {
    // A file where the folder should be: nothing can be created inside it, even by root.
    tavvel_test::write_file(dir / "not-a-folder", "x");
    auto hash = legal::device::read_install_uuid_hash(dir / "not-a-folder");
    ASSERT_FALSE(hash);
    // The check stops at the slash after the folder, so the name of the file being written is left
    // open.
    EXPECT_EQ(hash.error().message().rfind("write " + (dir / "not-a-folder").string() + "/", 0), 0u)
        << hash.error().message();
}

TEST(Semver, ParsesOnlyStrictVersions) {
    // The refused texts each break one rule: too few or too many numbers, a letter in front, a
    // leading zero in a number or a numeric pre-release part, an empty part, or a character
    // outside ASCII. 99999999999999999999 is well formed but larger than 18446744073709551615, the
    // most an unsigned 64-bit number holds. Hyphens inside a part, as in "x-y", are allowed.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"0.0.0", true},
        {"1.6.1", true},
        {"1.0.0-alpha.1", true},
        {"1.0.0+20130313", true},
        {"1.0.0-x-y.7+b.1", true},
        {"1.0", false},
        {"1.0.0.0", false},
        {"v1.0.0", false},
        {"1.06.1", false},
        {"1.0.0-", false},
        {"1.0.0-a..b", false},
        {"1.0.0-01", false},
        {"1.0.0+", false},
        {"1.0.0-é", false},
        {"", false},
        {"99999999999999999999.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(util::parse_semver(c.text)), c.ok) << c.text;
}

}  // namespace
