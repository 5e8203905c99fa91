// Chain resolution over a map of tavvels: the steps and every error with its exact text, the
// limits on nesting and size, the merged variable form with its qualified names, the JSON
// of a resolution, and the faults one tavvel shows on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavvels/builtin.hpp"
#include "tavvels/chain.hpp"
#include "tavvels/tavvel_map.hpp"
#include "tavvels/types.hpp"

namespace {
using namespace tavvel_lib;
using namespace tavvel_lib::tavvels;
using namespace tavvel_lib::tavvels::chain;
using types::OutputType;
using types::Tavvel;
using types::VariableDef;
using types::VariableKind;
using Ids = std::vector<std::string>;

// A tavvel with the given template; every name in `declared` is a text variable.
Tavvel tv(std::string id, std::string template_text, Ids declared = {},
          OutputType type = OutputType::Text) {
    Tavvel t;
    t.id = id;
    // The display name differs from the id on purpose, so a message or field that used one in
    // place of the other would show up in the exact comparisons.
    t.name = "Name of " + id;
    t.template_ = std::move(template_text);
    t.output.type = type;
    for (auto& name : declared) t.variables[name] = VariableDef{};
    return t;
}

// Takes and returns the tavvel by value, so it can wrap a tv(...) call inside a case table.
Tavvel with_system(Tavvel t, std::string system) {
    t.system = std::move(system);
    return t;
}

// chain_tag({"a", "b"}) gives {{chain "a" "b"}}. Ids are pasted between the quotes without
// escaping, so an id must not hold a quote itself. An id of "" gives a pair of quotes with nothing
// in them, which one case relies on.
std::string chain_tag(const Ids& ids) {
    std::string s = "{{chain";
    for (const auto& id : ids) s += " \"" + id + "\"";
    return s + "}}";
}

Ids repeated(const std::string& id, std::size_t n) { return Ids(n, id); }

// c1 chains c2, ..., c(levels) chains the leaf: `levels` chain tavvels inside one another.
std::vector<Tavvel> nested_chains(std::size_t levels) {
    std::vector<Tavvel> out;
    // With levels = 2 this makes c1 chaining c2, c2 chaining leaf, then leaf: levels + 1 tavvels
    // in all. The leaf must stay last, because a case below swaps it out through back().
    for (std::size_t i = 1; i <= levels; ++i) {
        const std::string next = i == levels ? "leaf" : "c" + std::to_string(i + 1);
        out.push_back(tv("c" + std::to_string(i), chain_tag({next})));
    }
    out.push_back(tv("leaf", "{{content}}"));
    return out;
}

// Records are keyed by id, so of two tavvels with one id the later one stays. The write guard
// lives until the function returns, after which the map can be read.
std::shared_ptr<TavvelMap> map_of(const std::vector<Tavvel>& tavvels) {
    auto map = std::make_shared<TavvelMap>();
    auto guard = map->write();
    // An ASSERT would not compile here: gtest's fatal checks return without a value, and this
    // function returns the map.
    EXPECT_TRUE(guard);
    for (const auto& t : tavvels) guard->records()[t.id] = t;
    return map;
}

// Keeps order and repeats, so the cases can tell {"s", "s"} from {"s"}.
Ids step_ids(const ResolvedChain& chain) {
    Ids ids;
    for (const auto& s : chain.steps) ids.push_back(s.tavvel_id);
    return ids;
}

// One row of the table below. An empty error means that resolving must succeed with exactly these
// steps; otherwise only the message is compared and steps is left empty.
struct ResolveCase {
    std::string what;
    std::vector<Tavvel> tavvels;
    std::string root;
    Ids steps;          // when error is empty
    std::string error;  // the exact message
};

// Resolving walks the chain tags depth first in text order and puts a chaining tavvel's own steps
// in its place: r chaining b and c, with b chaining d and e, gives d, e, c. The first fault met on
// that walk is the one reported, so where a row holds two faults it fixes which of them comes
// first.
TEST(ResolvedChain, StepsAndErrorsOfEveryShapeOfChain) {
    const std::string arrow = " \u2192 ";
    // A cycle is an id met again on the path from the root down to the current step, so the same
    // id side by side is allowed and its steps are listed again. Undeclared variables of a tavvel
    // are reported before its chain tags are followed, and its system text is read before its
    // template.
    const std::vector<ResolveCase> cases = {
        {"absent root",
         {tv("a", "x")},
         "nope",
         {},
         "Chain step references missing Tavvel 'nope' (referenced by '<root>')"},
        {"absent step",
         {tv("c", chain_tag({"x"}))},
         "c",
         {},
         "Chain step references missing Tavvel 'x' (referenced by 'c')"},
        {"absent step deeper names its own referrer",
         {tv("r", chain_tag({"b"})), tv("b", chain_tag({"ok", "gone"})), tv("ok", "")},
         "r",
         {},
         "Chain step references missing Tavvel 'gone' (referenced by 'b')"},
        {"an empty quoted id is an id",
         {tv("r", chain_tag({""}))},
         "r",
         {},
         "Chain step references missing Tavvel '' (referenced by 'r')"},
        {"cycle of one",
         {tv("a", chain_tag({"a"}))},
         "a",
         {},
         "Chain cycle detected: a" + arrow + "a"},
        {"cycle of two",
         {tv("a", chain_tag({"b"})), tv("b", chain_tag({"a"}))},
         "a",
         {},
         "Chain cycle detected: a" + arrow + "b" + arrow + "a"},
        {"cycle of three",
         {tv("a", chain_tag({"b"})), tv("b", chain_tag({"c"})), tv("c", chain_tag({"a"}))},
         "a",
         {},
         "Chain cycle detected: a" + arrow + "b" + arrow + "c" + arrow + "a"},
        {"cycle below the root keeps the whole path",
         {tv("r", chain_tag({"a"})), tv("a", chain_tag({"b"})), tv("b", chain_tag({"a"}))},
         "r",
         {},
         "Chain cycle detected: r" + arrow + "a" + arrow + "b" + arrow + "a"},
        {"a step met twice side by side is no cycle",
         {tv("r", chain_tag({"s", "s"})), tv("s", "")},
         "r",
         {"s", "s"},
         ""},
        {"a chain met twice side by side is no cycle",
         {tv("r", chain_tag({"b", "b"})), tv("b", chain_tag({"x", "y"})), tv("x", ""), tv("y", "")},
         "r",
         {"x", "y", "x", "y"},
         ""},
        {"a root without chain tags has no steps", {tv("plain", "{{content}}")}, "plain", {}, ""},
        {"steps in written order",
         {tv("r", chain_tag({"b", "a"})), tv("a", ""), tv("b", "")},
         "r",
         {"b", "a"},
         ""},
        {"every chain tag of the template, in text order",
         {tv("r", chain_tag({"a"}) + " between " + chain_tag({"b", "c"})), tv("a", ""), tv("b", ""),
          tv("c", "")},
         "r",
         {"a", "b", "c"},
         ""},
        {"a chain step is replaced by its own steps",
         {tv("r", chain_tag({"b", "c"})), tv("b", chain_tag({"d", "e"})), tv("c", ""), tv("d", ""),
          tv("e", "")},
         "r",
         {"d", "e", "c"},
         ""},
        {"a Playbook Check root without chain tags",
         {tv("p", "{{content}}", {}, OutputType::PlaybookVerdicts)},
         "p",
         {},
         ""},
        {"a Playbook Check as a step",
         {tv("r", chain_tag({"p"})), tv("p", "", {}, OutputType::PlaybookVerdicts)},
         "r",
         {},
         "Tavvel 'p' checks a document against a playbook and cannot be part of a chain"},
        {"a Playbook Check root that chains",
         {tv("p", chain_tag({"s"}), {}, OutputType::PlaybookVerdicts), tv("s", "")},
         "p",
         {},
         "Tavvel 'p' checks a document against a playbook and cannot be part of a chain"},
        {"an undeclared variable in the root",
         {tv("r", "{{variables.tone}}" + chain_tag({"s"})), tv("s", "")},
         "r",
         {},
         "Tavvel 'r' template references undeclared variable 'tone'"},
        {"an undeclared variable in a step, declared ones pass",
         {tv("r", chain_tag({"s"})), tv("s", "{{variables.ok}} {{variables.nope}}", {"ok"})},
         "r",
         {},
         "Tavvel 's' template references undeclared variable 'nope'"},
        {"the system text is read before the template",
         {tv("r", chain_tag({"s"})),
          with_system(tv("s", "{{variables.in_template}}"), "{{variables.in_system}}")},
         "r",
         {},
         "Tavvel 's' template references undeclared variable 'in_system'"},
        {"an undeclared variable comes before the cycle it would close",
         {tv("a", "{{variables.v}}" + chain_tag({"a"}))},
         "a",
         {},
         "Tavvel 'a' template references undeclared variable 'v'"},
        {"the first failing step in order wins",
         {tv("r", chain_tag({"ok", "x", "y"})), tv("ok", "")},
         "r",
         {},
         "Chain step references missing Tavvel 'x' (referenced by 'r')"},
        {"a missing step before a cycle",
         {tv("r", chain_tag({"x", "r"}))},
         "r",
         {},
         "Chain step references missing Tavvel 'x' (referenced by 'r')"},
        {"nesting at the limit", nested_chains(kMaxChainDepth), "c1", {"leaf"}, ""},
        {"nesting past the limit",
         nested_chains(kMaxChainDepth + 1),
         "c1",
         {},
         "Chain of Tavvel 'c1' nests chains more than 16 levels deep at Tavvel 'c17'"},
        {"a cycle longer than the limit ends at the limit",
         [] {
             // Builds c1 to c20 with the limit of 16, then makes the last one chain c1 again,
             // which closes a loop of 21 tavvels. The walk reaches c17 before it can meet c1 a
             // second time, so the depth error wins over the cycle error.
             auto t = nested_chains(kMaxChainDepth + 4);
             t.back() = tv("leaf", chain_tag({"c1"}));
             return t;
         }(),
         "c1",
         {},
         "Chain of Tavvel 'c1' nests chains more than 16 levels deep at Tavvel 'c17'"},
        {"steps at the limit",
         {tv("r", chain_tag(repeated("s", kMaxChainSteps))), tv("s", "")},
         "r",
         repeated("s", kMaxChainSteps),
         ""},
        {"steps past the limit",
         {tv("r", chain_tag(repeated("s", kMaxChainSteps + 1))), tv("s", "")},
         "r",
         {},
         "Chain of Tavvel 'r' has more than 1000 steps"},
        {"steps that multiply through nesting stop at the limit",
         {tv("r", chain_tag(repeated("b", 40))), tv("b", chain_tag(repeated("c", 40))),
          tv("c", chain_tag(repeated("d", 40))), tv("d", "")},
         "r",
         {},
         "Chain of Tavvel 'r' has more than 1000 steps"},
    };
    // Each row gets its own map, so rows can reuse short ids such as "r" and "s" without touching
    // one another. The three rows of 40 ids multiply to 40 * 40 * 40 = 64000 steps, and the
    // message still names the root and the limit of 1000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto map = map_of(c.tavvels);
        const auto got = ResolvedChain::resolve(c.root, *map);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->root_id, c.root);
            EXPECT_EQ(step_ids(*got), c.steps);
        } else {
            // On an unexpected success the step count is printed, since there is no error message
            // to show.
            ASSERT_FALSE(got) << "steps: " << step_ids(*got).size();
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// A writer that leaves by an exception poisons the map, and from then on both resolve and
// modal_schema must report a lock error.
TEST(ResolvedChain, ThePoisonedMapIsALockErrorForBothCalls) {
    auto map = map_of({tv("r", chain_tag({"s"})), tv("s", "")});
    // This chain has to be resolved while the map is still sound, because modal_schema further
    // down needs a finished chain to be called on.
    const auto chain = ResolvedChain::resolve("r", *map);
    ASSERT_TRUE(chain) << chain.error().message();
    try {
        auto guard = map->write();
        ASSERT_TRUE(guard);
        // The record is taken out before the throw, so the map is left half changed. Were the
        // records read despite the poison, the calls below would answer that 's' is missing, not
        // that the lock failed.
        guard->records().erase("s");
        // The throw must happen while the guard is alive: its destructor then runs during
        // unwinding, which is how the map learns that the write was cut short. Catching the
        // exception outside does not clear that state.
        throw std::runtime_error("a writer gave up half way");
    } catch (const std::runtime_error&) {
    }
    const auto again = ResolvedChain::resolve("r", *map);
    ASSERT_FALSE(again);
    // The two calls word the lock error differently: resolve names the root it was asked for,
    // modal_schema names its own work.
    EXPECT_EQ(again.error().message(), "Registry lock error: read lock failed while resolving 'r'");
    const auto schema = chain->modal_schema(*map);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message(),
              "Registry lock error: read lock failed during modal_schema synthesis");
}

