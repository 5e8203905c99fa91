// Writing ids into files: the fresh and rewritten block layouts, the three writers, and the
// guarded replace with its snapshot check, races and crashes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/write_guard.hpp"
#include "fs_test_support.hpp"
#include "support/forked_children.hpp"
#include "support/handwritten_frontmatter.hpp"
#include "support/special_files.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavvel_lib::filesystem::frontmatter;
using tavvel_lib::Result;
using tavvel_lib::Status;
using tavvel_lib::filesystem::TavvelConfig;
using tavvel_lib::filesystem::UserConfig;
using tavvel_lib::filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;

constexpr const char* kChanged =
    " changed on disk during frontmatter update; aborted to avoid clobbering the newer write";

// Splits a fresh block "---\nid: X\ncreated: T\nmodified: T\n---\n\n" + body and checks it.
void expect_fresh_block(const std::string& text, const std::string& id, const std::string& body) {
    const std::string head = "---\nid: " + id + "\ncreated: ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    const std::size_t created_end = text.find('\n', head.size());
    const std::string created = text.substr(head.size(), created_end - head.size());
    EXPECT_TRUE(tavvel_test::is_utc_offset_time(created)) << created;
    const std::string tail = "\nmodified: " + created + "\n---\n\n" + body;
    EXPECT_EQ(text.substr(created_end), tail) << text;
}

// Documents live in dir(), the workspace root. A second root holds the data folder, so that
// only the private-file rule keeps the program's own files from being written; a third folder
// lies outside every root.
class IdWriterTest : public tavvel_test::FilesTest {
  protected:
    IdWriterTest() : home_("tavvel-fs-home"), outside_("tavvel-fs-outside") {}
    void SetUp() override {
        FilesTest::SetUp();
        config_.emplace(home_.path() / "com.tavvel.app");
        ASSERT_TRUE(config_->ensure_app_data());
        UserConfig c;
        c.workspaces.roots = {{dir().string(), true}, {home_.path().string(), true}};
        ASSERT_TRUE(config_->save_user_config(c));
    }

    WriteScope scope() const { return {guard_, *config_}; }
    void write_file_outside(const std::string& name, const std::string& content) const {
        tavvel_test::write_file(outside_.path() / name, content);
    }
    Result<std::string> ensure(const fs::path& p) const {
        return ensure_frontmatter_id(p, scope());
    }
    Result<CandidateIdOutcome> candidate(const fs::path& p, std::string_view id) const {
        return ensure_frontmatter_id_with_candidate(p, id, scope());
    }
    Status force(const fs::path& p, std::string_view id) const {
        return force_set_frontmatter_id(p, id, scope());
    }
    // Runs writer 0 (ensure), 1 (candidate) or 2 (force) and keeps only its status.
    Status run_writer(int writer, const fs::path& p) const {
        if (writer == 0) return ensure(p).map([](auto&&) {});
        if (writer == 1) return candidate(p, "doc_cccccccccccc").map([](auto&&) {});
        return force(p, "doc_ffffffffffff");
    }

    tavvel_test::TempDir home_, outside_;
    std::optional<TavvelConfig> config_;
    WriteGuard guard_;
};

TEST_F(IdWriterTest, RewrittenBlockLayouts) {
    struct Case {
        std::string name;
        std::string before;
        std::string after_prefix;  // up to the id
        std::string after_suffix;  // after the id
    };
    const std::vector<Case> cases = {
        {"other keys", "---\ntitle: T\n---\nbody\n", "---\nid: ", "\ntitle: T\n---\n\nbody\n"},
        {"empty block", "---\n---\nrest", "---\nid: ", "\n---\n\nrest"},
        {"whitespace before the block", " \n\n---\ntitle: T\n---\n\n\nbody",
         "---\nid: ", "\ntitle: T\n---\n\nbody"},
        {"crlf file", "---\r\ntitle: T\r\ntags: [a]\r\n---\r\nline1\r\nline2\r\n",
         "---\nid: ", "\r\ntitle: T\r\ntags: [a]\n---\n\nline1\r\nline2\r\n"},
        {"number id replaced in place", "---\ntitle: T\nid: 12345\nx: 1\n---\nb",
         "---\ntitle: T\nid: ", "\nx: 1\n---\n\nb"},
        {"empty id replaced", "---\nid: ''\n---\nb", "---\nid: ", "\n---\n\nb"},
        {"marker with trailing space", "---\ntitle: T\n--- \nb",
         "---\nid: ", "\ntitle: T\n---\n\nb"},
        {"indented body keeps its indentation", "---\ntitle: T\n---\n\n \n    code\n",
         "---\nid: ", "\ntitle: T\n---\n\n    code\n"},
        {"byte-order mark stays first", "\xEF\xBB\xBF---\ntitle: T\n---\nbody",
         "\xEF\xBB\xBF---\nid: ", "\ntitle: T\n---\n\nbody"},
        {"byte-order mark and blank lines", "\xEF\xBB\xBF\n\n---\ntitle: T\n---\nbody",
         "\xEF\xBB\xBF---\nid: ", "\ntitle: T\n---\n\nbody"},
    };
    for (const auto& c : cases) {
        const fs::path p = write("doc.md", c.before);
        auto id = ensure(p);
        ASSERT_TRUE(id) << c.name << ": " << id.error().message();
        EXPECT_TRUE(is_remintable_id(*id)) << c.name;
        EXPECT_EQ(read_file(p), c.after_prefix + *id + c.after_suffix) << c.name;
        EXPECT_EQ(read_frontmatter_id(p), *id) << c.name;
        // The id given back is the id the file holds from now on.
        EXPECT_EQ(ensure(p).value(), *id) << c.name;
    }
}

