/*
 * Applies a list of document edits in two independent ways, so that tests can compare the results.
 * One searches for the text each edit names, the other trusts only the recorded places. Both work
 * on their own copy of the text, edit by edit, and return an error in place of a partly edited
 * text. A third function builds an edit from JSON.
 */
#include "support/mutation_applier.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavvel_test {

namespace {

using tavvel_lib::Json;

// Joins several lambdas into one callable, so std::visit picks the one whose parameter matches the
// edit's type. An edit kind without a lambda here does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Finds the first occurrence only. An empty needle is found at 0, which is how an empty `after`
// comes to mean the start; callers for which empty is an error check it beforehand. The index
// counts from 0, the message from 1.
Result<std::size_t> locate(const std::string& text, std::string_view needle, std::size_t index,
                           std::string_view key) {
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) {
        return tavvel_lib::fail("Edit " + std::to_string(index + 1) + ": its " + std::string(key) +
                                " text does not occur in the document.");
    }
    return at;
}

Result<std::string> string_field(const Json& value, const char* key) {
    if (!value.contains(key) || !value[key].is_string()) {
        return tavvel_lib::fail(std::string("A mutation lacks its text field `") + key + "`.");
    }
    return value[key].get<std::string>();
}

}  // namespace

// Each search sees the result of the earlier edits. On "a b a", replacing "a" with "b" gives "b b
// a", and a following delete of "a" then removes the last letter, not the first.
Result<std::string> apply_mutations(std::string text, const std::vector<TextMutation>& mutations) {
    for (std::size_t i = 0; i < mutations.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        // A TRY inside a lambda returns from that lambda only, so the error lands in `step` and is
        // passed on after the visit.
        auto step = std::visit(
            Overload{
                [&](const TextMutation::Replace& m) -> Result<void> {
                    if (m.find.empty()) {
                        return tavvel_lib::fail("Edit " + number + " replaces an empty text.");
                    }
                    const std::size_t at = TRY(locate(text, m.find, i, "find"));
                    text.replace(at, m.find.size(), m.content);
                    return {};
                },
                [&](const TextMutation::Delete& m) -> Result<void> {
                    if (m.find.empty()) {
                        return tavvel_lib::fail("Edit " + number + " deletes an empty text.");
                    }
                    const std::size_t at = TRY(locate(text, m.find, i, "find"));
                    text.erase(at, m.find.size());
                    return {};
                },
                [&](const TextMutation::Insert& m) -> Result<void> {
                    const std::size_t at = TRY(locate(text, m.after, i, "after"));
                    // Past the end of the match: in "abc" with `after` "b", found at 1, the
                    // content goes in at 2.
                    text.insert(at + m.after.size(), m.content);
                    return {};
                },
                [&](const TextMutation::InsertBefore& m) -> Result<void> {
                    if (m.before.empty()) {
                        return tavvel_lib::fail("Edit " + number + " has an empty before text.");
                    }
                    const std::size_t at = TRY(locate(text, m.before, i, "before"));
                    text.insert(at, m.content);
                    return {};
                },
                [&](const TextMutation::Append& m) -> Result<void> {
                    text += m.content;
                    return {};
                },
            },
            mutations[i].edit);
        if (!step) return tl::unexpected(step.error());
    }
    return text;
}

// Fills in the edit alone, not the place `at` that apply_by_place() requires. Fields the type does
// not use are ignored.
Result<TextMutation> mutation_from_json(const Json& value) {
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
        return tavvel_lib::fail("A mutation is an object with a string `type`.");
    }
    const std::string type = value["type"].get<std::string>();
    if (type == "replace") {
        return TextMutation{TextMutation::Replace{TRY(string_field(value, "find")),
                                                  TRY(string_field(value, "content"))}};
    }
    if (type == "insert") {
        return TextMutation{TextMutation::Insert{TRY(string_field(value, "after")),
                                                 TRY(string_field(value, "content"))}};
    }
    if (type == "insert_before") {
        return TextMutation{TextMutation::InsertBefore{TRY(string_field(value, "before")),
                                                       TRY(string_field(value, "content"))}};
    }
    if (type == "delete")
        return TextMutation{TextMutation::Delete{TRY(string_field(value, "find"))}};
    if (type == "append")
        return TextMutation{TextMutation::Append{TRY(string_field(value, "content"))}};
    return tavvel_lib::fail("Unknown mutation type '" + type + "'.");
}

Result<std::string> apply_by_place(std::string text, const std::vector<TextMutation>& mutations) {
    for (std::size_t i = 0; i < mutations.size(); ++i) {
        const auto& m = mutations[i];
        const std::string edit = "Edit " + std::to_string(i + 1);
        // Equal ends are allowed: they mark a point where text goes in and nothing is removed.
        if (!m.at || m.at->from > m.at->to) return tavvel_lib::fail(edit + " has no place.");
        // The byte offset of a UTF-16 offset; none inside a character or beyond the text.
        auto byte_of = [&text](std::size_t units) -> std::optional<std::size_t> {
            // Walks whole characters, counting bytes and UTF-16 units side by side. In "é😀x" the
            // characters take 2, 4 and 1 bytes but 1, 2 and 1 units, so offset 3 gives byte 6.
            // Offset 2 falls inside the emoji: the count jumps from 1 to 3 and no place is
            // returned.
            std::size_t byte = 0;
            std::size_t seen = 0;
            while (seen < units && byte < text.size()) {
                const auto b = static_cast<unsigned char>(text[byte]);
                // The lead byte alone gives the length, so the text must be well-formed UTF-8. A
                // character of four bytes is a surrogate pair in UTF-16, hence two units.
                const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                seen += n == 4 ? 2 : 1;
                byte += n;
            }
            if (seen != units) return std::nullopt;
            return byte;
        };
        // Both ends are measured before this edit changes the text, but after all earlier edits
        // have.
        const auto from = byte_of(m.at->from);
        const auto to = byte_of(m.at->to);
        if (!from || !to) return tavvel_lib::fail(edit + " has a place outside the text.");
        const std::string insert = std::visit(
            [](const auto& e) -> std::string {
                // Edits that carry content put it in at their place; one without, a delete, yields
                // an empty string, so the replace below only removes.
                if constexpr (requires { e.content; }) {
                    return e.content;
                } else {
                    return "";
                }
            },
            m.edit);
        text.replace(*from, *to - *from, insert);
    }
    return text;
}

}  // namespace tavvel_test
