// The capabilities manifest: the embedded file as the chat agent's prompt pipeline sees it,
// the structure checks on manifests made for the test, and the composing rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavvels/capabilities.hpp"

namespace {

using namespace tavvel_lib::tavvels::capabilities;

// The table pins the embedded manifest entry by entry and in order, so adding, dropping or moving
// an entry means changing it here. The compose test below picks entries by the same indexes 0 to
// 3.
TEST(Capabilities, TheEmbeddedManifestHoldsItsFourStaticEntries) {
    const auto& m = manifest();
    EXPECT_EQ(m.version, 1u);
    // The count is asserted, not just expected, because the loop below indexes exactly four
    // entries and must not run on a shorter list.
    ASSERT_EQ(m.capabilities.size(), 4u);
    // The simple flag says only whether a short prompt is present, not what it reads. Of the four
    // entries only mermaid has none, and that is what the simple tier case of the compose test
    // builds on.
    const struct {
        const char* id;
        std::optional<std::string> feature;
        bool simple;
    } expected[] = {
        {"markdown_baseline", std::nullopt, true},
        {"mermaid", "mermaid", false},
        {"variables", "variables", true},
        {"placeholders", std::nullopt, true},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& c = m.capabilities[i];
        EXPECT_EQ(c.id, expected[i].id);
        EXPECT_EQ(c.feature, expected[i].feature) << c.id;
        EXPECT_EQ(c.scope, CapabilityScope::Static) << c.id;
        EXPECT_EQ(c.prompt.simple.has_value(), expected[i].simple) << c.id;
        // The eval path is derived from the id, so "mermaid" must point at
        // evals/capabilities/mermaid.jsonl, and renaming an id means renaming its eval path too.
        EXPECT_EQ(c.eval, "evals/capabilities/" + c.id + ".jsonl");
    }
    EXPECT_TRUE(m.validate_structure());
}

TEST(Capabilities, ComposeTakesTheEntriesOfTheScopeFeaturesAndTier) {
    const auto& all = manifest().capabilities;
    // Builds the expected piece for entry i from the manifest itself, so rewording a prompt does
    // not break the test. The optional simple text is dereferenced without a check: ask for it
    // only where it is present, which rules out index 1.
    const auto text = [&](std::size_t i, bool simple) {
        const auto& p = all[i].prompt;
        std::string t = simple ? *p.simple : p.full;
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    };
    // Entries without a feature are in every static result, the others only when their feature is
    // listed. The simple tier drops index 1, having no simple text, instead of falling back to its
    // full one. "Mermaid" matches nothing because case counts. A scope without entries gives
    // nullopt, not an empty string.
    const std::vector<std::string> both = {"mermaid", "variables"};
    const struct {
        CapabilityScope scope;
        std::vector<std::string> features;
        ModelTier tier;
        std::optional<std::string> expected;
    } cases[] = {
        {CapabilityScope::Static, both, ModelTier::Full,
         text(0, false) + "\n\n" + text(1, false) + "\n\n" + text(2, false) + "\n\n" +
             text(3, false)},
        {CapabilityScope::Static, both, ModelTier::Simple,
         text(0, true) + "\n\n" + text(2, true) + "\n\n" + text(3, true)},
        {CapabilityScope::Static, {}, ModelTier::Full, text(0, false) + "\n\n" + text(3, false)},
        {CapabilityScope::Static,
         {"Mermaid"},
         ModelTier::Full,
         text(0, false) + "\n\n" + text(3, false)},
        {CapabilityScope::Session, both, ModelTier::Full, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compose(all, c.scope, c.features, c.tier), c.expected);
    }
    // Texts are trimmed; an entry whose text is blank is left out.
    std::vector<Capability> made = {
        {"a", std::nullopt, CapabilityScope::Session, {"  first\n\n", " \n"}, "e"},
        {"b", std::nullopt, CapabilityScope::Session, {"second", std::nullopt}, "e"},
    };
    // Blank lines around "first" go and one blank line joins the two texts. In the simple tier one
    // text is blank and the other absent, so nothing remains and the result is nullopt.
    EXPECT_EQ(compose(made, CapabilityScope::Session, {}, ModelTier::Full), "first\n\nsecond");
    EXPECT_EQ(compose(made, CapabilityScope::Session, {}, ModelTier::Simple), std::nullopt);
}

TEST(Capabilities, StructureChecksNameTheFirstFault) {
    // The two-space indent lets the entry be appended straight after a "capabilities:" line.
    // Appending it twice gives two valid entries that differ in nothing, so the repeated id is the
    // fault found.
    const std::string entry =
        "  - id: a\n    scope: static\n    prompt: {full: text}\n    eval: e\n";
    // Each of these manifests parses, and only validate_structure refuses it. A manifest without a
    // version counts as version 0, and texts made of spaces count as empty.
    const struct {
        std::string yaml;
        std::string message;
    } cases[] = {
        {"version: 2\ncapabilities: []\n",
         "capabilities.yaml declares version 2 but this build supports version 1 \u2014 bump the "
         "loader alongside the manifest schema"},
        {"capabilities: []\n",
         "capabilities.yaml declares version 0 but this build supports version 1 \u2014 bump the "
         "loader alongside the manifest schema"},
        {"version: 1\ncapabilities:\n" + entry + entry,
         "capabilities.yaml has a duplicate capability id: 'a'"},
        {"version: 1\ncapabilities:\n  - id: '  '\n    scope: static\n    prompt: {full: t}\n"
         "    eval: e\n",
         "capabilities.yaml has an entry with an empty id"},
        {"version: 1\ncapabilities:\n  - id: b\n    scope: static\n    prompt: {full: '   '}\n"
         "    eval: e\n",
         "capability 'b' has an empty prompt.full"},
        {"version: 1\ncapabilities:\n  - id: c\n    scope: session\n    prompt: {full: t}\n"
         "    eval: ' '\n",
         "capability 'c' is missing its eval set reference \u2014 every entry must point at an "
         "eval file (evals/capabilities/\u2026)"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_manifest(c.yaml);
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto checked = parsed->validate_structure();
        ASSERT_FALSE(checked) << c.yaml;
        EXPECT_EQ(checked.error().message(), c.message);
    }
    // These fail one stage earlier, in parse_manifest: a scope outside the known ones, an unknown
    // key, a negative version, and a map where the list belongs. Only the failure is checked, not
    // its message.
    for (const char* broken : {"version: 1\ncapabilities:\n  - id: a\n    scope: later\n",
                               "version: 1\ncapabilities:\n  - id: a\n    scope: static\n"
                               "    prompt: {full: t}\n    eval: e\n    extra: 1\n",
                               "version: -1\n", "capabilities: {}\n"}) {
        EXPECT_FALSE(parse_manifest(broken)) << broken;
    }
}

}  // namespace
