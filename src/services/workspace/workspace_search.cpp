#include "services/workspace/workspace_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/unicode_space.hpp"
#include "services/workspace/file_scanner.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_search {
namespace fs = std::filesystem;

namespace {

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The lower-case form of one line into a buffer reused from line to line; ASCII lines, the
// common case, never reach the Unicode tables.
void lower_into(std::string_view line, std::string& out) {
    if (is_ascii(line)) {
        out.assign(line);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return;
    }
    out = filesystem::lower_full(line);
}

std::string lower_query(std::string_view query) {
    std::string out;
    lower_into(query, out);
    return out;
}

// The lines of a body: split at "\n", a "\r" right before it dropped with it, no empty line
// after a final line end.
std::vector<std::string_view> split_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t nl = body.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(body.substr(pos));
            break;
        }
        std::size_t end = nl;
        if (end > pos && body[end - 1] == '\r') --end;
        lines.push_back(body.substr(pos, end - pos));
        pos = nl + 1;
    }
    return lines;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte of `line` where the lower-cased line's byte `lowered_at` comes from; lower-casing
// may change a character's length, so the line is lowered one character at a time.
std::size_t original_offset(std::string_view line, std::size_t lowered_at) {
    if (is_ascii(line)) return std::min(lowered_at, line.size());
    std::size_t pos = 0, lowered = 0;
    std::string one;
    while (pos < line.size() && lowered < lowered_at) {
        const std::size_t len =
            std::min(sequence_length(static_cast<unsigned char>(line[pos])), line.size() - pos);
        lower_into(line.substr(pos, len), one);
        lowered += one.size();
        pos += len;
    }
    return pos;
}

// At most kMaxHitLineBytes of `line` from about kHitLeadBytes before `at`, cut at character
// boundaries; a cut side carries kCutMark.
std::string cut_around(std::string_view line, std::size_t at) {
    if (line.size() <= kMaxHitLineBytes) return std::string(line);
    std::size_t start = at > kHitLeadBytes ? at - kHitLeadBytes : 0;
    start = std::min(start, line.size() - kMaxHitLineBytes);
    std::size_t end = start + kMaxHitLineBytes;
    while (start > 0 && start < line.size() && is_continuation(line[start])) ++start;
    while (end < line.size() && end > start && is_continuation(line[end])) --end;
    std::string out;
    if (start > 0) out += kCutMark;
    out += line.substr(start, end - start);
    if (end < line.size()) out += kCutMark;
    return out;
}

// Appends the hits of one text until `hits` holds `limit`; `lowered` is the lower-cased query.
void search_body(std::string_view text, const std::string& file_path, const std::string& file_name,
                 const std::string& lowered, std::size_t limit,
                 std::vector<FileSearchResult>& hits) {
    if (hits.size() >= limit) return;
    const auto lines =
        split_lines(filesystem::frontmatter::strip_frontmatter_matching_editor(text).body);
    std::string lowered_line;
    for (std::size_t i = 0; i < lines.size() && hits.size() < limit; ++i) {
        std::size_t found = 0;
        if (!lowered.empty()) {
            lower_into(lines[i], lowered_line);
            found = lowered_line.find(lowered);
            if (found == std::string::npos) continue;
        }
        FileSearchResult hit;
        hit.file_path = file_path;
        hit.file_name = file_name;
        hit.line_number = i + 1;
        const std::string_view line = lines[i];
        hit.line_content =
            cut_around(line, line.size() > kMaxHitLineBytes ? original_offset(line, found) : 0);
        // The context nearest the hit is kept: the end of the line before, the start after.
        if (i > 0) hit.context_before = cut_around(lines[i - 1], lines[i - 1].size());
        if (i + 1 < lines.size()) hit.context_after = cut_around(lines[i + 1], 0);
        hits.push_back(std::move(hit));
    }
}

// Reads and searches one file; a file that is not a readable regular UTF-8 file within the
// size limit is passed over without a word.
void search_file(const fs::path& path, const std::string& lowered, std::size_t limit,
                 std::vector<FileSearchResult>& hits,
                 const filesystem::private_files::PrivateFiles& judge) {
    auto opened = filesystem::private_files::open_for_reading(path, judge);
    if (!opened) return;
    auto text = util::read_regular_fd(opened->get(), kMaxSearchFileBytes);
    if (!text || !util::valid_utf8(*text)) return;
    search_body(*text, filesystem::paths::norm(path), file_scanner::file_name_or_unknown(path),
                lowered, limit, hits);
}

using DirKey = std::pair<dev_t, ino_t>;

enum class Kind { Folder, Document, Other };

struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// One root's walk: the canonical root that links must stay inside, the folders seen.
struct RootWalk {
    fs::path root;
    const std::string& lowered;
    std::size_t limit;
    std::vector<FileSearchResult>& hits;
    const filesystem::private_files::PrivateFiles& judge;
    std::set<DirKey> visited;
};