TEST_F(IdWriterTest, EveryOtherValueStaysAsWritten) {
    // Numbers that a reader would round or reformat, quoting, tags, blocks and aliases.
    const std::string yaml =
        "title: 'Quarterly report'\n"
        "big: 123456789012345678901234\n"
        "zip: 01234\n"
        "hex: 0xFF\n"
        "version: 1.10\n"
        "when: 2024-05-01\n"
        "code: !!str 5\n"
        "answer: yes\n"
        "tags:\n"
        "  - a\n"
        "  - \"2024\"\n"
        "note: |\n"
        "  first line\n"
        "    indented\n"
        "base: &b\n"
        "  x: 1\n"
        "copy: *b\n";
    const fs::path p = write("doc.md", "---\n" + yaml + "---\nbody\n");
    auto id = ensure(p);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(read_file(p), "---\nid: " + *id + "\n" + yaml + "---\n\nbody\n");
    // Replacing the id changes that line only.
    ASSERT_TRUE(force(p, "doc_0123456789ab"));
    EXPECT_EQ(read_file(p), "---\nid: doc_0123456789ab\n" + yaml + "---\n\nbody\n");
    // Aliases are never written out in full: a few nested ones stay a few lines.
    std::string aliased = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'c'; ++c) {
        aliased += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1);
        for (int k = 1; k < 9; ++k) aliased += std::string(", *") + static_cast<char>(c - 1);
        aliased += "]\n";
    }
    const fs::path q = write("aliases.md", "---\n" + aliased + "---\nbody\n");
    ASSERT_TRUE(ensure(q));
    const std::string after = read_file(q);
    const auto added = read_frontmatter_id(q);
    ASSERT_TRUE(added);
    EXPECT_EQ(after, "---\nid: " + *added + "\n" + aliased + "---\n\nbody\n");
}

