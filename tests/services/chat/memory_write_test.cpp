// The one write of the chat: a save that lands between the read and the write is kept, a
// file the chat may not write or read is left alone, and a writer killed at any moment
// leaves the old document or the new one, never a cut one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "filesystem/guarded_replace.hpp"
#include "playbook/exceptions.hpp"
#include "services/chat/answer_finisher.hpp"
#include "services/chat/memory_files.hpp"
#include "support/forked_children.hpp"
#include "support/handwritten_frontmatter.hpp"
#include "support/link_flipper.hpp"
#include "support/special_files.hpp"
#include "trust/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib::services::chat;
using tavvel_lib::filesystem::frontmatter::snapshot_mtime;
using tavvel_lib::services::chat::types::MemoryChanges;
using tavvel_test::read_file;

const std::string kHead =
    "---\nid: doc_aaaaaaaaaaaa\ntitle: Notes\ncreated: 2024-05-01T10:00:00Z\n"
    "modified: 2024-05-01T10:00:00Z\nstatus: active\n";

std::string doc(const std::string& body, const std::string& tavvel_block = "") {
    return kHead + tavvel_block + "---\n\n" + body;
}

std::vector<std::string> warnings(const tavvel_lib::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        if (line.starts_with("WARN ")) out.push_back(line);
    }
    return out;
}

class MemoryWriteTest : public tavvel_test::MemoryFilesTest {
  protected:
    FinishedAnswer finish(std::string_view answer, const std::optional<std::string>& path) {
        return finish_answer(runtime_, answer, path, false, files());
    }
    tavvel_lib::runtime::Runtime runtime_{{2, 2}};
};

// A save from another thread, held between the finisher's read and its write.
class SaveBetweenReadAndWrite {
  public:
    SaveBetweenReadAndWrite(fs::path path, std::vector<std::string> saves)
        : path_(std::move(path)), saves_(std::move(saves)) {}

    // The hook: the first len(saves) attempts each wait for one save to land.
    std::function<void(const fs::path&)> hook() {
        return [this](const fs::path& p) {
            EXPECT_EQ(p, path_);
            const std::size_t n = calls_++;
            if (n >= saves_.size()) return;
            std::latch saved(1);
            std::thread editor([&] {
                tavvel_test::write_file(path_, saves_[n]);
                saved.count_down();
            });
            saved.wait();
            editor.join();
        };
    }
    std::size_t calls() const { return calls_; }

  private:
    fs::path path_;
    std::vector<std::string> saves_;
    std::size_t calls_ = 0;
};

TEST_F(MemoryWriteTest, ASaveBetweenTheReadAndTheWriteIsKept) {
    const fs::path p = write("notes.md", doc("First draft.\n"));
    // The editor's save is longer than what was read, as a save that adds text is.
    const std::string saved = doc("First draft, and what the user typed meanwhile.\n",
                                  "tavvel:\n  constraints:\n    - Saved rule\n");
    SaveBetweenReadAndWrite editor(p, {saved});
    before_write_ = editor.hook();

    const auto out = finish("Done.\n[CONSTRAINT: Be brief]", p.string());
    EXPECT_EQ(out.text, "Done.");
    EXPECT_EQ(editor.calls(), 2u);  // read again after the save, written once
    EXPECT_EQ(read_file(p), doc("First draft, and what the user typed meanwhile.\n",
                                "tavvel:\n  constraints:\n    - Saved rule\n    - Be brief\n"));
    // The change is reported against the block that was really there.
    EXPECT_EQ(out.memory_changes, (MemoryChanges{{"Be brief"}, {"Saved rule"}}));
    EXPECT_EQ(names(root()), std::set<std::string>{"notes.md"});
}

TEST_F(MemoryWriteTest, ASecondChangeGivesUpAndKeepsTheLastSave) {
    const fs::path p = write("notes.md", doc("v1\n"));
    const std::string second = doc("version three, saved last\n");
    SaveBetweenReadAndWrite editor(p, {doc("version two\n"), second});
    before_write_ = editor.hook();

    tavvel_lib::log::Capture capture;
    const auto out = finish("Done.\n[CONSTRAINT: Be brief]", p.string());
    EXPECT_EQ(out.text, "Done.");
    EXPECT_FALSE(out.memory_changes);
    EXPECT_EQ(editor.calls(), 2u);
    EXPECT_EQ(read_file(p), second);
    const auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u) << testing::PrintToString(capture.lines());
    EXPECT_TRUE(
        w[0].starts_with("WARN [Chat] Failed to write memory block to file: File " + p.string()))
        << w[0];
    EXPECT_NE(w[0].find("changed on disk"), std::string::npos) << w[0];
    EXPECT_EQ(names(root()), std::set<std::string>{"notes.md"});
}

