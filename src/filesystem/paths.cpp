/*
 * Path questions are answered here from the text alone. The component helpers cut a path into
 * views and compare them one by one, and the containment, owning root and category functions all
 * build on that cut, so they agree on what a folder holds. Comparisons by component use the raw
 * bytes, while text handed out for paths, labels and categories is made valid UTF-8. The file name
 * and SQL helpers at the end take plain text and stand on their own.
 */
#include "filesystem/paths.hpp"

#include "filesystem/lossy_text.hpp"

namespace tavvel_lib::filesystem::paths {
namespace fs = std::filesystem;

namespace {

// The components of a path the way the comparisons need them: the root "/" first for an
// absolute path, empty parts and "." parts after the first dropped, so "/a//b/" and "/a/./b"
// both give {"/", "a", "b"}.
std::vector<std::string_view> components(std::string_view text) {
    // The parts are views into `text`, so the caller's path must outlive them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!text.empty() && text.front() == '/') {
        out.push_back(text.substr(0, 1));
        while (i < text.size() && text[i] == '/') ++i;
    }
    while (i < text.size()) {
        std::size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(i, end - i);
        // A leading "." is kept, so "./a" gives {".", "a"}. A ".." stays a part like any other,
        // since nothing is resolved here.
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        i = end;
        while (i < text.size() && text[i] == '/') ++i;
    }
    return out;
}

// The last component when it is a normal name (not "/", "." or "..").
std::optional<std::string_view> file_name_of(std::string_view text) {
    auto parts = components(text);
    if (parts.empty()) return std::nullopt;
    std::string_view last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

bool starts_with_components(const std::vector<std::string_view>& whole,
                            const std::vector<std::string_view>& prefix) {
    // Checked first so that the loop never reads past the end of `whole`. An empty prefix matches
    // everything.
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (whole[i] != prefix[i]) return false;
    }
    return true;
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = tail[i], b = suffix[i];
        // Only A to Z are folded, independent of the locale; other bytes, such as those of
        // accented letters, must match exactly.
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

std::string norm(const fs::path& path) { return lossy_utf8(path.native()); }

std::string file_label(const fs::path& path) {
    auto name = file_name_of(path.native());
    // Undecodable names become a neutral label here, whereas display_name shows them with
    // replacement characters.
    if (!name || !valid_utf8(*name)) return "Untitled";
    return std::string(*name);
}

std::string display_name(const fs::path& path) {
    auto name = file_name_of(path.native());
    if (!name) return norm(path);
    return lossy_utf8(*name);
}

// Trailing separators count, so "/a/" and "/a" differ here although path_contains takes each to
// contain the other.
bool paths_equal(const fs::path& a, const fs::path& b) { return norm(a) == norm(b); }

bool path_contains(const fs::path& folder, const fs::path& path) {
    return starts_with_components(components(path.native()), components(folder.native()));
}

std::optional<fs::path> owning_root(const fs::path& path, const std::vector<fs::path>& roots) {
    const auto parts = components(path.native());
    // Points into `roots`; the path is copied only on return.
    const fs::path* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& root : roots) {
        if (!starts_with_components(parts, components(root.native()))) continue;
        const std::size_t len = norm(root).size();
        // Among nested roots the longer text is the deeper one: for /a/b/c.md the roots /a (2) and
        // /a/b (4) give /a/b. The >= lets a later root of equal length win.
        if (!best || len >= best_len) {
            best = &root;
            best_len = len;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::string> category_from_path(const fs::path& path,
                                              const std::vector<fs::path>& roots) {
    auto root = owning_root(path, roots);
    if (!root) return std::nullopt;
    const auto parts = components(path.native());
    const std::size_t skip = components(root->native()).size();
    if (parts.size() <= skip) return std::nullopt;
    std::string folder;
    // The last component is taken as the file name and left out, without asking the disk. With
    // root /docs, /docs/clients/acme/x.md has 5 parts and `skip` is 2, so parts 2 and 3 give
    // "clients/acme". For /docs/x.md the loop never runs and the result is "".
    for (std::size_t i = skip; i + 1 < parts.size(); ++i) {
        if (!folder.empty()) folder += '/';
        folder += parts[i];
    }
    return lossy_utf8(folder);
}

FileNameParts split_file_name(std::string_view name) {
    static constexpr std::string_view kPlaybook = ".playbook.md";
    // The bare name ".playbook.md" is not longer than the suffix, so it falls to the last-dot rule
    // and gives ".playbook" and "md".
    if (name.size() > kPlaybook.size() && ends_with_ignoring_ascii_case(name, kPlaybook)) {
        return {std::string(name.substr(0, name.size() - kPlaybook.size())),
                std::string(name.substr(name.size() - kPlaybook.size() + 1))};
    }
    const std::size_t dot = name.rfind('.');
    // ".env" has no extension, while "notes." has one that is present but empty.
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

bool is_playbook_path(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    static constexpr std::string_view kPlaybook = ".playbook.md";
    return name.size() > kPlaybook.size() && ends_with_ignoring_ascii_case(name, kPlaybook);
}

SqlPathPrefix sql_path_prefix(std::string_view folder) {
    std::string_view trimmed = folder;
    if (trimmed.size() > 1) {
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    }
    std::string pattern;
    pattern.reserve(trimmed.size() + 8);
    for (const char c : trimmed) {
        // The backslash is escaped too, or it would change the meaning of the character after it.
        // "/my_docs/" becomes the pattern "/my\_docs/%".
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    // The slash before "%" keeps "/my_docs2" and the folder itself from matching. A lone "/"
    // already ends in one, so its pattern is "/%" and not "//%".
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += '%';
    return {std::string(trimmed), std::move(pattern)};
}

}  // namespace tavvel_lib::filesystem::paths