// The id is one added line: the user's comments and the way each value is written stay. A
// block the line cannot join as one more entry is written anew, its values kept.
TEST_F(IdWriterTest, TheIdIsOneAddedLineWhereThatKeepsTheMapping) {
    struct Case {
        std::string name, yaml;
        bool verbatim;
        std::vector<std::string> kept;  // texts the written block still holds
    };
    const std::vector<Case> cases = {
        {"comments", "# the owner's note\ntitle: T  # why\n", true, {}},
        {"comment only", "# nothing yet\n", true, {}},
        {"flow values", "tags: [a, b]\nextra: {k: 1}\n", true, {}},
        {"quoted", "title: 'it''s'\nother: \"x\"\n", true, {}},
        {"flow mapping", "{title: T, tags: [a]}\n", false, {"title: T", "- a"}},
        {"tagged mapping", "!!map\ntitle: T\n", false, {"title: T"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = write("doc.md", "---\n" + c.yaml + "---\nbody\n");
        auto id = ensure(p);
        ASSERT_TRUE(id) << id.error().message();
        const std::string after = read_file(p);
        EXPECT_EQ(read_frontmatter_id(p), *id);
        if (c.verbatim) {
            EXPECT_EQ(after, "---\nid: " + *id + "\n" + c.yaml + "---\n\nbody\n");
        } else {
            for (const auto& k : c.kept) EXPECT_NE(after.find(k), std::string::npos) << after;
            EXPECT_TRUE(after.ends_with("---\n\nbody\n")) << after;
        }
    }
}

TEST_F(IdWriterTest, FreshBlockLayouts) {
    struct Case {
        std::string name;
        std::string before;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"plain text", "# Hello\n\nWorld\n", "# Hello\n\nWorld\n"},
        {"leading blank lines", "\n \n\n  # Hello", "  # Hello"},
        {"indented code first", "    code\n\ntext\n", "    code\n\ntext\n"},
        {"only blank lines", "\n  \n\t", ""},
        {"empty file", "", ""},
        {"unclosed block", "---\ntitle: T\nbody", "---\ntitle: T\nbody"},
        {"crlf text", "line1\r\nline2\r\n", "line1\r\nline2\r\n"},
    };
    for (const auto& c : cases) {
        const fs::path p = write("doc.md", c.before);
        auto id = ensure(p);
        ASSERT_TRUE(id) << c.name << ": " << id.error().message();
        expect_fresh_block(read_file(p), *id, c.body);
    }
}

TEST_F(IdWriterTest, ExistingIdLeavesFileUntouched) {
    for (const std::string name : {"notes.md", "NOTES.MD", "a.markdown", "b.TXT"}) {
        const std::string content = "---\nid: my-own-id\n# comment kept\ntitle:   T\n---\nbody";
        const fs::path p = write(name, content);
        struct stat before {};
        ::stat(p.c_str(), &before);
        EXPECT_EQ(ensure(p).value(), "my-own-id") << name;
        struct stat after {};
        ::stat(p.c_str(), &after);
        EXPECT_EQ(read_file(p), content) << name;
        EXPECT_EQ(before.st_ino, after.st_ino) << name;
    }
}

TEST_F(IdWriterTest, FailuresLeaveFileUntouched) {
    struct Case {
        std::string name;
        std::string file;
        std::string content;
        std::string message_prefix;
    };
    const std::vector<Case> cases = {
        {"broken yaml", "a.md", "---\ntitle: [x\n---\nb", "Invalid YAML frontmatter: "},
        {"list", "a.md", "---\n- a\n- b\n---\nb", "Frontmatter is not a YAML mapping"},
        {"scalar", "a.md", "---\njust words\n---\nb", "Frontmatter is not a YAML mapping"},
        {"not markdown", "a.pdf", "%PDF", "Document id helpers refuse non-markdown file: "},
        {"invalid utf8", "a.md", "\xFF\xFEtext", "Cannot read file "},
        // Blocks that once crashed the reader, were cut short at a NUL, or grew a hundred
        // thousand fold through their aliases when written back.
        {"explicit key, tab, literal", "a.md", "---\n? i:\t|\n---\nb",
         "Invalid YAML frontmatter: a mapping key must be a scalar at line 1 column 3"},
        {"explicit key, tab, folded", "a.md", "---\ntitle: x\n? note:\t>\n---\nb",
         "Invalid YAML frontmatter: a mapping key must be a scalar at line 2 column 3"},
        {"nul", "a.md", std::string("---\ntitle: a\0b\nid: doc_0123456789ab\n---\nb", 41),
         "Invalid YAML frontmatter: the control character U+0000 is not allowed in YAML at "
         "line 1 column 9"},
        {"nested aliases", "a.md",
         "---\na: &a [lol,lol,lol,lol,lol,lol,lol,lol,lol]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
         "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
         "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\nf: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\n---\nb",
         "Invalid YAML frontmatter: the alias at line 4 column "},
        {"tab-only line", "a.md", "---\ntitle: x\n\t\ntags: [a]\n---\nb",
         "Invalid YAML frontmatter: a tab is not allowed at line 2 column 1; use spaces there"},
    };
    for (const auto& c : cases) {
        const fs::path p = write(c.file, c.content);
        const auto before = names();
        // All three writers refuse the same way, the forced one included.
        for (int writer = 0; writer < 3; ++writer) {
            const Status s = run_writer(writer, p);
            ASSERT_FALSE(s) << c.name << " writer " << writer;
            EXPECT_EQ(s.error().message().rfind(c.message_prefix, 0), 0u)
                << c.name << ": " << s.error().message();
            EXPECT_EQ(read_file(p), c.content) << c.name;
            EXPECT_EQ(names(), before) << c.name;
        }
    }
    const fs::path missing = dir() / "missing.md";
    auto s = ensure(missing);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Cannot read file " + missing.string() + ": No such file or directory");
    auto bad = ensure(write("bad.md", "ok\xC3"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Cannot read file " + (dir() / "bad.md").string() +
                                         ": stream did not contain valid UTF-8");
}

TEST_F(IdWriterTest, CandidateIsCommittedOnlyWhenTheFileHasNone) {
    struct Case {
        std::string name;
        std::string content;
        std::string candidate;
        std::string id;
        bool differs;
    };
    const std::vector<Case> cases = {
        {"file has another id", "---\nid: doc_aaaaaaaaaaaa\n---\n", "doc_bbbbbbbbbbbb",
         "doc_aaaaaaaaaaaa", true},
        {"file has the same id", "---\nid: doc_aaaaaaaaaaaa\n---\n", "doc_aaaaaaaaaaaa",
         "doc_aaaaaaaaaaaa", false},
        {"no id", "---\ntitle: T\n---\n", "doc_bbbbbbbbbbbb", "doc_bbbbbbbbbbbb", false},
        {"no block", "text", "doc_bbbbbbbbbbbb", "doc_bbbbbbbbbbbb", false},
        // Any shape is taken and must read back as written.
        {"numeric candidate", "text", "12345", "12345", false},
        {"candidate with colon", "---\na: 1\n---\n", "x: y", "x: y", false},
    };
    for (const auto& c : cases) {
        const fs::path p = write("doc.md", c.content);
        auto got = candidate(p, c.candidate);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->id, c.id) << c.name;
        EXPECT_EQ(got->differs, c.differs) << c.name;
        EXPECT_EQ(read_frontmatter_id(p), c.id) << c.name;
    }
}

TEST_F(IdWriterTest, ForceSetReplacesAnyId) {
    struct Case {
        std::string name;
        std::string content;
        std::string expected;  // with ID standing for the forced id
    };
    const std::vector<Case> cases = {
        {"id in the middle", "---\ntitle: T\nid: doc_aaaaaaaaaaaa\ntags: [a]\n---\nbody",
         "---\ntitle: T\nid: ID\ntags:\n  - a\n---\n\nbody"},
        {"no id", "---\ntitle: T\n---\nbody", "---\nid: ID\ntitle: T\n---\n\nbody"},
    };
    for (const auto& c : cases) {
        const fs::path p = write("doc.md", c.content);
        ASSERT_TRUE(force(p, "doc_ffffffffffff")) << c.name;
        std::string expected = c.expected;
        expected.replace(expected.find("ID"), 2, "doc_ffffffffffff");
        EXPECT_EQ(read_file(p), expected) << c.name;
    }
    const fs::path plain = write("plain.md", "just text\n");
    ASSERT_TRUE(force(plain, "doc_ffffffffffff"));
    expect_fresh_block(read_file(plain), "doc_ffffffffffff", "just text\n");
}

TEST_F(IdWriterTest, ByteOrderMarkIsSkippedAndKeptFirst) {
    const std::string bom = "\xEF\xBB\xBF";
    // The block behind the mark is the document's: its id is found, and nothing is written.
    const std::string held = bom + "---\nid: doc_aaaaaaaaaaaa\n---\nbody\n";
    const fs::path p = write("held.md", held);
    EXPECT_EQ(ensure(p).value(), "doc_aaaaaaaaaaaa");
    auto c = candidate(p, "doc_bbbbbbbbbbbb");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "doc_aaaaaaaaaaaa");
    EXPECT_TRUE(c->differs);
    EXPECT_EQ(read_file(p), held);
    ASSERT_TRUE(force(p, "doc_ffffffffffff"));
    EXPECT_EQ(read_file(p), bom + "---\nid: doc_ffffffffffff\n---\n\nbody\n");

    // Without a block, the new block goes behind the mark.
    const fs::path plain = write("plain.md", bom + "\n  indented\n");
    auto id = ensure(plain);
    ASSERT_TRUE(id) << id.error().message();
    const std::string text = read_file(plain);
    ASSERT_EQ(text.rfind(bom, 0), 0u);
    expect_fresh_block(text.substr(bom.size()), *id, "  indented\n");
    EXPECT_EQ(read_frontmatter_id(plain), *id);
}

