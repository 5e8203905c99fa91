/*
 * Puts one input through two rounds of checks. The whole text is first read for tags by a plain
 * byte-by-byte reader, and the library's scanner, chain parser and variable extractor are held
 * against that reading and against the text itself. The same bytes are then cut at NULs into a
 * small map of tavvels, whose chains are resolved and turned into forms. Checks go through
 * require, which prints the promise and aborts, so an input that returns has kept the promises
 * tested. No state is carried from one input to the next.
 */
#include "support/chain_fuzz.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavvels/chain.hpp"
#include "tavvels/tag_scanner.hpp"
#include "tavvels/tavvel_map.hpp"
#include "tavvels/types.hpp"

namespace tavvel_test {

namespace {

using namespace tavvel_lib::tavvels;
using namespace tavvel_lib::tavvels::chain;

[[noreturn]] void broken(const char* promise) {
    std::fprintf(stderr, "chain promise broken: %s\n", promise);
    std::abort();
}
void require(bool ok, const char* promise) {
    if (!ok) broken(promise);
}

// The bounds test has to come first, because substr throws when its start lies past the end. A
// start near the end is fine: substr gives a shorter piece, which compares unequal.
bool starts_with_at(std::string_view text, std::size_t at, std::string_view what) {
    return at <= text.size() && text.substr(at, what.size()) == what;
}

// The tags as offsets, read byte by byte without find(): the scanner must agree.
std::vector<std::pair<std::size_t, std::size_t>> plain_tags(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> tags;
    std::size_t i = 0;
    while (true) {
        while (i + 1 < text.size() && !(text[i] == '{' && text[i + 1] == '{')) ++i;
        // Written as i + 1 because size() - 1 would wrap around on an empty text.
        if (i + 1 >= text.size()) return tags;
        // A third brace makes the tag triple, and then only a triple closer ends it: "{{{a}} b}}}"
        // is one tag holding "a}} b".
        const bool triple = i + 2 < text.size() && text[i + 2] == '{';
        const std::string_view closer = triple ? "}}}" : "}}";
        std::size_t j = i + (triple ? 3 : 2);
        // The inner text starts right behind the opener, so "{{}}" is a tag of length zero at
        // offset 2.
        const std::size_t begin = j;
        while (j < text.size() && !starts_with_at(text, j, closer)) ++j;
        // An opener without its closer ends the whole reading, not just that tag: "{{{a}} {{b}}"
        // gives no tags, since "}}}" is never found.
        if (j >= text.size()) return tags;
        tags.emplace_back(begin, j - begin);
        // Going on behind the closer means braces inside a tag never open another: "{{a{{b}}" is
        // the single tag "a{{b".
        i = j + closer.size();
    }
}

void check_scanner(std::string_view text) {
    const auto expected = plain_tags(text);
    MustacheIter it(text);
    std::size_t n = 0;
    while (auto tag = it.next()) {
        // Tested before expected[n] is read, which would otherwise run past the end of the vector
        // on a surplus tag.
        require(n < expected.size(), "no more tags than a plain reading finds");
        // The tag has to be a view into the caller's text, not into a copy; the offset taken next
        // is a pointer difference and means something only then.
        require(
            tag->data() >= text.data() && tag->data() + tag->size() <= text.data() + text.size(),
            "a tag's text lies inside the template");
        const auto offset = static_cast<std::size_t>(tag->data() - text.data());
        require(offset == expected[n].first && tag->size() == expected[n].second,
                "each tag is the one a plain reading finds");
        ++n;
    }
    // The loop shows only that the tags seen match the first ones expected; the equal count rules
    // out a scan that stops early.
    require(n == expected.size(), "every tag a plain reading finds is seen");
    require(!it.next(), "the scan stays at its end");

    // Searching the text for every id and name is quadratic; huge inputs check the rest.
    const bool search = text.size() <= 65536;
    const auto specs = parse_chain_calls(text);
    require(specs.size() <= expected.size(), "at most one chain spec per tag");
    for (const auto& spec : specs) {
        require(!spec.ids.empty(), "a chain spec names at least one id");
        for (const auto& id : spec.ids) {
            require(id.find('"') == std::string::npos, "an id holds no double quote");
            // The search flag stands first so that the costly find is skipped for huge inputs.
            require(!search || text.find('"' + id + '"') != std::string_view::npos,
                    "an id stands quoted in the template");
        }
    }

    const auto names = extract_referenced_variables(text);
    // A set drops duplicates, so it has the same size as the list only when no name repeats.
    require(std::set<std::string>(names.begin(), names.end()).size() == names.size(),
            "each name once");
    for (const auto& name : names) {
        require(!name.empty(), "no empty name");
        require(!search || text.find("variables." + name) != std::string_view::npos ||
                    text.find("variables.[" + name + "]") != std::string_view::npos,
                "a name follows variables. in the template");
    }
}

bool known_error(const std::string& message) {
    static const char* const kPrefixes[] = {
        "Chain cycle detected: ",
        "Chain step references missing Tavvel '",
        "Tavvel '",  // undeclared variable, Playbook Check in a chain
        "Chain of Tavvel '",
    };
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest of the message.
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](const char* p) { return message.rfind(p, 0) == 0; });
}

