// Every command that writes into a document's front matter, run on front matters written by
// hand: the keys the command sets change, and every other line of the file, its marker lines
// and its body stay byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "services/documents/memory_block.hpp"
#include "support/handwritten_frontmatter.hpp"
#include "support/model_commands.hpp"
#include "support/temp_dir.hpp"
#include "trust/registry.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace fm = tavvel_lib::filesystem::frontmatter;
namespace mb = tavvel_lib::services::memory_block;
using namespace tavvel_lib;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Runs a table of commands against hand-written front matters, with one app for the whole test.
// For every pair the test writes the fixture to disk, lets `run` call the command, and compares
// the file before and after with the command's own keys taken out; `check` then looks for the new
// values in the parsed result. A command whose `declines` gives a message must instead fail with
// it and leave the file alone. The members are public because the lambdas reach them through a
// FrontmatterWrites reference, where protected access would not compile.
class FrontmatterWrites : public ::testing::Test {
  public:
    FrontmatterWrites() {
        log::set_quiet(true);
        root_ = app_.base() / "ws";
        fs::create_directories(root_);
        filesystem::UserConfig user;
        // The test document lies directly under root_, so the folder is saved as a workspace root
        // before a command runs.
        user.workspaces.roots.push_back({root_.string(), true});
        EXPECT_TRUE(app_.config().save_user_config(user));
        app_.app().manage<trust::registry::TrustRegistry>(
            trust::registry::TrustRegistry::load(app_.base() / "trust"));
    }

    tavvel_test::ModelCommandApp app_;
    fs::path root_;
    // Index of the next scripted local reply. It keeps counting over all fixtures because app_
    // outlives a round: the first bootstrap call takes 0, the second 1.
    int local_calls_ = 0;
};

struct Write {
    const char* name;
    // These entries are cut from both sides of the comparison, so a key listed without need would
    // hide an unwanted change to it.
    std::set<std::string> keys;  // the top-level keys the command sets
    std::function<shell::Response(FrontmatterWrites&, const fs::path&)> run;
    std::function<void(const fm::DocumentFrontmatter&)> check;
    // The answer of a command that declines a fixture as it documents (the file stays as it is).
    std::function<std::optional<std::string>(const tavvel_test::HandWritten&)> declines = {};
};

// The exception list reads a front matter only where it opens the text (after a byte-order
// mark): a blank line before the block makes a document without one.
std::optional<std::string> unsaved_for_exceptions(const tavvel_test::HandWritten& fixture) {
    const std::string_view text = fixture.text;
    // A byte-order mark is three bytes long and is skipped first: a mark followed by --- gives no
    // message, while a newline followed by --- gives the one below.
    if (text.substr(text.starts_with("\xEF\xBB\xBF") ? 3 : 0).starts_with("---")) return {};
    return "Save the document to keep decisions.";
}

// EXPECT is used because ASSERT cannot leave a function that returns a value. The early return
// keeps a missing block from being dereferenced, and the default block lets the caller's
// comparisons go on.
mb::DocumentMemoryBlock memory_of(const fm::DocumentFrontmatter& record) {
    EXPECT_TRUE(record.tavvel);
    if (!record.tavvel) return {};
    auto block = mb::from_yaml(*record.tavvel);
    EXPECT_TRUE(block);
    return block ? *block : mb::DocumentMemoryBlock{};
}

class FrontmatterWritesTable : public FrontmatterWrites {
  protected:
    std::vector<Write> writes() {
        return {
            {"update_document_details",
             {"summary", "modified"},
             [](FrontmatterWrites& t, const fs::path& p) {
                 return t.app_.call("update_document_details",
                                    {{"path", p.string()}, {"updates", {{"summary", "New one."}}}});
             },
             [](const fm::DocumentFrontmatter& r) { EXPECT_EQ(r.summary, "New one."); }},
            {"bootstrap_document_memory",
             {"summary", "tavvel", "modified"},
             [](FrontmatterWrites& t, const fs::path& p) {
                 t.app_.script_local(t.local_calls_++,
                                     tavvel_test::local_reply(
                                         R"({"type":"memo","language":"de","summary":"A memo."})"));
                 return t.app_.call("bootstrap_document_memory",
                                    {{"path", p.string()}, {"provider", "Local"}});
             },
             [](const fm::DocumentFrontmatter& r) {
                 EXPECT_EQ(r.summary, "A memo.");
                 EXPECT_EQ(memory_of(r).document_type, "memo");
                 EXPECT_EQ(memory_of(r).language, "de");
             }},
            {"classify_imported_document",
             {"summary", "tavvel"},
             [](FrontmatterWrites& t, const fs::path& p) {
                 // This row does not list modified, so a change to that entry fails the comparison
                 // here, unlike in the two rows above.
                 t.app_.queue_cloud(R"({"type":"memo","tone":"formal","summary":"A memo."})");
                 return t.app_.call("classify_imported_document",
                                    {{"path", p.string()}, {"authToken", "t-1"}});
             },
             [](const fm::DocumentFrontmatter& r) {
                 EXPECT_EQ(r.summary, "A memo.");
                 EXPECT_EQ(memory_of(r).tone, "formal");
             }},
            {"playbook_exception_add",
             {"tavvel"},
             [](FrontmatterWrites& t, const fs::path& p) {
                 return t.app_.call(
                     "playbook_exception_add",
                     {{"path", p.string()},
                      {"exception", {{"playbook", "nda.playbook.md"}, {"position", "p1"}}}});
             },
             [](const fm::DocumentFrontmatter& r) {
                 const auto block = memory_of(r);
                 // A failure leaves this lambda but not the test's loop, and keeps the next line
                 // from dereferencing an empty optional.
                 ASSERT_TRUE(block.playbook_exceptions);
                 EXPECT_EQ(block.playbook_exceptions->items().size(), 1u);
             },
             unsaved_for_exceptions},
        };
    }
};

TEST_F(FrontmatterWritesTable, EachCommandChangesOnlyTheKeysItSets) {
    for (const Write& w : writes()) {
        for (const auto& fixture : tavvel_test::handwritten_frontmatters()) {
            SCOPED_TRACE(std::string(w.name) + ", " + fixture.name);
            const fs::path path = root_ / "hand.md";
            // The same path serves every round, so the fixture is written anew to wipe out what
            // the previous command changed.
            write_file(path, fixture.text);
            const auto r = w.run(*this, path);
            // Rows without a `declines` function hold an empty std::function, which must not be
            // called.
            if (auto declined = w.declines ? w.declines(fixture) : std::nullopt) {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.value, Json(*declined));
                EXPECT_EQ(read_file(path), fixture.text);
                continue;
            }
            ASSERT_TRUE(r.ok) << r.value;
            const std::string after = read_file(path);
            // A key the fixture lacked and the command added is cut from the new text too, so
            // additions pass as long as the other bytes stay equal.
            EXPECT_EQ(tavvel_test::without_entries(after, w.keys),
                      tavvel_test::without_entries(fixture.text, w.keys));
            // Equal remaining lines do not prove that the written entries are well formed, so the
            // whole result has to parse before its values are checked.
            const auto parsed = fm::parse_frontmatter(after);
            ASSERT_TRUE(parsed) << after;
            w.check(parsed->first);
        }
    }
}

}  // namespace
