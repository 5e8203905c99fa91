// The fifteen built-in prompts as the program carries them: their keys, descriptions and
// order, which values each text reads and whether it inserts them raw or escaped, and the
// phrases other parts of the program and the models rely on.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "prompts/loader.hpp"
#include "prompts/registry.hpp"
#include "prompts/types.hpp"
#include "resources/resources.hpp"
#include "tavvels/template/template_engine.hpp"
#include "util/log.hpp"
#include "util/yaml.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::prompts;

// The list fixes the order of the PromptId values as well as the strings, so a new prompt has to
// be added at the same place in both.
TEST(PromptIds, KeyStringsMatchExactlyAndDisplayAsThemselves) {
    const std::vector<std::string> keys = {"document-chat",
                                           "memory-bootstrap-instruction",
                                           "non-tool-grounding",
                                           "bootstrap-memory",
                                           "generate-tavvel-template",
                                           "remediation",
                                           "inline-insert",
                                           "batch-map-suffix",
                                           "batch-pass0-definitions",
                                           "batch-shared-context",
                                           "batch-playbook-head",
                                           "batch-reduce-text",
                                           "batch-reduce-json",
                                           "agent-final-answer",
                                           "tavvel-language-directive"};
    ASSERT_EQ(all_prompt_ids().size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(key_of(all_prompt_ids()[i]), keys[i]);
        const auto id = prompt_id_from_str(keys[i]);
        ASSERT_TRUE(id);
        // The numeric value of an id must equal its place in the list, so the enumerators have to
        // run from 0 without gaps.
        EXPECT_EQ(static_cast<std::size_t>(*id), i);
        EXPECT_EQ(key_of(*id), keys[i]);
    }
    // The lookup is an exact match: it does not fold case, trim blanks or line feeds, or treat an
    // underscore as a hyphen.
    for (const char* other : {"Document-chat", " remediation", "remediation ", "REMEDIATION", "",
                              "batch_map_suffix", "remediation\n"}) {
        EXPECT_FALSE(prompt_id_from_str(other)) << other;
    }
}

TEST(PromptIds, RequiredPlaceholders) {
    struct Case {
        PromptId id;
        std::vector<std::string> system, user;
    };
    // The table covers the fifteen ids, including those that require nothing. A text may read more
    // values than it requires: batch-map-suffix also reads heading_path, and remediation reads
    // several optional fields, none of which are listed here.
    const Case cases[] = {
        {PromptId::DocumentChat, {"tools_overview"}, {}},
        {PromptId::BootstrapMemory, {}, {"content"}},
        {PromptId::Remediation, {}, {"anchored_text", "comment"}},
        {PromptId::InlineInsert, {}, {"instruction"}},
        {PromptId::BatchMapSuffix, {"index", "total"}, {}},
        {PromptId::BatchPass0Definitions, {}, {"content"}},
        {PromptId::BatchSharedContext, {"digest"}, {}},
        {PromptId::BatchPlaybookHead, {"playbook"}, {}},
        {PromptId::BatchReduceText, {}, {"sections"}},
        {PromptId::BatchReduceJson, {}, {"sections"}},
        {PromptId::NonToolGrounding, {}, {}},
        {PromptId::MemoryBootstrapInstruction, {}, {}},
        {PromptId::GenerateTavvelTemplate, {}, {}},
        {PromptId::AgentFinalAnswer, {}, {}},
        {PromptId::TavvelLanguageDirective, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(key_of(c.id)));
        // These are vectors, so the order counts too: index has to come before total.
        EXPECT_EQ(required_system_placeholders(c.id), c.system);
        EXPECT_EQ(required_user_placeholders(c.id), c.user);
    }
}