// The counterpart of the poisoned case: a guard that goes out of scope normally leaves no mark,
// and the next resolve sees the record it added.
TEST(ResolvedChain, AWriterThatFinishesLeavesTheMapUsable) {
    auto map = map_of({tv("r", chain_tag({"s"}))});
    {
        // The inner block ends the guard, and with it the write lock, before resolve asks to read
        // the same map.
        auto guard = map->write();
        ASSERT_TRUE(guard);
        guard->records()["s"] = tv("s", "");
    }
    const auto chain = ResolvedChain::resolve("r", *map);
    ASSERT_TRUE(chain) << chain.error().message();
    EXPECT_EQ(step_ids(*chain), Ids{"s"});
}

// Three readers resolve the same root while a writer swaps the whole record set back and forth.
// Each answer must fit one of the two sets completely: either both steps, or the exact error for
// the missing 's'.
TEST(ResolvedChain, ReadersSeeAStepEitherThereOrGoneWhileAWriterTogglesIt) {
    const std::vector<Tavvel> shapes[] = {{tv("r", chain_tag({"a", "s"})), tv("a", "")},
                                          {tv("r", chain_tag({"a", "s"})), tv("a", ""),
                                           tv("s", "{{content}} " + std::string(200, 'x'))}};
    // Both record sets are built before the threads start, so the writer only copies one of them
    // in while it holds the lock.
    TavvelMap::Records without_s, with_s;
    for (const auto& t : shapes[0]) without_s[t.id] = t;
    for (const auto& t : shapes[1]) with_s[t.id] = t;
    auto map = map_of(shapes[0]);
    constexpr int kReaders = 3;
    constexpr int kRounds = 1000;
    // Counts the readers and the writer. Each thread arrives once and waits for the others, so
    // their loops overlap; the count must match the number of threads, or they would all wait for
    // good.
    std::latch start(kReaders + 1);
    std::thread writer([&] {
        start.arrive_and_wait();
        // Even rounds put 's' in and odd rounds take it out. The map starts without it, so the
        // first write already changes what readers see.
        for (int i = 0; i < kRounds; ++i) {
            auto guard = map->write();
            ASSERT_TRUE(guard);
            // The whole set is replaced, as a reload does, so a reader without the lock
            // would walk freed records.
            guard->records() = i % 2 ? without_s : with_s;
        }
    });
    std::vector<std::thread> readers;
    // Atomic because all the readers may add to it at once. They only count bad answers, and the
    // check itself is made on the main thread.
    std::atomic<int> unexpected{0};
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                const auto chain = ResolvedChain::resolve("r", *map);
                // Both steps in written order are wanted. A result holding only "a" would be a mix
                // of the two sets and counts as unexpected.
                const bool whole = chain && step_ids(*chain) == Ids{"a", "s"};
                const bool gone =
                    !chain && chain.error().message() ==
                                  "Chain step references missing Tavvel 's' (referenced by 'r')";
                if (!whole && !gone) ++unexpected;
            }
        });
    }
    // All threads are joined before the counter is read, and before the map, the latch and the
    // counter they use by reference go out of scope.
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_FALSE(map->poisoned());
}

