// The prompt registry over a real overlay file: lookups and their errors, the escaping
// render and its warning, the checks of an override, and set, remove and restore with what
// each leaves on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/file_io.hpp"
#include "prompts/loader.hpp"
#include "prompts/registry.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using namespace tavvel_lib::prompts;
using tavvel_test::read_file;
using tavvel_test::write_file;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, no
// overlay file and a registry opened on the path where one would appear. The tests then change the
// overlay through the registry or by writing the file directly, and check both the registry's
// answers and the bytes on disk.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        open();
    }
    // ASSERT_TRUE works only in a function returning void, and a failure leaves just this
    // function. As SetUp makes the call, a fatal failure here also keeps GoogleTest from running
    // the test body, so no test dereferences an empty reg_.
    void open() {
        auto r = PromptRegistry::create(path_);
        ASSERT_TRUE(r) << r.error().message();
        reg_ = *r;
    }
    // The result is dereferenced unchecked, so the key must name a bundled prompt. Taking expected
    // texts from here instead of copying them keeps the comparisons valid when a default is
    // reworded.
    static SystemPrompt def(const std::string& key) {
        return *PromptRegistry::bundled_default(key);
    }
    // Counts lines, not occurrences: a line holding the needle twice still adds one, because the
    // comparison yields 0 or 1.
    static std::size_t count_lines(const log::Capture& capture, std::string_view needle) {
        std::size_t n = 0;
        for (const auto& line : capture.lines()) n += line.find(needle) != std::string::npos;
        return n;
    }

    // Must stay above path_, whose initialiser uses it, since members are initialised in
    // declaration order. Destruction runs the other way, so the fixture lets go of the registry
    // before the folder goes.
    tavvel_test::TempDir dir_{"tavvel-prompt-registry"};
    fs::path path_ = dir_ / "prompts.yaml";
    std::shared_ptr<PromptRegistry> reg_;
};

TEST_F(Registry, LookupsAndTheirErrors) {
    // The number of bundled prompts is pinned on purpose of the check: adding or dropping one
    // means changing it here and in ConcurrentOverridesAllLand, which compares with the same 15.
    EXPECT_EQ(reg_->count(), 15u);
    EXPECT_EQ(reg_->list_ids().size(), 15u);
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::None);
    EXPECT_EQ(reg_->overlay_path(), path_);
    for (const auto id : all_prompt_ids()) {
        const std::string key(key_of(id));
        auto p = reg_->get(id);
        ASSERT_TRUE(p) << key;
        EXPECT_EQ(*p, def(key));
        // The "?" stands in for a failed lookup, so an error shows as a mismatch instead of
        // dereferencing a result without a value.
        EXPECT_EQ(reg_->get_raw(id).value_or("?"), def(key).system);
        EXPECT_FALSE(reg_->is_customized(key));
    }
    // The two lookups word their failures differently: the registry's says "not found", the static
    // one over the bundled defaults says "unknown". Both put the key in the message.
    auto missing = reg_->get_by_key("no-such-prompt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Prompt not found: no-such-prompt");
    auto unknown = PromptRegistry::bundled_default("no-such-prompt");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Unknown prompt: no-such-prompt");
    // A key string differing in case is no key at all.
    EXPECT_FALSE(reg_->get_by_key("Remediation"));
}

TEST_F(Registry, RenderEscapesDoubleBracesAndKeepsTripleBraces) {
    struct Case {
        std::string text;
        Json data;
        std::string out;
    };
    // The first and third rows together cover seven escaped characters: < and & in one, the two
    // quotes, backtick, = and > in the other. A missing name renders as nothing, a leading
    // backslash prints the tag itself, and in the last row only the inserted "&" is escaped while
    // the template's own angle brackets stay.
    const Case cases[] = {
        {"{{v}}", {{"v", "a < b & c"}}, "a &lt; b &amp; c"},
        {"{{{v}}}", {{"v", "a < b & c"}}, "a < b & c"},
        {"{{v}}", {{"v", "\"'`=>"}}, "&quot;&#x27;&#x60;&#x3D;&gt;"},
        {"[{{missing}}]", Json::object(), "[]"},
        {"\\{{literal}}", Json::object(), "{{literal}}"},
        {"{{#if f}}yes{{else}}no{{/if}}", {{"f", false}}, "no"},
        {"{{#each xs}}<{{this}}>{{/each}}", {{"xs", Json::array({"1", "&"})}}, "<1><&amp;>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = reg_->render_template(c.text, c.data);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, c.out);
    }
    // The outer message does not tell what was wrong with the template, so the underlying error
    // has to come along as its cause.
    auto bad = reg_->render_template("{{#if x}}never closed", Json::object());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to render prompt template");
    EXPECT_NE(bad.error().cause(), nullptr);
}

TEST_F(Registry, RenderUserIsNothingWithoutAUserText) {
    // The result has two levels: the outer one says whether rendering worked, the inner one
    // whether the prompt has a user text at all. A prompt without one is a success holding
    // nothing, not an error.
    auto chat = reg_->render_user(PromptId::DocumentChat, Json::object());
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->has_value());
    auto boot = reg_->render_user(PromptId::BootstrapMemory, {{"content", "THE BODY"}});
    ASSERT_TRUE(boot);
    // Both levels need a fatal check before the double dereference below; checking only the outer
    // one would let an empty optional through.
    ASSERT_TRUE(boot->has_value());
    EXPECT_NE((*boot)->find("THE BODY"), std::string::npos);
}