// The embedded YAML is parsed directly for its key order, and the loaded defaults are compared
// with the expected texts, so a mistake in the resource or in the loader shows up here.
TEST(PromptResource, ListsTheFifteenPromptsInOrderWithTheirDescriptions) {
    const auto bytes = resources::find("prompts/prompts.yaml");
    ASSERT_TRUE(bytes);
    auto root = util::yaml::parse(*bytes);
    ASSERT_TRUE(root) << root.error().message();
    ASSERT_TRUE(root->find("version"));
    EXPECT_EQ(root->find("version")->as_int(), 1);
    // This is the order of the file, which differs from the order of the ids: non-tool-grounding
    // stands before memory-bootstrap-instruction here and after it there. Code that pairs the two
    // must go by key, not by position.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"document-chat", "Main agentic document chat with tools"},
        {"non-tool-grounding",
         "Grounding rules appended to the system prompt for models without tool support, whose "
         "document body is injected directly into the prompt instead of fetched via tools"},
        {"memory-bootstrap-instruction",
         "Piggybacked instruction injected into system prompt when document has no memory yet"},
        {"bootstrap-memory", "Classify document to initialize AI Memory metadata"},
        {"generate-tavvel-template",
         "AI-author a Tavvel's Handlebars template from a short description"},
        {"remediation", "Generate three rule-aware rewrite suggestions for a flagged fragment"},
        {"inline-insert",
         "Write the passage that belongs at the caret, from a free-text instruction"},
        {"batch-map-suffix",
         "System suffix appended to each map call, telling the model it is analysing one "
         "section of a larger document"},
        {"batch-shared-context",
         "Shared-context (definitions) block injected as a cacheable system prefix into every "
         "batch map call when a Tavvel opts into batch.shared_context"},
        {"batch-playbook-head",
         "Playbook Check - wraps the playbook positions the model checks each part of the "
         "document against (preferred, acceptable and unacceptable terms only; never your notes "
         "or model wording)"},
        {"batch-pass0-definitions",
         "Pass 0 shared-context extractor that pulls defined terms and key references from a "
         "document's front matter into a compact digest shared with every section"},
        {"batch-reduce-text",
         "LLM reduce for text output, merging per-section outputs into one coherent result, "
         "losing nothing"},
        {"batch-reduce-json",
         "LLM reduce for json output (object/non-array schema), merging per-section JSON into "
         "one conforming result"},
        {"agent-final-answer",
         "User-turn nudge pushed when the agent loop's tool-call budget is spent, forcing one "
         "tool-less final answer instead of a raw max-iterations error"},
        {"tavvel-language-directive",
         "Output-language directive appended by TavvelRegistry::render to every Tavvel "
         "execution's system prompt"},
    };
    const auto* prompts = root->find("prompts");
    // The pointer is tested first, so a missing "prompts" key fails the assertion instead of being
    // dereferenced.
    ASSERT_TRUE(prompts && prompts->is_mapping());
    ASSERT_EQ(prompts->entries().size(), expected.size());
    // The other prompts must have no user text at all, not merely an empty one.
    const std::set<std::string> with_user = {
        "bootstrap-memory",        "generate-tavvel-template", "remediation",      "inline-insert",
        "batch-pass0-definitions", "batch-reduce-text",        "batch-reduce-json"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Entries are taken by position, which is how the order of the file is checked.
        const auto& [key, node] = prompts->entries()[i];
        SCOPED_TRACE(key);
        EXPECT_EQ(key, expected[i].first);
        const auto def = PromptRegistry::bundled_default(key);
        ASSERT_TRUE(def) << def.error().message();
        EXPECT_EQ(def->description, expected[i].second);
        EXPECT_EQ(def->language, "en");
        EXPECT_FALSE(def->system.empty());
        // Comparing two booleans tests both directions: a missing user text fails, and so does an
        // unexpected one.
        EXPECT_EQ(def->user.has_value(), with_user.count(key) == 1);
    }
    // The loaded map must hold as many prompts as the file lists, so none was dropped or merged on
    // the way.
    EXPECT_EQ(bundled_config().prompts.size(), 15u);
}

