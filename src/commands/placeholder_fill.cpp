#include "commands/placeholder_fill.hpp"

#include "filesystem/frontmatter.hpp"
#include "filesystem/unicode_space.hpp"

namespace tavvel_lib::commands::placeholders {

namespace {

using tavvel_lib::placeholders::replace::replace_placeholders;
using tavvel_lib::placeholders::replace::Values;

bool starts_indented(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool is_identity_line(std::string_view line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-')
        return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view key = filesystem::trim_space(line.substr(0, colon));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    return key == "id" || key == "tavvel";
}

Values one_line_values(const Values& values) {
    Values out = values;
    for (auto& [name, value] : out)
        for (char& c : value)
            if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

std::string without_document_id(std::string_view text) {
    const auto bounds = filesystem::frontmatter::frontmatter_bounds(text);
    if (!bounds) return std::string(text);
    const std::string_view body = bounds->yaml;
    std::string rebuilt;
    bool any = false;
    bool dropping = false;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t nl = body.find('\n', at);
        const std::size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
        const std::string_view line = body.substr(at, next - at);
        at = next;
        if (is_identity_line(line)) {
            any = dropping = true;
        } else if (dropping && starts_indented(line)) {
            // the indented value of the key just dropped
        } else {
            dropping = false;
            rebuilt.append(line);
        }
    }
    if (!any) return std::string(text);
    const std::size_t body_start = static_cast<std::size_t>(body.data() - text.data());
    const std::size_t closing = body_start + body.size();
    if (filesystem::trim_space(rebuilt).empty()) {
        std::string_view rest = bounds->rest;
        while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n'))
            rest.remove_prefix(1);
        // A rule as the first line would now open a front matter of its own (a byte-order
        // mark before it included).
        if (filesystem::frontmatter::opens_frontmatter(rest)) return "\n" + std::string(rest);
        return std::string(rest);
    }
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, body_start));
    out.append(rebuilt);
    out.append(text.substr(closing));
    return out;
}

std::string fill(std::string_view text, const Values& values) {
    const std::string source = without_document_id(text);
    const std::string_view src = source;
    const auto bounds = filesystem::frontmatter::frontmatter_bounds(src);
    if (!bounds) return without_document_id(replace_placeholders(src, values));
    const std::size_t body_start = static_cast<std::size_t>(bounds->yaml.data() - src.data());
    const std::size_t closing = body_start + bounds->yaml.size();
    std::string out(src.substr(0, body_start));
    out.append(replace_placeholders(bounds->yaml, one_line_values(values)));
    out.append(replace_placeholders(src.substr(closing), values));
    return without_document_id(out);
}

}  // namespace tavvel_lib::commands::placeholders