TEST_F(Registry, AnUnfilledPlaceholderWarnsOnceAndTheTextStays) {
    {
        // Each block opens its own Capture, so its counts are about the rendering done in that
        // block alone.
        log::Capture capture;
        auto chat =
            reg_->render(PromptId::DocumentChat, {{"has_tools", true}, {"tools_overview", "T"}});
        ASSERT_TRUE(chat);
        // The chat prompt itself prints a literal {{NAME}}. That text must reach the output and
        // still not be reported as an unfilled placeholder.
        EXPECT_NE(chat->find("[NAME] or {{NAME}}"), std::string::npos);
        EXPECT_EQ(count_lines(capture, "unfilled placeholder"), 0u) << capture.lines().size();
    }
    {
        log::Capture capture;
        const std::string filler(100, 'x');
        // The braces come in with the data, and the triple braces of the template leave them as
        // they are. The warning is therefore about the rendered output, not the template, and the
        // output is returned unchanged in spite of it.
        const std::string value = "before {{LEFT}} " + filler + " \u00e9";
        auto out = reg_->render_template("<{{{v}}}>", {{"v", value}});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, "<" + value + ">");
        ASSERT_EQ(count_lines(capture, "unfilled placeholder"), 1u);
        // 80 bytes from the "{{", quoted.
        const std::string excerpt = std::string("{{LEFT}} ") + std::string(71, 'x');
        // The nine bytes of "{{LEFT}} " and 71 of the filler make up the 80. The "before " ahead
        // of the braces and the other 29 filler bytes stay out of the message.
        EXPECT_TRUE(capture.contains(
            "[PromptRegistry] rendered prompt contains unfilled placeholder near: \"" + excerpt +
            "\""));
    }
    {
        // The cut never splits a character: 79 bytes and then a two-byte letter.
        log::Capture capture;
        // The letter would take bytes 80 and 81, so the excerpt stops at 79 instead of keeping
        // half of it. The closing braces lie beyond the cut and still make this a placeholder, so
        // the search for them must not end where the excerpt does.
        const std::string value = "{{" + std::string(77, 'y') + "\u00e9}}";
        ASSERT_TRUE(reg_->render_template("{{{v}}}", {{"v", value}}));
        EXPECT_TRUE(capture.contains("near: \"{{" + std::string(77, 'y') + "\""))
            << capture.lines().back();
    }
    {
        log::Capture capture;
        // An opening without closing braces is no placeholder, so plain text that happens to hold
        // "{{" draws no warning.
        ASSERT_TRUE(reg_->render_template("{{{v}}}", {{"v", "only {{ an opening"}}));
        EXPECT_EQ(count_lines(capture, "unfilled placeholder"), 0u);
    }
}