// Every value a text reads, fed a marker with markup characters: a raw value arrives as
// given, an escaped one as entities, and a value the text never reads is absent.
TEST(PromptResource, EachTextReadsItsValuesRawOrEscapedAsDocumented) {
    // raw and escaped list the strings that must appear in the rendered text; values that should
    // not show up can be found by the count at the end of the loop.
    struct Case {
        std::string key;
        bool user;  // the user text, else the system text
        Json data;
        std::vector<std::string> raw, escaped;
    };
    // The marker contains the characters HTML escaping changes, so its raw and escaped forms
    // cannot be confused. The cases add a letter to it, so a missing value can be told from
    // another that did arrive.
    const std::string v = "<a & \"b\">";
    const std::string e = "&lt;a &amp; &quot;b&quot;&gt;";
    // Long passages and the playbook text are expected raw, so that quotes and angle brackets
    // reach the model as written, while short labels such as status, category and severity are
    // expected escaped. Index and total are plain numbers, so the sentence they form, "section 3
    // of 7", is searched for instead of a marker.
    const Case cases[] = {
        {"document-chat",
         false,
         {{"has_tools", true}, {"available_tavvels", v + "T"}, {"tools_overview", v + "O"}},
         {v + "T", v + "O"},
         {}},
        {"bootstrap-memory", true, {{"content", v + "C"}}, {v + "C"}, {}},
        {"generate-tavvel-template",
         true,
         {{"description", v + "D"},
          {"output_type", v + "Y"},
          {"output_contract", v + "K"},
          {"variables", Json::array({{{"name", v + "N"}, {"var_type", v + "V"}}})},
          {"context_tokens", Json::array({v + "X"})}},
         {v + "K"},
         {e + "D", e + "Y", e + "N", e + "V", e + "X"}},
        {"remediation",
         true,
         {{"status", v + "S"},
          {"category", v + "G"},
          {"severity", v + "E"},
          {"comment", v + "C"},
          {"preferred", v + "P"},
          {"model_wording", v + "M"},
          {"anchored_text", v + "A"},
          {"sentence", v + "T"}},
         {v + "C", v + "P", v + "M", v + "A", v + "T"},
         {e + "S", e + "G", e + "E"}},
        {"inline-insert",
         true,
         {{"context_before", v + "B"}, {"context_after", v + "F"}, {"instruction", v + "I"}},
         {v + "B", v + "F", v + "I"},
         {}},
        {"batch-map-suffix",
         false,
         {{"index", 3}, {"total", 7}, {"heading_path", v + "H"}},
         {v + "H", "section 3 of 7"},
         {}},
        {"batch-shared-context", false, {{"digest", v + "G"}}, {v + "G"}, {}},
        {"batch-playbook-head", false, {{"playbook", v + "P"}}, {v + "P"}, {}},
        {"batch-pass0-definitions", true, {{"content", v + "C"}}, {v + "C"}, {}},
        {"batch-reduce-text", true, {{"sections", v + "S"}}, {v + "S"}, {}},
        {"batch-reduce-json", true, {{"sections", v + "S"}}, {v + "S"}, {}},
        {"tavvel-language-directive", false, {{"language_name", v + "L"}}, {}, {e + "L"}},
    };
    // The engine must escape for HTML, otherwise the escaped column could not be met and the two
    // kinds of insertion would look alike.
    const tavvels::template_engine::TemplateEngine engine(tavvels::template_engine::Escape::Html);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + (c.user ? " user" : " system"));
        const auto def = PromptRegistry::bundled_default(c.key);
        ASSERT_TRUE(def);
        // A prompt that lost its user text would render as an empty string and fail the searches
        // below with a readable message.
        const std::string text = c.user ? def->user.value_or("") : def->system;
        auto out = engine.render(text, c.data);
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& r : c.raw) EXPECT_NE(out->find(r), std::string::npos) << r << "\n" << *out;
        for (const auto& x : c.escaped) {
            EXPECT_NE(out->find(x), std::string::npos) << x << "\n" << *out;
        }
        // No value is inserted raw that the table has escaped, nor twice.
        std::size_t raw_seen = 0;
        // Counts the raw markers in the output. An escaped value cannot add to the count, since
        // its "<" has become "&lt;".
        for (std::size_t at = out->find(v); at != std::string::npos; at = out->find(v, at + 1)) {
            ++raw_seen;
        }
        std::size_t raw_expected = 0;
        // Strings without the marker are left out of the expected number. For batch-map-suffix the
        // heading counts and "section 3 of 7" does not, which gives 1; for remediation the number
        // is 5. A higher count in the output means a value was inserted twice, or raw although it
        // is listed as escaped.
        for (const auto& r : c.raw) raw_expected += r.find(v) != std::string::npos ? 1 : 0;
        EXPECT_EQ(raw_seen, raw_expected) << *out;
    }
}