// ---- the merged form --------------------------------------------------------------------

VariableDef text_var(std::string label = "") {
    VariableDef d;
    // An empty label leaves the field unset, so the definition is the same as one that was given
    // no label at all.
    if (!label.empty()) d.label = std::move(label);
    return d;
}
VariableDef select_var(Ids options) {
    VariableDef d;
    d.kind = VariableKind::Select;
    // Options keep the order given here. The merge cases need that, since they compare lists in
    // different orders and lists with a repeated option.
    d.options = std::move(options);
    return d;
}
VariableDef slider_var(double min, double max, double step) {
    VariableDef d;
    d.kind = VariableKind::Slider;
    d.min = min;
    d.max = max;
    d.step = step;
    return d;
}
VariableDef checkbox_var() {
    VariableDef d;
    d.kind = VariableKind::Checkbox;
    return d;
}

// Sets the display name apart from the id because qualified names are made from it: variable
// "tone" of the tavvel shown as "Alpha" becomes "tone (Alpha)", whatever its id is.
Tavvel declaring(std::string id, std::string display,
                 std::vector<std::pair<std::string, VariableDef>> vars,
                 std::string template_text = "") {
    Tavvel t = tv(std::move(id), std::move(template_text));
    t.name = std::move(display);
    for (auto& [name, def] : vars) t.variables[name] = def;
    return t;
}

