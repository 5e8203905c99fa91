// The import flow over a real workspace: the free name it suggests in a folder, the folders it
// refuses to import into, and two imports into one folder at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "services/import/commit_pictures.hpp"
#include "services/import/import_flow.hpp"
#include "support/model_commands.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
namespace flow = services::import;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Writes small Word packages to disk, imports them into a temporary workspace and compares the
// suggested path, the error text, the staged folders and the bytes that reach the folder. The
// fixture saves a configuration with one root, ws, and hands the same guard and database to each
// import. A test goes through import_into, which opens the source and converts it, and suggests a
// path without creating the document. Pictures are placed separately: the test writes the document
// and then passes the import id to commit_pictures.
std::string png(const std::string& tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + tail; }

// A Word document with one paragraph of text and the pictures given, in order.
void write_docx(const fs::path& path, const std::vector<std::string>& pictures) {
    std::string body = "<w:p><w:r><w:t>Text</w:t></w:r></w:p>";
    std::string rels = "<Relationships>";
    tavvel_test::PackageMembers members;
    // One id ties the three parts of a picture together. For i = 0 the blip embeds p0, the
    // relationship p0 points at media/p0.png, and the bytes are stored as word/media/p0.png,
    // because the target is relative to the word folder. The drawing's own id counts from 1.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::string id = "p" + std::to_string(i);
        body += "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"" + std::to_string(i + 1) +
                "\" name=\"p\"/><a:graphic><a:graphicData><a:blip r:embed=\"" + id +
                "\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
        rels += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"media/" + id + ".png\"/>";
        members.push_back({"word/media/" + id + ".png", pictures[i]});
    }
    members.push_back({"word/document.xml", tavvel_test::word_document(body)});
    members.push_back({"word/_rels/document.xml.rels", rels + "</Relationships>"});
    tavvel_test::write_package(path, members);
}

// Members are destroyed in reverse order, so db_ and guard_ let go of their shared state before
// app_, which supplied it, is torn down. Keep app_ declared first.
class ImportFlow : public ::testing::Test {
  protected:
    // The root is saved in the user configuration before a test imports anything, because folders
    // are accepted or refused by the configured roots. place() dereferences guard_ and db_, so the
    // app must have both registered.
    ImportFlow() {
        root_ = app_.base() / "ws";
        fs::create_directories(root_);
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        EXPECT_TRUE(app_.config().save_user_config(user));
        guard_ = app_.app().try_state<filesystem::write_guard::WriteGuard>();
        db_ = app_.app().try_state<database::Database>();
    }
    flow::ImportPlace place() { return {app_.config(), *guard_, *db_, app_.app().runtime()}; }
    // A source that fails to open ends the import with that same error, so a test reads one Result
    // whichever of the two steps failed. One test calls this from two threads; it assigns no
    // member of the fixture itself.
    Result<flow::ConversionResult> import_into(const fs::path& source,
                                               const std::optional<fs::path>& folder) {
        auto opened = flow::open_source(place(), source);
        if (!opened) return fail(opened.error());
        return flow::import_file(place(), *opened, folder);
    }
    // The error-code forms make a staging folder that was never created count as 0 instead of
    // throwing: the failed open sets ec and the loop body does not run. Entries of every kind are
    // counted, so a stray file would show up too.
    std::size_t staged_count() {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(app_.config().app_data() / "import-staging", ec), end;
             !ec && it != end; it.increment(ec))
            ++n;
        return n;
    }

    tavvel_test::ModelCommandApp app_;
    fs::path root_;
    std::shared_ptr<filesystem::write_guard::WriteGuard> guard_;
    std::shared_ptr<database::Database> db_;
};  // namespace