TEST_F(Registry, TemplateMentions) {
    struct Case {
        std::string text;
        bool mentions;
    };
    // The match goes by exact spelling, not by what Handlebars would accept: the form with inner
    // spaces and the #unless block do not count, though both use the name. A longer name that
    // merely begins with it does not count either.
    const Case cases[] = {
        {"{{comment}}", true},          {"{{{comment}}}", true}, {"{{#if comment}}x{{/if}}", true},
        {"{{ comment }}", false},       {"{{comments}}", false}, {"comment", false},
        {"{{#unless comment}}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PromptRegistry::template_mentions(c.text, "comment"), c.mentions) << c.text;
    }
}

TEST_F(Registry, OverrideChecksFirstFailureWins) {
    struct Case {
        std::string key, system;
        std::optional<std::string> user;
        std::string error;  // empty: passes
    };
    // Rows about the user text of this prompt pass the bundled system text, so an error there can
    // only come from the user text.
    const std::string rem_sys = def("remediation").system;
    // A missing user text and a blank one are different input: std::nullopt skips the user checks,
    // while a string of spaces is tested. That is why inline-insert fails here with "  " but is
    // accepted with std::nullopt in a later test. For placeholders, "section {{index}} of many"
    // has the index and lacks only {{total}}, so the message names that one.
    const Case cases[] = {
        {"nope", "x", std::nullopt, "Unknown prompt: nope"},
        {"remediation", "{{#if}}", std::nullopt, "Template does not parse as Handlebars: "},
        {"remediation", rem_sys, std::string("{{#each}}"),
         "User template does not parse as Handlebars: "},
        {"bootstrap-memory", "x", std::string(" \n\t "),
         "The user message template cannot be empty - this prompt sends the document content "
         "through it"},
        {"remediation", rem_sys, std::string("{{{anchored_text}}} only"),
         "User template is missing the required placeholder {{{comment}}} - the app fills it at "
         "runtime and the feature depends on it"},
        {"remediation", rem_sys, std::string("{{{anchored_text}}} {{#if comment}}c{{/if}}"), ""},
        {"remediation", rem_sys, std::string("{{comment}} alone"),
         "User template is missing the required placeholder {{{anchored_text}}} - the app fills "
         "it at runtime and the feature depends on it"},
        {"batch-map-suffix", "section {{index}} of many", std::nullopt,
         "Template is missing the required placeholder {{total}} - the app fills it at runtime "
         "and other features depend on it"},
        {"batch-map-suffix", "{{index}}/{{total}}", std::nullopt, ""},
        {"document-chat", "no tools here", std::nullopt,
         "Template is missing the required placeholder {{tools_overview}} - the app fills it at "
         "runtime and other features depend on it"},
        // A blank user text for a prompt without one is tested like any other text.
        {"agent-final-answer", "x", std::string("  "), ""},
        {"inline-insert", "x", std::string("  "),
         "The user message template cannot be empty - this prompt sends the document content "
         "through it"},
        // The user text is checked before the system text.
        {"batch-reduce-text", "x", std::string("no sections"),
         "User template is missing the required placeholder {{{sections}}} - the app fills it "
         "at runtime and the feature depends on it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.system + " / " + c.user.value_or("(none)"));
        const auto st = reg_->validate_override(c.key, c.system, c.user);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            // An expected error ending in a space is a prefix, with the parser's own words after
            // it. Such a message must start with the prefix and be longer than it; any other must
            // match in full.
            if (c.error.back() == ' ') {
                EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
                EXPECT_GT(st.error().message().size(), c.error.size());
            } else {
                EXPECT_EQ(st.error().message(), c.error);
            }
        }
    }
    // A refused override writes nothing.
    EXPECT_FALSE(reg_->set_override("batch-map-suffix", "{{index}}", std::nullopt));
    // No overlay existed when the test began, so this also shows that validate_override wrote
    // nothing for the rows that passed.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Registry, SetOverrideStoresOnlyWhatDiffersFromTheDefaults) {
    const auto boot = def("bootstrap-memory");
    // The system text handed in equals the default, so only the user text counts as an override
    // and the file below has no "system" line.
    ASSERT_TRUE(
        reg_->set_override("bootstrap-memory", boot.system, std::string("Mine: {{{content}}}")));
    // Comparing the whole file pins the header, the order and the quoting. The value needs its
    // quotes because a colon followed by a space would otherwise read as a YAML mapping.
    EXPECT_EQ(read_file(path_), std::string(kOverlayHeader) +
                                    "version: 1\n"
                                    "prompts:\n"
                                    "  bootstrap-memory:\n"
                                    "    user: \"Mine: {{{content}}}\"\n");
    EXPECT_TRUE(reg_->is_customized("bootstrap-memory"));
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::Ok);
    // The new text is in force without a reload: set_override updates the registry as well as the
    // file.
    auto rendered = reg_->render_user(PromptId::BootstrapMemory, {{"content", "<b>"}});
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->value_or(""), "Mine: <b>");

    // Without a user text the earlier user override goes.
    ASSERT_TRUE(reg_->set_override("bootstrap-memory", "Sys", std::nullopt));
    // Parses the file afresh instead of asking the registry, so this checks what a later load
    // would find.
    auto read = read_overlay(path_);
    ASSERT_EQ(read.kind, OverlayRead::Kind::Entries);
    EXPECT_EQ(read.entries.at("bootstrap-memory"),
              (PromptOverlayEntry{std::string("Sys"), std::nullopt}));
    // An absent half of an entry means "use the default", not "empty": the system text comes from
    // the overlay and the user text from the bundled prompt.
    EXPECT_EQ(reg_->get(PromptId::BootstrapMemory)->user, boot.user);

    // The defaults again: no entry, and with it the last one, no file.
    ASSERT_TRUE(reg_->set_override("bootstrap-memory", boot.system, boot.user));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(reg_->is_customized("bootstrap-memory"));
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::None);
}

