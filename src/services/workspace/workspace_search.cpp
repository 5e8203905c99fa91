#include "services/workspace/workspace_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/unicode_space.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/fold_finder.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_search {
namespace fs = std::filesystem;

namespace {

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

// Appends the hits of one text until `hits` holds `limit`.
void search_body(std::string_view text, const std::string& file_path, const std::string& file_name,
                 const FoldFinder& finder, std::size_t limit, std::vector<FileSearchResult>& hits) {
    if (hits.size() >= limit) return;
    const std::string_view body =
        filesystem::frontmatter::strip_frontmatter_matching_editor(text).body;
    // Most documents do not hold the query at all; they are passed over without splitting.
    if (!finder.may_occur(body)) return;
    const auto lines = split_lines(body);
    std::string scratch;
    for (std::size_t i = 0; i < lines.size() && hits.size() < limit; ++i) {
        const auto found = finder.find(lines[i], scratch);
        if (!found) continue;
        FileSearchResult hit;
        hit.file_path = file_path;
        hit.file_name = file_name;
        hit.line_number = i + 1;
        const std::string_view line = lines[i];
        hit.line_content =
            cut_around(line, line.size() > kMaxHitLineBytes ? original_offset(line, *found) : 0);
        // The context nearest the hit is kept: the end of the line before, the start after.
        if (i > 0) hit.context_before = cut_around(lines[i - 1], lines[i - 1].size());
        if (i + 1 < lines.size()) hit.context_after = cut_around(lines[i + 1], 0);
        hits.push_back(std::move(hit));
    }
}

// Reads and searches one file; a file that is not a readable regular UTF-8 file within the
// size limit is passed over without a word. `listed` says the folder listing named it a
// regular file, not a link.
void search_file(const fs::path& path, bool listed, const FoldFinder& finder, std::size_t limit,
                 std::vector<FileSearchResult>& hits,
                 const filesystem::private_files::PrivateFiles& judge) {
    Result<std::string> text = fail(std::string());
    if (listed) {
        struct stat st {};
        auto opened = filesystem::private_files::open_listed_file(path, judge, st);
        if (!opened) return;
        text = util::read_regular_fd(opened->get(), st, kMaxSearchFileBytes);
    } else {
        auto opened = filesystem::private_files::open_for_reading(path, judge);
        if (!opened) return;
        text = util::read_regular_fd(opened->get(), kMaxSearchFileBytes);
    }
    if (!text || !util::valid_utf8(*text)) return;
    search_body(*text, filesystem::paths::norm(path), file_scanner::file_name_or_unknown(path),
                finder, limit, hits);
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

// The documents of one root in walk order, searched by several threads while the walk goes
// on. Files are taken strictly in walk order, so the files taken always form a prefix of the
// walk; once the hits of finished files reach the limit nothing more is taken, and the first
// `limit` hits of that prefix are the ones a search file by file would answer.
class Feed {
  public:
    Feed(const FoldFinder& finder, std::size_t limit,
         const filesystem::private_files::PrivateFiles& judge)
        : finder_(finder), limit_(limit), judge_(judge) {}

    bool enough() const { return enough_.load(std::memory_order_relaxed); }

    void publish() {
        if (pending_.empty()) return;
        {
            std::lock_guard lock(mutex_);
            for (auto& p : pending_) paths_.push_back(std::move(p));
        }
        pending_.clear();
        ready_.notify_all();
    }

    // Paths reach the workers in batches: one lock and one wake-up per file would cost more
    // than the search of a small file.
    void add(fs::path path, bool listed) {
        pending_.push_back({std::move(path), listed});
        if (pending_.size() >= kBatch) publish();
    }

    // The walk ends (done or failed); the workers drain what is left.
    void close() {
        publish();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // One worker: takes the next files in walk order until the walk is over and drained, or
    // enough hits are in.
    void work() {
        std::vector<std::pair<std::size_t, Item>> taken;
        for (;;) {
            taken.clear();
            {
                std::unique_lock lock(mutex_);
                // The walk always ends and closes the feed, so this wait is bounded by it.
                ready_.wait(lock, [&] { return enough() || next_ < paths_.size() || closed_; });
                if (enough() || next_ >= paths_.size()) return;
                // A few at a time, fewer when the walk has little ready, so every thread gets
                // some.
                const std::size_t ready = paths_.size() - next_;
                const std::size_t n = std::clamp<std::size_t>(ready / 8, 1, kTake);
                for (std::size_t k = 0; k < n; ++k, ++next_)
                    taken.emplace_back(next_, paths_[next_]);
            }
            // Every file taken is searched, even once enough hits are in: the files searched
            // must stay a prefix of the walk.
            for (auto& [index, item] : taken) {
                std::vector<FileSearchResult> hits;
                search_file(item.path, item.listed, finder_, limit_, hits, judge_);
                if (hits.empty()) continue;
                bool now_enough;
                {
                    std::lock_guard lock(mutex_);
                    found_ += hits.size();
                    results_.emplace_back(index, std::move(hits));
                    now_enough = found_ >= limit_;
                    if (now_enough) enough_.store(true, std::memory_order_relaxed);
                }
                if (now_enough) ready_.notify_all();
            }
        }
    }

    // After every worker returned: the hits in walk order, at most `limit`.
    std::vector<FileSearchResult> take() {
        std::sort(results_.begin(), results_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<FileSearchResult> out;
        for (auto& [index, hits] : results_) {
            for (auto& hit : hits) {
                if (out.size() >= limit_) return out;
                out.push_back(std::move(hit));
            }
        }
        return out;
    }

  private:
    const FoldFinder& finder_;
    const std::size_t limit_;
    const filesystem::private_files::PrivateFiles& judge_;
    std::mutex mutex_;
    std::condition_variable ready_;
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kTake = 16;
    struct Item {
        fs::path path;
        bool listed;  // named a regular file by the listing, not reached through a link
    };
    std::vector<Item> pending_;  // the walk's own, not yet handed over
    std::vector<Item> paths_;
    std::size_t next_ = 0;
    bool closed_ = false;
    std::size_t found_ = 0;
    std::atomic<bool> enough_{false};
    std::vector<std::pair<std::size_t, std::vector<FileSearchResult>>> results_;
};

// One root's walk: the canonical root that links must stay inside, the folders seen.
struct RootWalk {
    fs::path root;
    Feed& feed;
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
        if (walk.feed.enough()) return ok();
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
                walk.feed.add(path, e.type == DT_REG);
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

// Threads that read and search files beside the walk; reading is most of a search's time.
std::size_t search_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, kMaxSearchThreads);
}

Result<std::vector<FileSearchResult>> search_root(
    const fs::path& canonical, const fs::path& root, const FoldFinder& finder, std::size_t limit,
    const filesystem::private_files::PrivateFiles& judge) {
    Feed feed(finder, limit, judge);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < search_threads(); ++i) {
        try {
            workers.emplace_back([&feed] { feed.work(); });
        } catch (const std::system_error& e) {
            // Fewer threads only make the search slower; this thread searches as well.
            log::warn("The line search runs on {} threads: {}", workers.size() + 1, e.what());
            break;
        }
    }
    RootWalk walk{canonical, feed, {}};
    Status walked = search_dir(walk, root, 0);
    feed.close();
    feed.work();
    for (auto& t : workers) t.join();
    // A folder that could not be listed ends the search, unless the hits of every file before
    // it already reach the limit: a search file by file never got that far.
    if (!walked && !feed.enough()) return fail(walked.error());
    return feed.take();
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

    const FoldFinder finder(lowered);
    std::vector<std::vector<FileSearchResult>> per_root(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        per_root[i] = TRY(search_root(canonical_or_same(roots[i]), roots[i], finder, limit, judge));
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
    search_file(path, false, FoldFinder(lower_query(query)), limit, hits, {});
    return hits;
}

std::vector<FileSearchResult> search_content(std::string_view text, std::string_view label,
                                             std::string_view query, std::size_t limit) {
    std::vector<FileSearchResult> hits;
    if (limit == 0) return hits;
    const std::string name(label);
    search_body(text, name, name, FoldFinder(lower_query(query)), limit, hits);
    return hits;
}

}  // namespace tavvel_lib::services::workspace_search