TEST_F(IdWriterTest, LinksAreWrittenThroughOnlyWhenTheirTargetMayBeWritten) {
    const fs::path inside = write("real/inside.md", "inside\n");
    const fs::path bashrc = outside_.path() / "bashrc";
    tavvel_test::write_file(bashrc, "export PATH=/bin\n");
    const fs::path settings = config_->config_path();
    const std::string settings_text = read_file(settings);
    fs::create_symlink(outside_.path(), dir() / "out");

    struct Case {
        std::string name;
        fs::path path;                   // what the writer is given
        std::optional<fs::path> target;  // the link's target, when it is one
        std::string message;             // empty: written through the link
    };
    const std::string link_refusal = "Refusing to write the document id through the link ";
    const std::vector<Case> cases = {
        {"link inside the root", dir() / "in.md", inside, ""},
        {"relative link inside the root", dir() / "rel.md", fs::path("real/inside.md"), ""},
        {"link out of the root", dir() / "notes.md",
         fs::path("../") / outside_.path().filename() / "bashrc", link_refusal},
        {"link to the settings", dir() / "settings.md", settings,
         "Cannot read file " + (dir() / "settings.md").string() +
             ": This file belongs to Tavvel and can't be opened as a document."},
        {"folder link out of the root", dir() / "out" / "bashrc.md", std::nullopt,
         std::string(tavvel_lib::filesystem::write_guard::kRefusalMessage)},
        {"file outside every root", outside_.path() / "loose.md", std::nullopt,
         std::string(tavvel_lib::filesystem::write_guard::kRefusalMessage)},
    };
    write_file_outside("loose.md", "loose\n");
    tavvel_test::write_file(outside_.path() / "bashrc.md", "export X=1\n");
    for (const auto& c : cases) {
        if (c.target) fs::create_symlink(*c.target, c.path);
        for (int writer = 0; writer < 3; ++writer) {
            SCOPED_TRACE(c.name + ", writer " + std::to_string(writer));
            tavvel_test::write_file(inside, "inside\n");
            const Status s = run_writer(writer, c.path);
            if (c.message.empty()) {
                ASSERT_TRUE(s) << s.error().message();
                EXPECT_TRUE(fs::is_symlink(c.path));
                EXPECT_TRUE(read_frontmatter_id(inside).has_value());
                continue;
            }
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message().rfind(c.message, 0), 0u) << s.error().message();
            EXPECT_EQ(read_file(bashrc), "export PATH=/bin\n");
            EXPECT_EQ(read_file(outside_.path() / "bashrc.md"), "export X=1\n");
            EXPECT_EQ(read_file(outside_.path() / "loose.md"), "loose\n");
            EXPECT_EQ(read_file(settings), settings_text);
            if (c.target) EXPECT_TRUE(fs::is_symlink(c.path));
        }
    }
}

TEST_F(IdWriterTest, DanglingLinksCreateNothing) {
    // Nothing can be read through a dangling link, so there is nothing to write: no file
    // appears at either end, and the link stays.
    struct Case {
        std::string name;
        fs::path target;
        std::string message_prefix;
    };
    const std::vector<Case> cases = {
        {"into the root", dir() / "not-yet.md", "Cannot read file "},
        {"out of the root", outside_.path() / "not-yet.md", "Cannot read file "},
    };
    for (const auto& c : cases) {
        const fs::path link = dir() / "dangling.md";
        fs::remove(link);
        fs::create_symlink(c.target, link);
        for (int writer = 0; writer < 3; ++writer) {
            const Status s = run_writer(writer, link);
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().message().rfind(c.message_prefix, 0), 0u)
                << c.name << ": " << s.error().message();
            EXPECT_TRUE(fs::is_symlink(link)) << c.name;
            EXPECT_FALSE(fs::exists(c.target)) << c.name;
        }
    }
}