TEST_F(MemoryWriteTest, PathsTheChatMayNotWriteOrRead) {
    const std::string original = doc("Body.\n");
    const fs::path outside_file = outside() / "elsewhere.md";
    tavvel_test::write_file(outside_file, original);
    const fs::path link = root() / "link.md";
    fs::create_symlink(outside_file, link);
    const fs::path fifo = root() / "pipe.md";
    tavvel_test::NamedPipe pipe(fifo);
    ASSERT_TRUE(pipe.made());
    const fs::path in_root = write("inside.md", original);

    struct Case {
        std::string name;
        std::string path;
        std::string warning;
    };
    const Case cases[] = {
        {"outside every root and not granted", outside_file.string(),
         "WARN [Chat] Memory block not persisted to "},
        {"a link inside the root to a file outside it", link.string(),
         "WARN [Chat] Memory block not persisted to "},
        {"a named pipe", fifo.string(),
         "WARN [Chat] Failed to read file for memory block persistence: Not a regular file."},
        {"an unsaved buffer", "virtual://untitled-1",
         "WARN [Chat] Memory block not persisted for "
         "an unsaved buffer: \"virtual://untitled-1\""},
        {"a relative path", "inside.md",
         "WARN [Chat] Memory block not persisted, the path is not absolute: \"inside.md\""},
        {"a path with a NUL byte", in_root.string() + std::string(1, '\0') + "x",
         "WARN [Chat] Memory block not persisted, the path is not absolute: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavvel_lib::log::Capture capture;
        const auto out = finish("Answer.\n[CONSTRAINT: Be brief]", c.path);
        EXPECT_EQ(out.text, "Answer.");
        EXPECT_FALSE(out.memory_changes);
        const auto w = warnings(capture);
        ASSERT_EQ(w.size(), 1u) << testing::PrintToString(capture.lines());
        EXPECT_TRUE(w[0].starts_with(c.warning)) << w[0];
        EXPECT_EQ(read_file(outside_file), original);
        EXPECT_EQ(read_file(in_root), original);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(tavvel_test::is_named_pipe(fifo));
    }
    EXPECT_EQ(names(outside()), std::set<std::string>{"elsewhere.md"});
    EXPECT_EQ(names(root()), (std::set<std::string>{"inside.md", "link.md", "pipe.md"}));

    // The same file granted by a gesture is written, through the link too.
    guard_->allow_path_transient(outside_file);
    const auto granted = finish("Answer.\n[CONSTRAINT: Be brief]", link.string());
    EXPECT_EQ(granted.memory_changes, (MemoryChanges{{"Be brief"}, {}}));
    EXPECT_EQ(read_file(outside_file), doc("Body.\n", "tavvel:\n  constraints:\n    - Be brief\n"));
    EXPECT_TRUE(fs::is_symlink(link));
}

// The rules "rule N" of one write, oldest first: a run of consecutive numbers ending in the
// newest, as each write adds the next one.
bool consecutive_rules(const std::vector<std::string>& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i].starts_with("rule ")) return false;
        if (i > 0 && std::stoi(rules[i].substr(5)) != std::stoi(rules[i - 1].substr(5)) + 1) {
            return false;
        }
    }
    return true;
}