// A flattened field of the merged form, holding only what the merge decides. Equality lets whole
// lists be compared at once, so a missing, extra or misplaced field fails too.
struct FieldWant {
    std::string name;
    std::string qualified;  // empty: none
    Ids targets;
    friend bool operator==(const FieldWant&, const FieldWant&) = default;
};
// gtest uses this to print a failed comparison, for example: tone [tone (Alpha)] <- a d.
std::ostream& operator<<(std::ostream& os, const FieldWant& f) {
    os << f.name << " [" << f.qualified << "] <-";
    for (const auto& t : f.targets) os << ' ' << t;
    return os;
}

// Declarations of one name fall into groups by kind and settings. One group gives one field with
// all its tavvels as targets and no qualified name; several groups give a field each, qualified by
// the display name of the first tavvel in the group. In the row with four steps, text in a and d
// forms one group, so "v (Alpha)" has targets a and d.
TEST(ModalSchema, DeclarationsMergeOnKindAndSettingsAndOthersGetQualifiedNames) {
    // Labels play no part in merging. Slider numbers are compared as whole millionths, rounded and
    // not cut off: -0.0000009 and -0.000001 both become -1, and 0.9999999 becomes 1000000 like 1.
    // A step of 0.100001 becomes 100001 against 100000 for 0.1, so those two stay apart. Options
    // are compared without regard to order but with their repeats.
    const struct {
        std::string what;
        std::vector<Tavvel> steps;  // the root "r" chains them in this order
        std::vector<FieldWant> fields;
    } cases[] = {
        {"one text variable in two steps",
         {declaring("a", "Alpha", {{"tone", text_var("Tone")}}),
          declaring("b", "Beta", {{"tone", text_var("Other label")}})},
         {{"tone", "", {"a", "b"}}}},
        {"text and select of one name",
         {declaring("a", "Alpha", {{"tone", text_var()}}),
          declaring("b", "Beta", {{"tone", select_var({"x", "y"})}})},
         {{"tone", "tone (Alpha)", {"a"}}, {"tone", "tone (Beta)", {"b"}}}},
        {"options in another order merge",
         {declaring("a", "Alpha", {{"lang", select_var({"pl", "en", "de"})}}),
          declaring("b", "Beta", {{"lang", select_var({"de", "pl", "en"})}})},
         {{"lang", "", {"a", "b"}}}},
        {"a repeated option is part of the set",
         {declaring("a", "Alpha", {{"lang", select_var({"pl", "pl", "en"})}}),
          declaring("b", "Beta", {{"lang", select_var({"pl", "en"})}})},
         {{"lang", "lang (Alpha)", {"a"}}, {"lang", "lang (Beta)", {"b"}}}},
        {"slider steps equal to a millionth merge",
         {declaring("a", "Alpha", {{"n", slider_var(0, 1, 0.1)}}),
          declaring("b", "Beta", {{"n", slider_var(0, 1, 0.1000000001)}})},
         {{"n", "", {"a", "b"}}}},
        {"slider numbers round to the nearest millionth",
         {declaring("a", "Alpha", {{"n", slider_var(-0.0000009, 0.9999999, 0.1)}}),
          declaring("b", "Beta", {{"n", slider_var(-0.000001, 1, 0.0999999999)}})},
         {{"n", "", {"a", "b"}}}},
        {"slider steps a millionth apart do not",
         {declaring("a", "Alpha", {{"n", slider_var(0, 1, 0.1)}}),
          declaring("b", "Beta", {{"n", slider_var(0, 1, 0.100001)}})},
         {{"n", "n (Alpha)", {"a"}}, {"n", "n (Beta)", {"b"}}}},
        {"sliders with another max do not",
         {declaring("a", "Alpha", {{"n", slider_var(0, 10, 1)}}),
          declaring("b", "Beta", {{"n", slider_var(0, 11, 1)}})},
         {{"n", "n (Alpha)", {"a"}}, {"n", "n (Beta)", {"b"}}}},
        {"three kinds of one name, and a third step joining the first group",
         {declaring("a", "Alpha", {{"v", text_var()}}),
          declaring("b", "Beta", {{"v", checkbox_var()}}),
          declaring("c", "Gamma", {{"v", select_var({"1"})}}),
          declaring("d", "Delta", {{"v", text_var()}})},
         {{"v", "v (Alpha)", {"a", "d"}}, {"v", "v (Beta)", {"b"}}, {"v", "v (Gamma)", {"c"}}}},
        {"a step met twice is one target",
         {declaring("a", "Alpha", {{"tone", text_var()}}),
          declaring("a", "Alpha", {{"tone", text_var()}})},
         {{"tone", "", {"a"}}}},
        {"names in byte order within a tavvel, tavvels in step order",
         {declaring("b", "Beta", {{"z", text_var()}, {"B", text_var()}, {"a", text_var()}}),
          declaring("a", "Alpha", {{"A", text_var()}, {"a", text_var()}})},
         {{"B", "", {"b"}}, {"a", "", {"b", "a"}}, {"z", "", {"b"}}, {"A", "", {"a"}}}},
        {"nothing declared", {declaring("a", "Alpha", {})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Tavvel> all = c.steps;
        Ids ids;
        // An id may come twice, as in the row with "a" listed two times. The tag then names it
        // twice while the map holds one record, and the field still lists it as a single target.
        for (const auto& s : c.steps) ids.push_back(s.id);
        // The root declares nothing here, so every field comes from the steps. How the root's own
        // variables join in is left to the next test.
        all.push_back(tv("r", chain_tag(ids)));
        const auto map = map_of(all);
        const auto chain = ResolvedChain::resolve("r", *map);
        ASSERT_TRUE(chain) << chain.error().message();
        const auto schema = chain->modal_schema(*map);
        ASSERT_TRUE(schema) << schema.error().message();
        std::vector<FieldWant> got;
        // A field without a qualified name is turned into an empty string, which is how the wanted
        // fields spell "none".
        for (const auto& f : schema->fields)
            got.push_back({f.name, f.qualified_name.value_or(""), f.targets});
        EXPECT_EQ(got, c.fields);
    }
}

TEST(ModalSchema, TheFirstDeclarationIsTheFieldAndTheRootComesFirst) {
    // The root both uses and declares "tone", with a label of its own, so the check on the label
    // shows whose declaration became the field.
    Tavvel root = declaring("r", "Root", {{"tone", text_var("From the root")}},
                            "{{variables.tone}}" + chain_tag({"a", "b"}));
    const auto map = map_of({root, declaring("a", "Alpha", {{"tone", text_var("From a")}}),
                             declaring("b", "Beta", {{"extra", checkbox_var()}})});
    const auto chain = ResolvedChain::resolve("r", *map);
    ASSERT_TRUE(chain) << chain.error().message();
    const auto schema = chain->modal_schema(*map);
    ASSERT_TRUE(schema) << schema.error().message();
    // The size is asserted because the checks below index both fields.
    ASSERT_EQ(schema->fields.size(), 2u);
    EXPECT_EQ(schema->fields[0].name, "tone");
    // The label of step a is dropped: the two text variables merge, and the definition kept is the
    // one met first, which is the root's.
    EXPECT_EQ(schema->fields[0].var_def.label, "From the root");
    // The root is a target like any step and comes before them. Step b is not listed, as it does
    // not declare "tone".
    EXPECT_EQ(schema->fields[0].targets, (Ids{"r", "a"}));
    EXPECT_EQ(schema->fields[1].name, "extra");
    EXPECT_EQ(schema->fields[1].var_def.kind, VariableKind::Checkbox);
}

// A resolved chain holds ids, not the tavvels, so modal_schema looks each one up again and can
// find it gone.
TEST(ModalSchema, AStepGoneSinceResolutionIsAMissingStepOfTheRoot) {
    // Here 's' is reached through b, but the resolved chain keeps only the flat list of steps. The
    // later error therefore names the root 'r' as the referrer, where resolving would have named
    // 'b'.
    auto map = map_of({tv("r", chain_tag({"b"})), tv("b", chain_tag({"s"})), tv("s", "")});
    const auto chain = ResolvedChain::resolve("r", *map);
    ASSERT_TRUE(chain) << chain.error().message();
    {
        auto guard = map->write();
        ASSERT_TRUE(guard);
        guard->records().erase("s");
    }
    const auto schema = chain->modal_schema(*map);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message(),
              "Chain step references missing Tavvel 's' (referenced by 'r')");
}

// The whole text is compared, so the order of keys and of fields is fixed too, not just the
// content.
TEST(ChainResolution, TheJsonOfASmallChainKeepsItsKeyOrder) {
    Tavvel a = declaring("a", "Alpha", {{"tone", text_var("Tone")}});
    // The variables are written as tone, flag but come out as flag, tone, since names within a
    // tavvel go in byte order. With step a first, the fields are tone of a, flag of b, tone of b.
    Tavvel b = declaring("b", "Beta",
                         {{"tone", select_var({"formal", "casual"})}, {"flag", checkbox_var()}});
    const auto map = map_of({tv("r", chain_tag({"a", "b"})), a, b});
    const auto chain = ResolvedChain::resolve("r", *map);
    ASSERT_TRUE(chain) << chain.error().message();
    const auto schema = chain->modal_schema(*map);
    ASSERT_TRUE(schema) << schema.error().message();
    // Unset values are left out and not written as null: "flag" has no qualified_name and the
    // select has no label. A checkbox still writes its default of false, though the test did not
    // set one.
    EXPECT_EQ(
        to_json(ChainResolution{*chain, *schema}).dump(),
        R"js({"chain":{"root_id":"r","steps":[{"tavvel_id":"a"},{"tavvel_id":"b"}]},)js"
        R"js("modal_schema":{"fields":[)js"
        R"js({"name":"tone","qualified_name":"tone (Alpha)",)js"
        R"js("var_def":{"type":"text","label":"Tone"},"targets":["a"]},)js"
        R"js({"name":"flag","var_def":{"type":"checkbox","default":false},"targets":["b"]},)js"
        R"js({"name":"tone","qualified_name":"tone (Beta)",)js"
        R"js("var_def":{"type":"select","options":["formal","casual"]},"targets":["b"]}]}})js");
}

// A root without chain tags and variables is a valid result, and both lists must be there as [] so
// that a reader of the JSON finds the same keys as in a full one.
TEST(ChainResolution, AChainWithoutStepsAndFieldsIsTwoEmptyLists) {
    const auto map = map_of({tv("plain", "{{content}}")});
    const auto chain = ResolvedChain::resolve("plain", *map);
    ASSERT_TRUE(chain) << chain.error().message();
    const auto schema = chain->modal_schema(*map);
    ASSERT_TRUE(schema) << schema.error().message();
    EXPECT_EQ(to_json(ChainResolution{*chain, *schema}).dump(),
              R"({"chain":{"root_id":"plain","steps":[]},"modal_schema":{"fields":[]}})");
}

// ---- broken reasons ---------------------------------------------------------------------

TEST(BrokenReasons, EachFaultOfOneTavvelInItsOrder) {
    // The shared parts of the messages. Unlike the errors of resolve, these do not name the
    // tavvel, because broken_reasons is asked about a single one.
    const std::string undeclared = "Template references undeclared variable ";
    const std::string playbook = "A Playbook Check Tavvel cannot be a chain";
    const std::string clauses = "output.missing_clauses works only with type: traffic_light";
    // Takes the tavvel by value, so it can wrap a tv(...) call in the table and switch on the one
    // flag.
    auto clauses_on = [](Tavvel t) {
        t.output.missing_clauses = true;
        return t;
    };
    // All faults are listed, not just the first. Undeclared names come in template order, then
    // those found only in the system text, so "b", used in both, appears once. This is the reverse
    // of resolve, which reads the system text first. The variable faults are followed by the
    // Playbook Check fault, then the one on missing clauses.
    const struct {
        std::string what;
        Tavvel tavvel;
        Ids reasons;
    } cases[] = {
        {"sound", tv("t", "{{variables.a}} {{content}}", {"a"}), {}},
        {"declared but unused is sound", tv("t", "{{content}}", {"a", "b"}), {}},
        {"template names first, then those only the system text reads",
         with_system(tv("t", "{{variables.b}}{{variables.a}}"), "{{variables.c}} {{variables.b}}"),
         {undeclared + "'b'", undeclared + "'a'", undeclared + "'c'"}},
        {"only the undeclared ones",
         with_system(tv("t", "{{variables.a}} {{variables.x}}", {"a", "s"}), "{{variables.s}}"),
         {undeclared + "'x'"}},
        {"a comment does not count", tv("t", "{{! variables.a }}"), {}},
        {"a Playbook Check that chains",
         tv("t", chain_tag({"x"}), {}, OutputType::PlaybookVerdicts),
         {playbook}},
        {"a Playbook Check without chain tags",
         tv("t", "{{content}}", {}, OutputType::PlaybookVerdicts),
         {}},
        {"a chain tag without quoted ids is no chain",
         tv("t", "{{chain x}}", {}, OutputType::PlaybookVerdicts),
         {}},
        {"missing clauses on text", clauses_on(tv("t", "{{content}}")), {clauses}},
        {"missing clauses on traffic_light",
         clauses_on(tv("t", "{{content}}", {}, OutputType::TrafficLight)),
         {}},
        {"all three in order",
         clauses_on(
             tv("t", "{{variables.v}}" + chain_tag({"x"}), {}, OutputType::PlaybookVerdicts)),
         {undeclared + "'v'", playbook, clauses}},
        {"missing steps and cycles are not its business", tv("t", chain_tag({"t", "gone"})), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the one tavvel is passed in, without a map, which is why a chain to itself or to an
        // absent id gives no reason here; resolve finds those.
        EXPECT_EQ(broken_reasons(c.tavvel), c.reasons);
    }
}

// Runs the shipped tavvels through the same path as the made ones: parsed from YAML, checked
// alone, then resolved against each other.
TEST(BuiltinChains, AllBuiltinsAreSoundAndAnalyzeAndTranslateRunsItsTwoSteps) {
    std::vector<Tavvel> all;
    for (const auto& b : builtin::builtin_tavvels()) {
        auto t = types::tavvel_from_yaml(b.text);
        ASSERT_TRUE(t) << b.id << ": " << t.error().message();
        SCOPED_TRACE(b.id);
        EXPECT_EQ(broken_reasons(*t), Ids{});
        // The move comes last in the loop, since the parsed tavvel is still read by the check
        // above.
        all.push_back(std::move(*t));
    }
    // The map is built only after all of them are parsed, because a chain may name a step that
    // comes later in the list.
    const auto map = map_of(all);
    for (const auto& t : all) {
        SCOPED_TRACE(t.id);
        const auto chain = ResolvedChain::resolve(t.id, *map);
        ASSERT_TRUE(chain) << chain.error().message();
        // Just one builtin is expected to chain. A new builtin with chain tags of its own fails
        // here until its steps are added.
        EXPECT_EQ(
            step_ids(*chain),
            (t.id == "analyze-and-translate" ? Ids{"extract-key-points", "translate"} : Ids{}));
    }
    const auto chain = ResolvedChain::resolve("analyze-and-translate", *map);
    ASSERT_TRUE(chain);
    const auto schema = chain->modal_schema(*map);
    ASSERT_TRUE(schema) << schema.error().message();
    // No field may carry a qualified name: should the tavvels of this chain declare one name with
    // different kinds or settings, the form would show it as separate fields, and this check would
    // print which name it was.
    for (const auto& f : schema->fields) EXPECT_FALSE(f.qualified_name) << f.name;
}

}  // namespace
