/*
 * Checks and takes apart short pieces of hub text: repository, revision and file names, split-file
 * numbering, page links and the gated field. The functions share no state and do no I/O, so they
 * can be called in any order. The validators only answer yes or no and leave the text as it is,
 * while detect_split() and parse_next_link() give nullopt when the text lacks the expected form.
 * Names are tested against ASCII ranges, so the locale plays no part and a non-ASCII byte is
 * refused.
 */
#include "engine/hub_names.hpp"

#include <charconv>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tavvel_lib::engine::hf_search {
namespace {

bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only_path_chars(std::string_view s) {
    for (char c : s) {
        if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<uint32_t> read_u32(std::string_view s) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number above 4294967295 sets `ec`, and a trailing non-digit leaves `end` short of the end;
    // both give nullopt instead of a partial value.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Works byte by byte, so '/' is escaped and a UTF-8 character becomes several escapes: "a b/é"
// gives "a%20b%2F%C3%A9".
std::string urlencode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (alnum(char(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

bool is_valid_repo(std::string_view repo) {
    // Splitting at the first '/' leaves a second one inside the name part, where the character
    // test refuses it: "a/b/c" is not valid.
    const auto slash = repo.find('/');
    if (slash == repo.npos) return false;
    for (std::string_view part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
        if (part.empty() || part.front() == '.') return false;
        for (char c : part) {
            if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
        }
    }
    return true;
}

bool is_valid_revision(std::string_view revision) {
    return !revision.empty() && revision.find("..") == revision.npos && only_path_chars(revision);
}

bool is_valid_gguf_file(std::string_view file) {
    if (file.empty() || file.front() == '/' || file.find("..") != file.npos) return false;
    // The length is tested first because `size() - 5` would wrap around for a shorter name and
    // make substr() throw.
    if (file.size() < 5 || util::ascii_lower(file.substr(file.size() - 5)) != ".gguf") return false;
    return only_path_chars(file);
}

Json to_json(const SplitInfo& split) {
    Json j = Json::object();
    j["index"] = split.index;
    j["total"] = split.total;
    return j;
}

// "dir/Model-00002-of-00003.gguf" is cut to the stem "model-00002-of-00003", then to "00002" and
// "00003", giving index 2 and total 3. The views point into `name`, which therefore has to live
// until the numbers are read.
std::optional<SplitInfo> detect_split(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string name = util::ascii_lower(slash == path.npos ? path : path.substr(slash + 1));
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0) return std::nullopt;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
    const auto of = stem.rfind("-of-");
    if (of == stem.npos) return std::nullopt;
    const auto dash = stem.substr(0, of).rfind('-');
    if (dash == stem.npos) return std::nullopt;
    const std::string_view index = stem.substr(dash + 1, of - dash - 1);
    const std::string_view total = stem.substr(of + 4);
    // Both numbers need the same width and at least two digits, so "x-1-of-3.gguf" and
    // "x-01-of-003.gguf" are not taken for splits.
    if (!all_digits(index) || !all_digits(total) || index.size() != total.size() ||
        index.size() < 2) {
        return std::nullopt;
    }
    const auto i = read_u32(index);
    const auto t = read_u32(total);
    if (!i || !t || *t == 0) return std::nullopt;
    return SplitInfo{*i, *t};
}

// Walks the comma-separated entries: in `<u1>; rel="prev", <u2>; rel="next"` the first has no
// match, so the search resumes after the comma and returns "u2". An entry without a "<...>" pair
// ends the search with nullopt.
std::optional<std::string> parse_next_link(std::string_view link) {
    std::size_t start = 0;
    while (start <= link.size()) {
        const auto comma = link.find(',', start);
        const std::string_view entry =
            link.substr(start, comma == link.npos ? link.npos : comma - start);
        const auto open = entry.find('<');
        if (open == entry.npos) return std::nullopt;
        const auto close = entry.find('>', open + 1);
        if (close == entry.npos) return std::nullopt;
        if (entry.substr(close + 1).find("rel=\"next\"") != entry.npos) {
            return std::string(entry.substr(open + 1, close - open - 1));
        }
        if (comma == link.npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

const char* wire_name(GatedState state) {
    switch (state) {
        case GatedState::No:
            return "no";
        case GatedState::Auto:
            return "auto";
        case GatedState::Manual:
            return "manual";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new state is not handled.
    return "no";
}

// The field may be a boolean or a string: true and strings other than "auto" mean Manual, an
// absent or null field means No, and numbers, arrays and objects are errors.
Result<GatedState> read_gated(const Json* value) {
    if (!value || value->is_null()) return GatedState::No;
    if (value->is_boolean()) return value->get<bool>() ? GatedState::Manual : GatedState::No;
    if (value->is_string()) {
        return value->get_ref<const std::string&>() == "auto" ? GatedState::Auto
                                                              : GatedState::Manual;
    }
    return fail("data did not match any variant of untagged enum RawGated");
}

}  // namespace tavvel_lib::engine::hf_search