// A child process writes the memory of a large document over and over until it is killed at
// a random moment: the document is always whole, its body untouched and its block one that a
// write produced.
TEST_F(MemoryWriteTest, AKilledWriterNeverLeavesACutDocument) {
    std::string body;
    while (body.size() < 1024 * 1024) body += "A line of the body that must survive every write.\n";
    const std::string original = doc(body);
    const fs::path p = write("big.md", original);
    const MemoryFiles judged = files();
    std::mt19937 rng(20261216);
    constexpr int kRounds = 30;
    constexpr int kMaxRounds = 300;
    int mid_write_kills = 0;
    int rounds = 0;
    for (; rounds < kMaxRounds && (rounds < kRounds || mid_write_kills == 0); ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (int i = 0;; ++i) {
                const auto written = persist_memory_change_sync(
                    p.string(), constraint_tags_mutation({"rule " + std::to_string(i)}), judged);
                if (i == 0) {
                    const char go = written ? 1 : 0;
                    (void)!::write(ready[1], &go, 1);
                }
            }
        }
        ::close(ready[1]);
        char go = 0;
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        ::close(ready[0]);
        // A first write that failed would make the rounds prove nothing.
        EXPECT_EQ(go, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string now = read_file(p);
        const auto parsed = tavvel_lib::filesystem::frontmatter::parse_frontmatter(now);
        ASSERT_TRUE(parsed) << now.size() << " bytes";
        ASSERT_EQ(parsed->second, body);
        ASSERT_TRUE(parsed->first.tavvel);
        const auto block = tavvel_lib::services::memory_block::from_yaml(*parsed->first.tavvel);
        ASSERT_TRUE(block);
        ASSERT_FALSE(block->constraints.empty());
        ASSERT_LE(block->constraints.size(), 10u);
        ASSERT_TRUE(consecutive_rules(block->constraints))
            << testing::PrintToString(block->constraints);
        // Killed inside a write, the writer leaves its hidden temporary; the document is whole.
        bool left_temp = false;
        for (const auto& name : names(root())) {
            if (name == "big.md") continue;
            EXPECT_EQ(name.rfind(".big.md." + std::to_string(child) + ".", 0), 0u) << name;
            fs::remove(root() / name);
            left_temp = true;
        }
        mid_write_kills += left_temp;
        // The next child starts from the original again.
        tavvel_test::write_file(p, original);
    }
    EXPECT_GT(mid_write_kills, 0) << "no kill landed inside a write in " << rounds << " rounds";
    RecordProperty("mid_write_kills", std::to_string(mid_write_kills));
}

// The memory block of the document at `path`, read back.
tavvel_lib::services::memory_block::DocumentMemoryBlock memory_of(const fs::path& path) {
    const auto parsed = tavvel_lib::filesystem::frontmatter::parse_frontmatter(read_file(path));
    EXPECT_TRUE(parsed) << read_file(path);
    if (!parsed || !parsed->first.tavvel) return {};
    auto block = tavvel_lib::services::memory_block::from_yaml(*parsed->first.tavvel);
    EXPECT_TRUE(block);
    return block ? *block : tavvel_lib::services::memory_block::DocumentMemoryBlock{};
}

int64_t count_of(const tavvel_lib::services::memory_block::DocumentMemoryBlock& block,
                 const std::string& key) {
    const auto it = block.extra.find(key);
    return it == block.extra.end() ? 0 : it->second.as_int();
}

// Adds one to the count under `key` in the memory block: what its process wrote last, unless
// another writer undid that write.
MemoryMutation count_up(const std::string& key) {
    return [key](tavvel_lib::services::memory_block::DocumentMemoryBlock& block) {
        block.extra[key] = tavvel_lib::util::yaml::Node::integer(count_of(block, key) + 1);
    };
}

// The body of a child: `rounds` changes that were written, each tried again while refused
// (a refusal loses nothing; a write that undoes another one does). Exit code 0 when all were.
int rounds_of(int rounds, const std::function<bool(int)>& change) {
    int done = 0;
    for (int attempt = 0; done < rounds && attempt < 20 * rounds; ++attempt) {
        if (change(done)) ++done;
    }
    return done == rounds ? 0 : 1;
}

constexpr int kChanges = 200;
constexpr auto kChildrenBound = std::chrono::seconds(240);

// Two processes change different keys of one document's memory, 200 times each, through the
// chat's one memory write: every change of each is in the file at the end.
TEST_F(MemoryWriteTest, TwoProcessesChangingDifferentKeysLoseNoChange) {
    const fs::path p = write("shared.md", doc("Shared body.\n"));
    const MemoryFiles judged = files();
    tavvel_test::ForkedChildren children;
    for (const std::string key : {"alpha", "beta"}) {
        ASSERT_TRUE(children.spawn([&, key] {
            return rounds_of(kChanges, [&](int) {
                return persist_memory_change_sync(p.string(), count_up(key), judged).has_value();
            });
        }));
    }
    std::string report;
    EXPECT_TRUE(children.finish(kChildrenBound, report)) << report;
    const auto block = memory_of(p);
    EXPECT_EQ(count_of(block, "alpha"), kChanges);
    EXPECT_EQ(count_of(block, "beta"), kChanges);
    EXPECT_TRUE(read_file(p).ends_with("---\n\nShared body.\n"));
    EXPECT_EQ(names(root()), std::set<std::string>{"shared.md"});
}