TEST_F(Registry, RemoveAndRestoreLeaveTheOtherEntriesOrNothing) {
    // Two entries are needed so that the first removal has something left to write back; with a
    // single one the file would simply go.
    ASSERT_TRUE(reg_->set_override("agent-final-answer", "A", std::nullopt));
    ASSERT_TRUE(reg_->set_override("non-tool-grounding", "N", std::nullopt));
    ASSERT_TRUE(reg_->remove_override("agent-final-answer"));
    EXPECT_FALSE(reg_->is_customized("agent-final-answer"));
    EXPECT_TRUE(reg_->is_customized("non-tool-grounding"));
    EXPECT_EQ(read_file(path_), std::string(kOverlayHeader) +
                                    "version: 1\n"
                                    "prompts:\n"
                                    "  non-tool-grounding:\n"
                                    "    system: N\n");
    // A key that names no prompt and no entry is refused by name, and changes nothing.
    const std::string kept = read_file(path_);
    auto unknown = reg_->remove_override("no-such-prompt");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "No prompt named \"no-such-prompt\" exists.");
    EXPECT_EQ(read_file(path_), kept);
    EXPECT_TRUE(reg_->is_customized("non-tool-grounding"));
    // Unlike remove_override this takes no key, and the entry still held goes together with the
    // file.
    ASSERT_TRUE(reg_->restore_defaults());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::None);
    EXPECT_EQ(reg_->get(PromptId::NonToolGrounding)->system, def("non-tool-grounding").system);
}

TEST_F(Registry, AnOverrideOverALegacyCopyMovesItAsideAndStartsAfresh) {
    const std::string legacy =
        "version: 1\nprompts:\n  remediation:\n    description: old\n    system: old text\n";
    write_file(path_, legacy);
    // The registry was opened before the file was written, so it has to reload to notice the old
    // copy. Reloading succeeds, but the copy's text is not applied, as the next checks show.
    ASSERT_TRUE(reg_->reload());
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::Legacy);
    EXPECT_EQ(reg_->get(PromptId::Remediation)->system, def("remediation").system);
    ASSERT_TRUE(reg_->set_override("inline-insert", "New", std::nullopt));
    // The backup must equal the old file byte for byte, since it is now the only place where that
    // text is kept.
    EXPECT_EQ(read_file(dir_ / "prompts.yaml.legacy.bak"), legacy);
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::Ok);
    auto read = read_overlay(path_);
    ASSERT_EQ(read.kind, OverlayRead::Kind::Entries);
    // One entry means the old remediation text was not carried over into the new file.
    EXPECT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(reg_->get(PromptId::InlineInsert)->system, "New");
}

TEST_F(Registry, AHandEditTakesEffectAtTheNextReload) {
    // A hand-written overlay needs no "version" line to be loaded.
    write_file(path_, "prompts:\n  agent-final-answer:\n    system: By hand\n");
    // Lookups answer from memory, so the edit on disk has no effect until reload() is called.
    EXPECT_EQ(reg_->get(PromptId::AgentFinalAnswer)->system, def("agent-final-answer").system);
    ASSERT_TRUE(reg_->reload());
    EXPECT_EQ(reg_->get(PromptId::AgentFinalAnswer)->system, "By hand");
    // An empty file counts as Invalid, not as None. The reload itself still succeeds, and the
    // earlier override gives way to the default.
    write_file(path_, "");
    ASSERT_TRUE(reg_->reload());
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::Invalid);
    EXPECT_EQ(reg_->get(PromptId::AgentFinalAnswer)->system, def("agent-final-answer").system);
}