// The input cut at NUL bytes into the templates of up to six tavvels "a" to "f", so chain
// tags in one piece can name the others; all declare x, z of a kind that depends on the
// piece, and the last is a Playbook Check.
void check_resolution(std::string_view text) {
    constexpr std::size_t kTavvels = 6;
    std::vector<types::Tavvel> tavvels;
    std::size_t start = 0;
    for (std::size_t i = 0; i < kTavvels; ++i) {
        // The last piece takes all that is left, further NULs included. Once the input has run
        // out, find is called with a start past the end and gives npos.
        const std::size_t end = i + 1 == kTavvels ? text.size() : text.find('\0', start);
        types::Tavvel t;
        t.id = std::string(1, char('a' + i));
        t.name = "Tavvel " + t.id;
        // After the last piece start is size() + 1, where substr would throw; the tavvels still to
        // come keep the template they were built with.
        if (start <= text.size())
            t.template_ = std::string(text.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start));
        t.variables["x"] = types::VariableDef{};
        types::VariableDef z;
        // Tavvels b, d and f get a select for z and a, c and e the default kind, so steps of one
        // chain can share the name while differing in kind.
        if (i % 2) {
            z.kind = types::VariableKind::Select;
            z.options = {"p", "q"};
        }
        t.variables["z"] = z;
        if (i + 1 == kTavvels) t.output.type = types::OutputType::PlaybookVerdicts;
        tavvels.push_back(std::move(t));
        // An input ending in NUL leaves start equal to size(), which still makes one empty piece;
        // size() + 1 marks that nothing is left.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    }
    TavvelMap map;
    {
        // The guard lives in a block of its own so that it is gone before resolve reads the map.
        auto guard = map.write();
        require(bool(guard), "a fresh map can be written");
        for (const auto& t : tavvels) guard->records()[t.id] = t;
    }
    // Indexed by letter: the entry for id "c" is 2.
    std::vector<bool> is_chain;
    for (const auto& t : tavvels) is_chain.push_back(!parse_chain_calls(t.template_).empty());
    for (const auto& t : tavvels) {
        (void)broken_reasons(t);
        const auto chain = ResolvedChain::resolve(t.id, map);
        if (!chain) {
            // Failing is a permitted outcome, as with cycles or missing steps; only the message is
            // checked, and the next tavvel is tried.
            require(known_error(chain.error().message()), "resolution fails with a known error");
            continue;
        }
        require(chain->root_id == t.id, "the root is the one asked for");
        require(chain->steps.size() <= kMaxChainSteps, "steps are bounded");
        for (const auto& step : chain->steps) {
            const auto& id = step.tavvel_id;
            // Also guards the lookup below, where the letter becomes an index into is_chain.
            require(id.size() == 1 && id[0] >= 'a' && id[0] < char('a' + kTavvels),
                    "a step is a tavvel of the map");
            require(!is_chain[std::size_t(id[0] - 'a')], "a step is never a chain");
        }
        const auto schema = chain->modal_schema(map);
        // The map has not changed since resolve succeeded, so a failure here would mean the two
        // disagree about the same data.
        require(bool(schema), "the form of a resolved chain over the same map is built");
        for (const auto& f : schema->fields) {
            require(!f.targets.empty(), "a field has targets");
            require(std::set<std::string>(f.targets.begin(), f.targets.end()).size() ==
                        f.targets.size(),
                    "each target once");
            // The count includes the field itself: a name used once gives 1 and must have no
            // qualified name, while two fields called "x" both give 2 and both need one.
            const auto same = std::count_if(schema->fields.begin(), schema->fields.end(),
                                            [&](const ModalField& o) { return o.name == f.name; });
            require(f.qualified_name.has_value() == (same > 1),
                    "a qualified name exactly when the name repeats");
        }
        (void)to_json(ChainResolution{*chain, *schema}).dump();
    }
}

}  // namespace

// Reads the caller's bytes in place, so they must stay valid during the call. The result is 0
// whenever it returns; a broken promise aborts instead.
int chain_fuzz_one(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_scanner(text);
    check_resolution(text);
    return 0;
}

}  // namespace tavvel_test