// The same between two different writers: a process deciding on playbook exceptions and one
// writing the chat's memory.
TEST_F(MemoryWriteTest, ExceptionsAndMemoryWrittenByTwoProcessesAreAllKept) {
    namespace ex = tavvel_lib::playbook::exceptions;
    const fs::path p = write("contract.md", doc("Contract body.\n"));
    const MemoryFiles judged = files();
    const fs::path trust_folder = home_.path() / "trust-data";
    constexpr int kDecisions = static_cast<int>(ex::kMaxEntries);
    tavvel_test::ForkedChildren children;
    ASSERT_TRUE(children.spawn([&] {
        auto registry = tavvel_lib::trust::registry::TrustRegistry::load(trust_folder);
        const tavvel_lib::filesystem::frontmatter::WriteScope scope{*guard_, *config_};
        return rounds_of(kDecisions, [&](int i) {
            return ex::add(p, {"nda.playbook.md", "p" + std::to_string(i), {}, {}}, *registry,
                           scope)
                .has_value();
        });
    }));
    ASSERT_TRUE(children.spawn([&] {
        return rounds_of(kChanges, [&](int) {
            return persist_memory_change_sync(p.string(), count_up("alpha"), judged).has_value();
        });
    }));
    std::string report;
    EXPECT_TRUE(children.finish(kChildrenBound, report)) << report;
    const auto block = memory_of(p);
    EXPECT_EQ(count_of(block, "alpha"), kChanges);
    const auto list = ex::read_list(block.playbook_exceptions);
    EXPECT_EQ(list.entries.size(), static_cast<std::size_t>(kDecisions));
    EXPECT_FALSE(list.damaged());
}

// A memory write into front matters written by hand changes the memory block alone: every
// other line, the marker lines and the body stay byte for byte, and inside the block its
// comments and the keys the write left alone stay too.
TEST_F(MemoryWriteTest, AWriteIntoAHandWrittenFrontMatterChangesOnlyTheMemoryBlock) {
    for (const auto& fixture : tavvel_test::handwritten_frontmatters()) {
        SCOPED_TRACE(fixture.name);
        const fs::path p = write("hand.md", fixture.text);
        const auto out = persist_memory_change_sync(
            p.string(), constraint_tags_mutation({"Cite sources"}), files());
        ASSERT_TRUE(out);
        const std::string after = read_file(p);
        EXPECT_EQ(tavvel_test::without_entries(after, {"tavvel"}),
                  tavvel_test::without_entries(fixture.text, {"tavvel"}));
        const auto block = memory_of(p);
        ASSERT_FALSE(block.constraints.empty());
        EXPECT_EQ(block.constraints.back(), "Cite sources");
        if (fixture.text.find("  # kept by the chat\n  language: en\n") != std::string::npos) {
            EXPECT_NE(after.find("tavvel:\n  # kept by the chat\n  language: en\n  constraints:\n"
                                 "    - Be brief\n    - Cite sources\n# end of block\n"),
                      std::string::npos)
                << after;
        }
    }
}

// A link in the root flips between a document in the root and one outside it while the chat
// writes its memory through the link 200 times: nothing is written outside the root, and each
// write lands in the root's document or is refused in a sentence.
TEST_F(MemoryWriteTest, ALinkFlippedDuringTheWritesNeverTakesOneOutOfTheRoot) {
    const std::string original = doc("Body.\n");
    const fs::path inside = write("real.md", original);
    const fs::path outside_file = outside() / "elsewhere.md";
    tavvel_test::write_file(outside_file, original);
    const fs::path link = root() / "link.md";
    fs::create_symlink(inside, link);

    tavvel_test::LinkFlipper flipper(link, inside, outside_file);
    const int flips_before = flipper.flips();
    int written = 0;
    int refused = 0;
    for (int i = 0; i < kChanges; ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        const std::string rule = "rule " + std::to_string(i);
        tavvel_lib::log::Capture capture;
        const auto out =
            persist_memory_change_sync(link.string(), constraint_tags_mutation({rule}), files());
        if (out) {
            ++written;
            const auto block = memory_of(inside);
            ASSERT_FALSE(block.constraints.empty());
            EXPECT_EQ(block.constraints.back(), rule);
        } else {
            ++refused;
            const auto w = warnings(capture);
            ASSERT_EQ(w.size(), 1u) << testing::PrintToString(capture.lines());
            EXPECT_TRUE(w[0].ends_with(".")) << w[0];
        }
        ASSERT_EQ(read_file(outside_file), original);
    }
    const int flips_during = flipper.flips() - flips_before;
    flipper.stop();
    EXPECT_GT(flips_during, 0);
    EXPECT_EQ(written + refused, kChanges);
    EXPECT_GT(written, 0);
    EXPECT_EQ(read_file(outside_file), original);
    EXPECT_EQ(names(outside()), std::set<std::string>{"elsewhere.md"});
    RecordProperty("written", std::to_string(written));
    RecordProperty("refused", std::to_string(refused));
}

}  // namespace