// Where the test above follows the values, this one follows the fixed wording and the optional
// sections. Rewording a prompt in the resource may mean that this table has to change with it.
TEST(PromptResource, PhrasesTheProgramAndTheModelsRelyOn) {
    struct Case {
        std::string key;
        bool user;
        Json data;
        std::vector<std::string> present, absent;
    };
    // Some prompts appear twice with different data to show both sides of a condition: without
    // has_tools the tool rules vanish from document-chat, and without language_name the directive
    // speaks of the provided content. Absent strings such as "tools_overview>" leave out the
    // opening bracket, so that they match an opening and a closing tag alike. Json::object()
    // stands for "no values given".
    const Case cases[] = {
        {"document-chat",
         false,
         {{"has_tools", true}, {"tools_overview", "TOOLS"}},
         {"You are a document analysis assistant in Tavvel editor.",
          "CRITICAL: You MUST use tools to perform actions.", "execute_tavvel", "edit_document",
          "append_content", "annotate", "assess", "create_plan", "update_plan", "prompt_user",
          "[CONSTRAINT: short description of the rule]", "[NAME] or {{NAME}}", "TOOLS"},
         {"available_tavvels>"}},
        {"document-chat",
         false,
         Json::object(),
         {"You are a document analysis assistant in Tavvel editor.",
          "[CONSTRAINT: short description of the rule]"},
         {"CRITICAL", "tools_overview>", "execute_tavvel"}},
        {"non-tool-grounding", false, Json::object(), {"I can't find that in this document"}, {}},
        {"memory-bootstrap-instruction",
         false,
         Json::object(),
         {"[MEMORY: type=<document_type>, lang=<language_code>, tone=<formal|casual|technical>]"},
         {}},
        {"bootstrap-memory",
         false,
         Json::object(),
         {"type, language, tone, constraints, summary", "meeting_notes", "specification",
          "literary", "academic", "ISO 639-1"},
         {}},
        {"bootstrap-memory", true, {{"content", "BODY"}}, {"\"\"\"\nBODY\n\"\"\""}, {}},
        {"generate-tavvel-template",
         false,
         Json::object(),
         {"{{content}}", "Respond in the same language as the content."},
         {}},
        {"remediation", false, Json::object(), {"\"text\"", "\"rationale\"", "three"}, {}},
        {"remediation",
         true,
         {{"comment", "C"}, {"anchored_text", "A"}},
         {"C", "A"},
         {"Playbook position"}},
        {"batch-map-suffix", false, {{"index", 1}, {"total", 2}}, {"---\n"}, {"heading path"}},
        {"batch-shared-context",
         false,
         {{"digest", "D"}},
         {"<shared_context>\nD\n</shared_context>"},
         {}},
        {"batch-playbook-head", false, {{"playbook", "P"}}, {"<playbook>\nP\n</playbook>"}, {}},
        {"batch-pass0-definitions", false, Json::object(), {"(no defined terms found)"}, {}},
        {"tavvel-language-directive",
         false,
         {{"language_name", "German"}},
         {"Unless the instructions above explicitly specify an output language, write your "
          "entire output in German \u2014 the language of the document."},
         {"provided content"}},
        {"tavvel-language-directive",
         false,
         Json::object(),
         {"Unless the instructions above explicitly specify an output language, write your "
          "entire output in the same language as the provided content."},
         {"language of the document"}},
    };
    const tavvels::template_engine::TemplateEngine engine(tavvels::template_engine::Escape::Html);
    for (const auto& c : cases) {
        // The data is part of the trace because the key and the kind of text alone do not tell two
        // cases of the same prompt apart.
        SCOPED_TRACE(c.key + (c.user ? " user " : " system ") + c.data.dump());
        const auto def = PromptRegistry::bundled_default(c.key);
        ASSERT_TRUE(def);
        auto out = engine.render(c.user ? def->user.value_or("") : def->system, c.data);
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& p : c.present)
            EXPECT_NE(out->find(p), std::string::npos) << p << "\n" << *out;
        for (const auto& p : c.absent)
            EXPECT_EQ(out->find(p), std::string::npos) << p << "\n" << *out;
    }
    const auto suffix = PromptRegistry::bundled_default("batch-map-suffix");
    ASSERT_TRUE(suffix);
    // The table above only requires the rule somewhere in the text. Here it must be the very first
    // line of the stored text, because the suffix is appended to another prompt and has to be set
    // apart from it.
    EXPECT_EQ(suffix->system.rfind("---\n", 0), 0u);
}

// The defaults pass the checks a user's override must pass.
TEST(PromptResource, EveryDefaultPassesTheOverrideChecks) {
    log::set_quiet(true);
    // The folder does not exist, so there is no overlay to read, and create must still succeed.
    auto registry = PromptRegistry::create("/nonexistent-folder-for-prompts/prompts.yaml");
    ASSERT_TRUE(registry) << registry.error().message();
    for (const auto id : all_prompt_ids()) {
        // Copied into a string of its own, since the trace, the lookup and the check all take the
        // key.
        const std::string key(key_of(id));
        SCOPED_TRACE(key);
        const auto def = PromptRegistry::bundled_default(key);
        ASSERT_TRUE(def);
        // Both texts are passed together, and user is an empty optional for prompts that have
        // none, which the check must accept. A default that failed here could not be saved back
        // unchanged as an override.
        const auto st = (*registry)->validate_override(key, def->system, def->user);
        EXPECT_TRUE(st) << st.error().message();
    }
}

}  // namespace