bool starts_with_dot(const std::string& name) {
    return !name.empty() && name.front() == '.' && util::valid_utf8(name);
}

// What an entry is, links followed only into the root; a link whose target lies outside it
// (or nowhere) counts as nothing, so it is never opened.
Kind kind_of(const RootWalk& walk, const fs::path& path, const Entry& e) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return Kind::Other;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
    }
    if (type == DT_DIR) return Kind::Folder;
    if (type == DT_REG) return is_document_file(path) ? Kind::Document : Kind::Other;
    if (type != DT_LNK) return Kind::Other;

    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real || !filesystem::paths::path_contains(walk.root, fs::path(real.get()))) {
        return Kind::Other;
    }
    struct stat st {};
    if (::stat(real.get(), &st) != 0) return Kind::Other;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return S_ISREG(st.st_mode) && is_document_file(path) ? Kind::Document : Kind::Other;
}

// The entries of a folder not walked before, read in full and the folder closed again, so a
// deep walk holds one folder open at a time. Nothing when it cannot be opened or was seen;
// an error when an entry cannot be read.
Result<std::optional<std::vector<Entry>>> list_new_folder(RootWalk& walk, const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::optional<std::vector<Entry>>{};
    struct stat self {};
    if (::fstat(fd, &self) != 0 || !walk.visited.insert({self.st_dev, self.st_ino}).second) {
        ::close(fd);
        return std::optional<std::vector<Entry>>{};
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::optional<std::vector<Entry>>{};
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) {
                return fail("An entry of the folder " + filesystem::quote_path(folder) +
                            " could not be read: " + filesystem::system_error_text(errno));
            }
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), d->d_type});
    }
    return std::optional<std::vector<Entry>>{std::move(entries)};
}

Status search_dir(RootWalk& walk, const fs::path& folder, int depth) {
    if (depth > kMaxSearchDepth) return ok();
    const auto entries = TRY(list_new_folder(walk, folder));
    if (!entries) return ok();
    for (const Entry& e : *entries) {
        if (walk.hits.size() >= walk.limit) return ok();
        if (starts_with_dot(e.name)) continue;
        const fs::path path = folder / e.name;
        // Its path would be answered with replaced bytes, naming no file at all.
        if (!util::valid_utf8(e.name)) {
            log::warn("Not searching {}: its name is not valid UTF-8.",
                      filesystem::quote_path(path));
            continue;
        }
        switch (kind_of(walk, path, e)) {
            case Kind::Folder:
                TRY(search_dir(walk, path, depth + 1));
                break;
            case Kind::Document:
                search_file(path, walk.lowered, walk.limit, walk.hits, walk.judge);
                break;
            case Kind::Other:
                break;
        }
    }
    return ok();
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    return ec ? path : out;
}

}  // namespace

void to_json(Json& j, const FileSearchResult& r) {
    j = Json{{"filePath", r.file_path},           {"fileName", r.file_name},
             {"lineNumber", r.line_number},       {"lineContent", r.line_content},
             {"contextBefore", r.context_before}, {"contextAfter", r.context_after},
             {"score", util::json::f32(r.score)}};
}

bool is_document_file(const fs::path& path) {
    return filesystem::frontmatter::can_have_frontmatter(path);
}

Result<std::vector<FileSearchResult>> search_workspace_multi(
    const std::vector<fs::path>& roots, std::string_view query, std::size_t limit,
    const filesystem::private_files::PrivateFiles& judge) {
    std::vector<FileSearchResult> out;
    if (roots.empty() || limit == 0) return out;
    const std::string lowered = lower_query(query);

    std::vector<std::vector<FileSearchResult>> per_root(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        RootWalk walk{canonical_or_same(roots[i]), lowered, limit, per_root[i], judge, {}};
        TRY(search_dir(walk, roots[i], 0));
    }

    // One hit per root per pass, roots whose hits are used up passed over.
    std::vector<std::size_t> share(roots.size(), 0);
    std::size_t left = limit;
    for (bool added = true; added && left > 0;) {
        added = false;
        for (std::size_t i = 0; i < roots.size() && left > 0; ++i) {
            if (share[i] >= per_root[i].size()) continue;
            ++share[i];
            --left;
            added = true;
        }
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        for (std::size_t k = 0; k < share[i]; ++k) out.push_back(std::move(per_root[i][k]));
    }
    return out;
}

std::vector<FileSearchResult> search_single_file(const fs::path& path, std::string_view query,
                                                 std::size_t limit) {
    std::vector<FileSearchResult> hits;
    if (limit == 0 || !is_document_file(path)) return hits;
    search_file(path, lower_query(query), limit, hits, {});
    return hits;
}

std::vector<FileSearchResult> search_content(std::string_view text, std::string_view label,
                                             std::string_view query, std::size_t limit) {
    std::vector<FileSearchResult> hits;
    if (limit == 0) return hits;
    const std::string name(label);
    search_body(text, name, name, lower_query(query), limit, hits);
    return hits;
}

}  // namespace tavvel_lib::services::workspace_search