TEST_F(IdWriterTest, OwnerReadOnlyFileIsNotRewritten) {
    struct Case {
        mode_t mode;
        bool written;
    };
    // Tests may run as root, for whom every file is writable: the mode bits decide.
    const std::vector<Case> cases = {
        {0444, false}, {0466, false}, {0400, false}, {0644, true}, {0604, true}, {0200, true},
    };
    for (const auto& c : cases) {
        const fs::path p = write("doc.md", "text\n");
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        for (int writer = 0; writer < 3; ++writer) {
            SCOPED_TRACE(std::to_string(c.mode) + ", writer " + std::to_string(writer));
            if (writer > 0) tavvel_test::write_file(p, "text\n");
            const Status s = run_writer(writer, p);
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << "the file keeps its permission bits";
            if (c.written) {
                ASSERT_TRUE(s) << s.error().message();
                EXPECT_NE(read_file(p), "text\n");
                continue;
            }
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), "Refusing to write the document id into " + p.string() +
                                               ": the file is read-only.");
            EXPECT_EQ(read_file(p), "text\n");
        }
        fs::remove(p);
    }
    // A read-only file that already has an id needs no write and gives its id.
    const fs::path held = write("held.md", "---\nid: doc_aaaaaaaaaaaa\n---\n");
    ::chmod(held.c_str(), 0444);
    EXPECT_EQ(ensure(held).value(), "doc_aaaaaaaaaaaa");
}

TEST_F(IdWriterTest, SpecialFilesAreRefusedWithoutWaiting) {
    using tavvel_test::SpecialKind;
    for (const auto& c : tavvel_test::special_cases()) {
        const fs::path p = dir() / "x.md";
        fs::remove_all(p);
        tavvel_test::SpecialFile special(c.kind, p);
        ASSERT_TRUE(special.made());
        for (int writer = 0; writer < 3; ++writer) {
            SCOPED_TRACE(std::string(tavvel_test::special_kind_name(c.kind)) + ", writer " +
                         std::to_string(writer));
            const Status s = run_writer(writer, p);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), "Cannot read file " + p.string() + ": " + c.reason);
        }
        if (c.kind == SpecialKind::NamedPipe) EXPECT_TRUE(tavvel_test::is_named_pipe(p));
        if (c.kind == SpecialKind::EndlessDevice) EXPECT_TRUE(fs::is_symlink(p));
        if (c.kind == SpecialKind::Folder) EXPECT_TRUE(fs::is_directory(p));
    }
    // A document past the size limit is not read at all.
    const fs::path big = dir() / "big.md";
    ASSERT_TRUE(tavvel_test::make_sparse_file(
        big, static_cast<off_t>(tavvel_lib::util::kMaxDocumentBytes) + 1, "text"));
    for (int writer = 0; writer < 3; ++writer) {
        const Status s = run_writer(writer, big);
        ASSERT_FALSE(s) << writer;
        EXPECT_EQ(s.error().message(),
                  "Cannot read file " + big.string() + ": Larger than the 64 MiB limit.");
    }
    EXPECT_EQ(fs::file_size(big), tavvel_lib::util::kMaxDocumentBytes + 1);
}

// The batch id writer judges every file as the single one does, against one snapshot: a
// private file or a link out of the root among the others is refused alone and left as it
// was, while the files around it get their ids and a file that has one keeps it.
// The lines of a file's block, line ends aside.
std::vector<std::string> block_lines(const std::string& text) {
    std::string_view all = text;
    if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);
    const auto bounds = frontmatter_bounds(tavvel_lib::text::trim_start_space(all));
    std::vector<std::string> out;
    if (!bounds) return out;
    std::string_view rest = bounds->yaml;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
}

// An id written into a hand-written block without one is one new line: every line of the
// block stays as it was written (the markers and the body's start take the documented layout).
TEST_F(IdWriterTest, AnIdIntoAHandWrittenBlockKeepsEveryOtherLine) {
    for (const auto& fixture : tavvel_test::handwritten_frontmatters()) {
        SCOPED_TRACE(fixture.name);
        const std::string without_id = tavvel_test::without_entries(fixture.text, {"id"});
        const fs::path p = write("hand.md", without_id);
        auto id = ensure(p);
        ASSERT_TRUE(id) << id.error().message();
        std::vector<std::string> expected = block_lines(without_id);
        expected.insert(expected.begin(), "id: " + *id);
        EXPECT_EQ(block_lines(read_file(p)), expected);
    }
}

// Two processes give one file an id at the same moment, 100 times over: both answer the id
// the file keeps; neither writes over the other's.
TEST_F(IdWriterTest, TwoProcessesAgreeOnTheOneIdTheFileKeeps) {
    const fs::path p = dir() / "shared.md";
    int disagreements = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tavvel_test::write_file(p, "---\ntitle: Shared\n---\nBody\n");
        int answers[2];
        ASSERT_EQ(::pipe(answers), 0);
        tavvel_test::ForkedChildren children;
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(children.spawn([&] {
                auto id = ensure(p);
                const std::string line = (id ? *id : "error: " + id.error().message()) + "\n";
                return ::write(answers[1], line.data(), line.size()) ==
                               static_cast<ssize_t>(line.size())
                           ? 0
                           : 1;
            }));
        }
        ::close(answers[1]);
        std::string report;
        EXPECT_TRUE(children.finish(std::chrono::seconds(120), report)) << report;
        std::string got;
        char buf[256];
        for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) got.append(buf, n);
        ::close(answers[0]);
        const auto kept = read_frontmatter_id(p);
        ASSERT_TRUE(kept);
        EXPECT_EQ(got, *kept + "\n" + *kept + "\n");
        disagreements += got != *kept + "\n" + *kept + "\n";
    }
    EXPECT_EQ(disagreements, 0);
}