// The overlay is read back with a size bound; a write past it would put every override out
// of force at the next load, so it is refused and the file stays as it was.
TEST_F(Registry, OverridesThatTogetherExceedTheReadBoundAreRefused) {
    // Four texts of 900 KiB make 3600 KiB, below the bound of 4096 KiB; a fifth makes 4500 KiB and
    // passes it. Changing the size or the number of keys must keep the bound between the two.
    const std::string big(900 * 1024, 'x');
    const std::vector<std::string> keys = {"agent-final-answer", "non-tool-grounding",
                                           "memory-bootstrap-instruction",
                                           "generate-tavvel-template"};
    for (const auto& key : keys) ASSERT_TRUE(reg_->set_override(key, big, std::nullopt)) << key;
    const std::string before = read_file(path_);
    // This text is acceptable on its own; only the sum with the four stored ones gets it refused.
    auto st = reg_->set_override("tavvel-language-directive", big, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "The prompt overrides together are larger than the 4 MiB the prompts overlay may "
              "hold; shorten or reset one of them.");
    EXPECT_EQ(read_file(path_), before);
    // Loading again shows that what is on disk can still be read, rather than only that memory
    // kept the four overrides.
    ASSERT_TRUE(reg_->reload());
    EXPECT_EQ(reg_->overlay_state(), PromptsOverlayState::Ok);
    for (const auto& key : keys) EXPECT_TRUE(reg_->is_customized(key)) << key;
    EXPECT_FALSE(reg_->is_customized("tavvel-language-directive"));
}

// An overlay written by hand up to the read bound: a reset of what it does not hold leaves it
// as it is (writing it back with the program's header would pass the bound), and a reset of
// an unknown name says so rather than naming the bound.
TEST_F(Registry, AResetOfWhatAFullOverlayDoesNotHoldLeavesItAlone) {
    const std::string head = "version: 1\nprompts:\n  agent-final-answer:\n    system: ";
    // The 1 taken off is the final newline, so the file is exactly as large as the bound. It must
    // still load as Ok, which makes the bound inclusive.
    const std::string full =
        head + std::string(filesystem::kMaxAppFileBytes - head.size() - 1, 'x') + "\n";
    ASSERT_EQ(full.size(), filesystem::kMaxAppFileBytes);
    write_file(path_, full);
    ASSERT_TRUE(reg_->reload());
    ASSERT_EQ(reg_->overlay_state(), PromptsOverlayState::Ok);
    ASSERT_TRUE(reg_->is_customized("agent-final-answer"));

    // The rows differ in what the key names: nothing, nothing though it looks like a path, and a
    // real prompt without an entry. The last is a success with nothing to do.
    const struct {
        const char* key;
        const char* error;  // nullptr: succeeds
    } cases[] = {
        {"no-such-prompt", "No prompt named \"no-such-prompt\" exists."},
        {"../prompts.yaml", "No prompt named \"../prompts.yaml\" exists."},
        {"non-tool-grounding", nullptr},
    };
    for (const auto& c : cases) {
        auto st = reg_->remove_override(c.key);
        if (c.error) {
            ASSERT_FALSE(st) << c.key;
            EXPECT_EQ(st.error().message(), c.error);
        } else {
            EXPECT_TRUE(st) << c.key << ": " << st.error().message();
        }
        // Checked for the succeeding row too: a reset with nothing to remove must not rewrite the
        // file.
        EXPECT_EQ(read_file(path_), full) << c.key;
    }
    // The entry it does hold goes, and with it the file.
    ASSERT_TRUE(reg_->remove_override("agent-final-answer"));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(reg_->is_customized("agent-final-answer"));
}

// Edits of different prompts from many threads at once: none is lost.
TEST_F(Registry, ConcurrentOverridesAllLand) {
    // Each thread keeps to one key, so the final text of every prompt is known whatever the
    // interleaving. What the threads share is the file: a save built on a stale set of entries
    // would drop another thread's.
    const std::vector<std::string> keys = {"agent-final-answer", "non-tool-grounding",
                                           "memory-bootstrap-instruction",
                                           "generate-tavvel-template", "tavvel-language-directive"};
    // The count must equal the number of threads. With a higher one they would wait forever; with
    // a lower one some would start before the rest were ready.
    std::latch start(static_cast<std::ptrdiff_t>(keys.size()));
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes only its own element, which needs no lock and
    // never reallocates.
    std::vector<Status> results(keys.size(), ok());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The index is captured by value because the loop goes on changing its own; the rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            for (int round = 0; round < 5; ++round) {
                auto st =
                    reg_->set_override(keys[i], "text " + std::to_string(round), std::nullopt);
                // A failure is kept even when later rounds succeed, so one bad save among the five
                // still fails the test.
                if (!st) results[i] = st;
                // Readers meanwhile always see a whole state.
                if (reg_->count() != 15) results[i] = fail("a reader saw a partial state");
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(results[i]) << keys[i] << ": " << results[i].error().message();
        EXPECT_EQ(reg_->get_by_key(keys[i])->system, "text 4") << keys[i];
    }
    // The checks above look at memory; this one makes sure that the last file written holds all
    // the keys as well.
    auto read = read_overlay(path_);
    ASSERT_EQ(read.kind, OverlayRead::Kind::Entries);
    EXPECT_EQ(read.entries.size(), keys.size());
}

}  // namespace