// Whatever has a name, a dangling link or a folder included, is passed over; nothing is made.
TEST_F(ImportFlow, TheSuggestedNameIsTheFirstOneNothingHasInTheFolder) {
    const fs::path source = app_.base() / "downloads" / "report.docx";
    fs::create_directories(source.parent_path());
    write_docx(source, {});
    struct Case {
        const char* what;
        // The last character picks what to make: '@' a link, '/' a folder, and anything else a
        // file. So report-2.md@ becomes a link called report-2.md.
        std::vector<std::string> taken;
        std::string expected;
    };
    const Case cases[] = {
        {"a free folder", {}, "report.md"},
        {"a file", {"report.md"}, "report-2.md"},
        {"a file and a dangling link", {"report.md", "report-2.md@"}, "report-3.md"},
        {"a folder", {"report.md/"}, "report-2.md"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = root_ / ("f" + std::to_string(n++));
        fs::create_directories(folder);
        for (const std::string& name : c.taken) {
            if (name.back() == '@') {
                // Nothing creates gone, so the link dangles. A check that follows links would take
                // the name for free, and a save there could write through the link.
                fs::create_symlink(folder / "gone", folder / name.substr(0, name.size() - 1));
            } else if (name.back() == '/') {
                fs::create_directories(folder / name);
            } else {
                write_file(folder / name, "taken");
            }
        }
        auto made = import_into(source, folder);
        ASSERT_TRUE(made) << c.what << ": " << made.error().message();
        const fs::path suggested = made->suggested_target_path;
        EXPECT_EQ(suggested, fs::canonical(folder) / c.expected) << c.what;
        // symlink_status looks at the entry itself; exists on the plain path would miss a dangling
        // link under the suggested name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(suggested))) << c.what;
        if (!c.taken.empty() && c.taken[0] == "report.md") {
            EXPECT_EQ(read_file(folder / "report.md"), "taken") << c.what;
        }
    }
}

// A folder is judged by where its links lead: out of the root is refused before the source is
// converted, and so nothing is staged.
TEST_F(ImportFlow, AFolderOutsideTheRootIsRefusedEvenThroughALinkInside) {
    const fs::path source = app_.base() / "downloads" / "report.docx";
    fs::create_directories(source.parent_path());
    // The picture gives a conversion something to stage. Without it, the zero count at the end
    // would hold even if a refusal came too late.
    write_docx(source, {png("one")});
    const fs::path outside = app_.base() / "elsewhere";
    fs::create_directories(outside / "sub");
    fs::create_symlink(outside, root_ / "out");
    struct Case {
        fs::path folder;
        std::string error;
    };
    const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    // The first two folders lie under the root by their spelling and outside it once the link is
    // followed; their message names the folder as asked for and the root in resolved form. The
    // plain outside folder gets a different message.
    const Case cases[] = {
        {root_ / "out", "Cannot import into " + quoted(root_ / "out") +
                            ": a link in it leads out of the workspace folder " +
                            quoted(fs::canonical(root_)) + "."},
        {root_ / "out" / "sub", "Cannot import into " + quoted(root_ / "out" / "sub") +
                                    ": a link in it leads out of the workspace folder " +
                                    quoted(fs::canonical(root_)) + "."},
        {outside,
         "Cannot import into " + quoted(outside) +
             ": it is not inside a workspace folder. Choose one of the workspace's folders."},
        {root_ / "missing",
         "Cannot import into " + quoted(root_ / "missing") + ": the folder does not exist."},
    };
    for (const Case& c : cases) {
        auto made = import_into(source, c.folder);
        ASSERT_FALSE(made) << c.folder;
        EXPECT_EQ(made.error().message(), c.error);
    }
    EXPECT_EQ(staged_count(), 0u);
    EXPECT_TRUE(fs::is_empty(outside / "sub"));
}

// Two documents imported into one folder at the same moment, each saved and its pictures
// placed: each import stages apart, the picture they share is written once and whole, and a
// file of the user's under a picture's name is left as it was.
TEST_F(ImportFlow, TwoImportsAtOnceIntoOneFolderKeepEachOthersFiles) {
    const fs::path folder = root_ / "projects";
    fs::create_directories(folder);
    const std::string shared = png("shared"), first = png("first"), second = png("second");
    const fs::path a = app_.base() / "in-a" / "alpha.docx";
    const fs::path b = app_.base() / "in-b" / "beta.docx";
    fs::create_directories(a.parent_path());
    fs::create_directories(b.parent_path());
    // Four pictures are referenced but only three differ. The shared one is second in alpha, which
    // is why pictures.at(1) finds its name further down.
    write_docx(a, {first, shared});
    write_docx(b, {shared, second});

    // Both results start as failures, so a thread that stops after a failed import leaves placed
    // saying that it did not run.
    struct Outcome {
        Result<flow::ConversionResult> made = fail("not run");
        Result<uint64_t> placed = fail("not run");
    };
    Outcome outcomes[2];
    std::latch start(2);
    const auto run = [&](const fs::path& source, Outcome& out) {
        start.arrive_and_wait();
        out.made = import_into(source, folder);
        if (!out.made) return;
        const fs::path target = out.made->suggested_target_path;
        write_file(target, out.made->frontmatter + out.made->content);
        out.placed = flow::commit_pictures(app_.config(), *guard_, *out.made->import_id, target);
    };
    // std::thread copies its arguments, so the outcomes go in through std::ref. Each thread writes
    // its own element, and they are read only after both joins.
    std::thread one(run, a, std::ref(outcomes[0]));
    std::thread two(run, b, std::ref(outcomes[1]));
    one.join();
    two.join();

    std::set<std::string> ids;
    // Whichever commit places the shared picture counts 2 and the other counts 1, so the sum is 3
    // in either order; 4 would mean it was written twice.
    std::uint64_t written = 0;
    for (const Outcome& out : outcomes) {
        ASSERT_TRUE(out.made) << out.made.error().message();
        ASSERT_TRUE(out.placed) << out.placed.error().message();
        ASSERT_TRUE(out.made->import_id);
        ids.insert(*out.made->import_id);
        written += *out.placed;
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(written, 3u);  // the shared picture once
    EXPECT_EQ(outcomes[0].made->suggested_target_path,
              (fs::canonical(folder) / "alpha.md").string());
    EXPECT_EQ(outcomes[1].made->suggested_target_path,
              (fs::canonical(folder) / "beta.md").string());
    // Contents are compared rather than names: a picture cut short or mixed with another would add
    // a string that the expected set does not hold.
    std::set<std::string> bytes;
    for (const auto& entry : fs::directory_iterator(folder / "assets"))
        bytes.insert(read_file(entry.path()));
    EXPECT_EQ(bytes, (std::set<std::string>{first, shared, second}));
    EXPECT_EQ(staged_count(), 0u);

    // Another import bringing the shared picture finds the user's own file under its name.
    const std::string shared_name = outcomes[0].made->pictures.at(1).name;
    // This replaces the picture just placed with other bytes, so the next commit meets a name that
    // is taken by different content.
    write_file(folder / "assets" / shared_name, "the user's own");
    const fs::path c = app_.base() / "in-c" / "gamma.docx";
    fs::create_directories(c.parent_path());
    write_docx(c, {shared});
    auto made = import_into(c, folder);
    ASSERT_TRUE(made) << made.error().message();
    write_file(made->suggested_target_path, made->content);
    auto placed = flow::commit_pictures(app_.config(), *guard_, *made->import_id,
                                        made->suggested_target_path);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(*placed, 0u);
    EXPECT_EQ(read_file(folder / "assets" / shared_name), "the user's own");
}

}  // namespace