TEST_F(IdWriterTest, BatchRefusesPrivateAndOutsideFilesAlone) {
    const fs::path bashrc = outside_.path() / "bashrc";
    tavvel_test::write_file(bashrc, "export PATH=/bin\n");
    const fs::path settings = config_->config_path();
    const std::string settings_text = read_file(settings);
    fs::create_symlink(bashrc, dir() / "notes.md");
    fs::create_hard_link(settings, dir() / "hard.md");
    const std::string private_refusal =
        "This file belongs to Tavvel and can't be opened as a document.";
    struct Case {
        fs::path path;
        std::string body;     // what a written file keeps below its block
        std::string refused;  // the start of the refusal; empty: written or kept
    };
    const std::vector<Case> cases = {
        {write("a.md", "first\n"), "first\n", ""},
        {dir() / "notes.md", "", "Refusing to write the document id through the link "},
        {write("sub/b.md", "second\n"), "second\n", ""},
        {dir() / "hard.md", "",
         "Cannot read file " + (dir() / "hard.md").string() + ": " + private_refusal},
        {write("has.md", "---\nid: doc_aaaaaaaaaaaa\n---\n\nkept\n"), "", ""},
        {write("c.md", "third\n"), "third\n", ""},
    };
    std::vector<fs::path> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    const auto before_kept = read_file(dir() / "has.md");
    const auto ids = ensure_frontmatter_ids(paths, scope(), 4);
    ASSERT_EQ(ids.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path.string());
        if (!c.refused.empty()) {
            ASSERT_FALSE(ids[i]);
            EXPECT_EQ(ids[i].error().message().rfind(c.refused, 0), 0u) << ids[i].error().message();
            continue;
        }
        ASSERT_TRUE(ids[i]) << ids[i].error().message();
        EXPECT_EQ(read_frontmatter_id(c.path), *ids[i]);
        if (!c.body.empty()) expect_fresh_block(read_file(c.path), *ids[i], c.body);
    }
    EXPECT_EQ(*ids[4], "doc_aaaaaaaaaaaa");
    EXPECT_EQ(read_file(dir() / "has.md"), before_kept);
    EXPECT_EQ(read_file(bashrc), "export PATH=/bin\n");
    EXPECT_EQ(read_file(settings), settings_text);
    EXPECT_TRUE(fs::is_symlink(dir() / "notes.md"));
    // Nothing is left beside the documents.
    EXPECT_EQ(names(),
              (std::set<std::string>{"a.md", "c.md", "has.md", "hard.md", "notes.md", "sub"}));
    EXPECT_EQ(names(dir() / "sub"), std::set<std::string>{"b.md"});
}

class GuardedReplaceTest : public tavvel_test::FilesTest {};

TEST_F(GuardedReplaceTest, ReplacesAndLeavesNothingBehind) {
    const fs::path p = write("notes.md", "old");
    ::chmod(p.c_str(), 0640);
    ASSERT_TRUE(replace_file_guarded(p, "new", snapshot_mtime(p)));
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(names(), (std::set<std::string>{"notes.md"}));
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the document keeps its permissions
    // Without a snapshot nothing is checked; a missing target is simply created.
    ASSERT_TRUE(replace_file_guarded(dir() / "fresh.md", "x", std::nullopt));
    EXPECT_EQ(read_file(dir() / "fresh.md"), "x");
}

// What another writer may do to a file of three bytes between its snapshot and our rename.
struct DiskChange {
    std::string name;
    void (*change)(const fs::path&);
};
const std::vector<DiskChange>& disk_changes() {
    static const std::vector<DiskChange> changes = {
        {"rewritten with another length",
         [](const fs::path& p) { tavvel_test::write_file(p, "newer, longer text"); }},
        {"replaced by a rename with the same length",
         [](const fs::path& p) {
             const fs::path other = p.parent_path() / "other.tmp";
             tavvel_test::write_file(other, "NEW");
             fs::rename(other, p);
         }},
        {"same length in place, time moved",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3);
             const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
             ::futimens(fd, times);
             ::close(fd);
         }},
        {"deleted", [](const fs::path& p) { fs::remove(p); }},
    };
    return changes;
}

TEST_F(GuardedReplaceTest, ChangedOnDiskIsRefused) {
    for (const auto& c : disk_changes()) {
        const fs::path p = write("doc.md", "old");
        const auto snapshot = snapshot_mtime(p);
        ASSERT_TRUE(snapshot);
        c.change(p);
        const std::string newer = fs::exists(p) ? read_file(p) : "";
        const auto listing = names();
        auto s = replace_file_guarded(p, "mine", snapshot);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), "File " + p.string() + kChanged) << c.name;
        EXPECT_EQ(fs::exists(p) ? read_file(p) : "", newer) << c.name;
        EXPECT_EQ(names(), listing) << c.name;  // the temporary file is gone
        fs::remove(p);
    }
}

TEST_F(GuardedReplaceTest, SnapshotOfAMissingFileIsNoneAndChecksNothing) {
    // A snapshot taken while the file did not exist is none, and a replace without a snapshot
    // makes no check: a file that appeared since is replaced.
    const fs::path p = dir() / "late.md";
    const auto snapshot = snapshot_mtime(p);
    EXPECT_FALSE(snapshot.has_value());
    tavvel_test::write_file(p, "someone else");
    ASSERT_TRUE(replace_file_guarded(p, "mine", snapshot));
    EXPECT_EQ(read_file(p), "mine");
}

TEST_F(GuardedReplaceTest, TemporaryNameAndPlantedFiles) {
    // A failed write shows the temporary name, and with it the next sequence number.
    const fs::path nowhere = dir() / "no-such-folder" / "notes.md";
    auto s = replace_file_guarded(nowhere, "x", std::nullopt);
    ASSERT_FALSE(s);
    const std::string prefix = "Cannot write temp file " + (dir() / "no-such-folder").string() +
                               "/.notes.md." + std::to_string(::getpid()) + ".";
    ASSERT_EQ(s.error().message().rfind(prefix, 0), 0u) << s.error().message();
    const std::string rest = s.error().message().substr(prefix.size());
    const uint64_t seq = std::stoull(rest);
    EXPECT_EQ(rest.substr(std::to_string(seq).size()), ".tmp: No such file or directory");

    // Plant a link and a file under the next two names: neither is followed or truncated.
    const fs::path p = write("notes.md", "old");
    const fs::path victim = write("victim.txt", "precious");
    const auto tmp_name = [&](uint64_t n) {
        return dir() /
               (".notes.md." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
    };
    fs::create_symlink(victim, tmp_name(seq + 1));
    tavvel_test::write_file(tmp_name(seq + 2), "squatter");
    ASSERT_TRUE(replace_file_guarded(p, "new", snapshot_mtime(p)));
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(tmp_name(seq + 2)), "squatter");
    EXPECT_TRUE(fs::is_symlink(tmp_name(seq + 1)));
}

TEST_F(GuardedReplaceTest, OtherFailures) {
    auto root = replace_file_guarded("/", "x", std::nullopt);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "No parent directory for /");
    fs::create_directories(dir() / "folder.md" / "inside");
    auto onto_dir = replace_file_guarded(dir() / "folder.md", "x", std::nullopt);
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().message().rfind(
                  "Cannot replace file " + (dir() / "folder.md").string() + ": ", 0),
              0u)
        << onto_dir.error().message();
    EXPECT_EQ(names(), (std::set<std::string>{"folder.md"}));
}

TEST_F(GuardedReplaceTest, ConcurrentWritersNeverLoseAnUpdate) {
    // Each writer increments a counter with snapshot, read, guarded replace, retrying when
    // the file changed under it. Every increment must survive.
    const fs::path p = write("counter.md", "0");
    constexpr int kThreads = 8, kIncrements = 40;
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                for (;;) {
                    const auto snap = snapshot_mtime(p);
                    const int value = std::stoi(read_file(p));
                    auto s = replace_file_guarded(p, std::to_string(value + 1), snap);
                    if (s) break;
                    ASSERT_NE(s.error().message().find("changed on disk"), std::string::npos)
                        << s.error().message();
                    ++conflicts;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_file(p), std::to_string(kThreads * kIncrements));
    EXPECT_EQ(names(), (std::set<std::string>{"counter.md"}));
}

TEST_F(GuardedReplaceTest, IdWriterLosesToAWriterThatCameFirst) {
    // Another program saves between our read and our replace: our id write fails and the
    // newer text stays. Simulated by taking the writer's steps by hand with a snapshot from
    // before the other save.
    const fs::path p = write("doc.md", "first draft\n");
    const auto snap = snapshot_mtime(p);
    tavvel_test::write_file(p, "second draft, saved by the editor\n");
    auto s = replace_file_guarded(p, "---\nid: doc_aaaaaaaaaaaa\n---\n\nfirst draft\n", snap);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "File " + p.string() + kChanged);
    EXPECT_EQ(read_file(p), "second draft, saved by the editor\n");
}

TEST_F(GuardedReplaceTest, KilledWriterNeverLeavesAMixedDocument) {
    // Two large versions that differ in every byte; a child process replaces the file back and
    // forth until it is killed at a random moment. Whatever remains must be one whole version.
    const std::string a(512 * 1024, 'a');
    const std::string b(384 * 1024, 'b');
    const fs::path p = write("big.md", a);
    std::mt19937 rng(12345);
    // At least kRounds kills, and more (up to kMaxRounds) until some landed mid-write.
    constexpr int kRounds = 60;
    constexpr int kMaxRounds = 600;
    int mid_write_kills = 0;
    for (int round = 0; round < kMaxRounds && (round < kRounds || mid_write_kills == 0); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                const auto snap = snapshot_mtime(p);
                (void)replace_file_guarded(p, (i % 2) ? a : b, snap);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = read_file(p);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        // A kill during a write leaves the writer's hidden temporary file; the document itself
        // is whole.
        bool left_temp = false;
        for (const auto& name : names()) {
            if (name == "big.md") continue;
            EXPECT_EQ(name.rfind(".big.md.", 0), 0u) << name;
            fs::remove(dir() / name);
            left_temp = true;
        }
        mid_write_kills += left_temp;
    }
    // Otherwise the kills never hit a write in progress and the test proved nothing.
    EXPECT_GT(mid_write_kills, 0);
    RecordProperty("mid_write_kills", std::to_string(mid_write_kills));
}

tavvel_lib::filesystem::beneath::UniqueFd open_folder(const fs::path& folder) {
    return tavvel_lib::filesystem::beneath::UniqueFd(
        ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// In a batch each file keeps the single form's guard: one that changed on disk between its
// read and the batch is refused and left as the other writer made it, the files around it
// (in its folder and in another) are written, and no temporary is left behind.
TEST_F(GuardedReplaceTest, BatchRefusesEachChangedFileAlone) {
    for (const auto& c : disk_changes()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "one");
        fs::remove_all(dir() / "two");
        const std::vector<fs::path> files = {write("one/a.md", "old"), write("one/b.md", "old"),
                                             write("two/c.md", "old"), write("one/d.md", "old")};
        const auto one = open_folder(dir() / "one");
        const auto two = open_folder(dir() / "two");
        std::vector<GuardedReplace> batch;
        for (const auto& f : files) {
            const int folder = f.parent_path().filename() == "one" ? one.get() : two.get();
            batch.push_back({folder, f.filename().string(), f.string(), "mine " + f.stem().string(),
                             snapshot_mtime(f)});
        }
        c.change(files[1]);
        const std::string newer = fs::exists(files[1]) ? read_file(files[1]) : "";
        const auto statuses = replace_files_guarded_at(batch, 3);
        ASSERT_EQ(statuses.size(), files.size());
        ASSERT_FALSE(statuses[1]);
        EXPECT_EQ(statuses[1].error().message(), "File " + files[1].string() + kChanged);
        EXPECT_EQ(fs::exists(files[1]) ? read_file(files[1]) : "", newer);
        for (const std::size_t i : {0u, 2u, 3u}) {
            ASSERT_TRUE(statuses[i]) << statuses[i].error().message();
            EXPECT_EQ(read_file(files[i]), "mine " + files[i].stem().string());
        }
        std::set<std::string> left = names(dir() / "one");
        left.erase("other.tmp");
        EXPECT_EQ(left, (fs::exists(files[1]) ? std::set<std::string>{"a.md", "b.md", "d.md"}
                                              : std::set<std::string>{"a.md", "d.md"}));
        EXPECT_EQ(names(dir() / "two"), std::set<std::string>{"c.md"});
    }
}

// A child replaces a batch of large files back and forth until it is killed at a random
// moment: every file is always one whole version, never a cut one, whatever phase of the
// batch (writing, syncing, renaming) the kill hit.
TEST_F(GuardedReplaceTest, KilledBatchNeverLeavesACutFile) {
    constexpr int kFiles = 24;
    const std::string a(96 * 1024, 'a');
    const std::string b(64 * 1024, 'b');
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(write((i % 2 ? "odd/" : "even/") + std::to_string(i) + ".md", a));
    }
    std::mt19937 rng(4242);
    // The loop ends once enough kills landed inside a batch (each leaves the child's
    // temporaries behind), or at a bound on rounds that the check below catches.
    constexpr int kMidBatchKills = 5;
    constexpr int kMaxRounds = 400;
    int mid_batch_kills = 0;
    for (int round = 0; round < kMaxRounds && mid_batch_kills < kMidBatchKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const auto even = open_folder(dir() / "even");
            const auto odd = open_folder(dir() / "odd");
            for (int pass = 0;; ++pass) {
                std::vector<GuardedReplace> batch;
                for (int i = 0; i < kFiles; ++i) {
                    batch.push_back({i % 2 ? odd.get() : even.get(), files[i].filename().string(),
                                     files[i].string(), (pass + i) % 2 ? a : b,
                                     snapshot_mtime(files[i])});
                }
                (void)replace_files_guarded_at(batch, 4);
                // Ready once a whole batch has run: from here on the child does little but
                // batches, so a kill lands inside one however slow the machine is.
                if (pass == 0) {
                    const char go = 1;
                    (void)!::write(ready[1], &go, 1);
                }
            }
        }
        ::close(ready[1]);
        char go = 0;
        (void)!::read(ready[0], &go, 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const auto& f : files) {
            const std::string now = read_file(f);
            ASSERT_TRUE(now == a || now == b) << f << ": " << now.size() << " bytes";
        }
        bool left_temp = false;
        for (const char* folder : {"even", "odd"}) {
            for (const auto& name : names(dir() / folder)) {
                if (name.front() != '.') continue;
                EXPECT_NE(name.find("." + std::to_string(child) + "."), std::string::npos) << name;
                fs::remove(dir() / folder / name);
                left_temp = true;
            }
        }
        mid_batch_kills += left_temp;
    }
    EXPECT_GE(mid_batch_kills, kMidBatchKills) << "too few kills landed inside a batch";
    RecordProperty("mid_batch_kills", std::to_string(mid_batch_kills));
}

}  // namespace
