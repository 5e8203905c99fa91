#include "services/workspace/workspace_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/fold_finder.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"
#include "util/unique_fd.hpp"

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

// Appends the hits of one text until `hits` holds `limit`; with `count_all` the rest of the
// text is still read, to give each hit of it the number of lines that hold the query.
void search_body(std::string_view text, const std::string& file_path, const std::string& file_name,
                 const FoldFinder& finder, std::size_t limit, std::vector<FileSearchResult>& hits,
                 bool count_all = false) {
    if (hits.size() >= limit) return;
    const std::string_view body =
        filesystem::frontmatter::strip_frontmatter_matching_editor(text).body;
    // Most documents do not hold the query at all; they are passed over without splitting.
    if (!finder.may_occur(body)) return;
    const auto lines = split_lines(body);
    std::string scratch;
    const std::size_t first = hits.size();
    uint64_t found_lines = 0;
    for (std::size_t i = 0; i < lines.size() && (count_all || hits.size() < limit); ++i) {
        const auto found = finder.find(lines[i], scratch);
        if (!found) continue;
        ++found_lines;
        if (hits.size() >= limit) continue;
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
    if (count_all) {
        for (std::size_t k = first; k < hits.size(); ++k) hits[k].file_hits = found_lines;
    }
}

// Searches a text read from `path`; one that is not UTF-8 is passed over.
void search_text(std::string_view text, const fs::path& path, const FoldFinder& finder,
                 std::size_t limit, std::vector<FileSearchResult>& hits, bool count_all) {
    if (!util::valid_utf8(text)) return;
    search_body(text, filesystem::paths::norm(path), file_scanner::file_name_or_unknown(path),
                finder, limit, hits, count_all);
}

// Reads and searches one file, links followed; a file that is not a readable regular UTF-8
// file within the size limit is passed over without a word.
void search_file(const fs::path& path, const FoldFinder& finder, std::size_t limit,
                 std::vector<FileSearchResult>& hits,
                 const filesystem::private_files::PrivateFiles& judge, bool count_all = false) {
    auto opened = filesystem::private_files::open_for_reading(path, judge);
    if (!opened) return;
    const auto text = util::read_regular_fd(opened->get(), kMaxSearchFileBytes);
    if (text) search_text(*text, path, finder, limit, hits, count_all);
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

// A folder whose documents wait to be searched. While its descriptor is held, they are
// opened beside it: no walk of the whole path per file, and a folder swapped for another
// since its listing is not followed.
struct Folder {
    fs::path path;
    util::UniqueFd fd;  // none when too many are held; the path is opened then
    std::atomic<int>* held = nullptr;

    Folder(fs::path p, util::UniqueFd d, std::atomic<int>* count)
        : path(std::move(p)), fd(std::move(d)), held(fd ? count : nullptr) {}
    ~Folder() {
        if (held) held->fetch_sub(1, std::memory_order_relaxed);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// The documents of one root in walk order, searched by several threads while the walk goes
// on. Files are claimed strictly in walk order, one index at a time, and every file claimed
// that the walk hands over is searched; so the files searched always form a prefix of the
// walk. Once the hits of finished files reach the limit nothing more is claimed, and the
// first `limit` hits of that prefix are the ones a search file by file would answer.
// Grouped, the limit counts files with hits, and each file gives at most its share of hits.
//
// The hand-off takes no lock: the walk writes paths into blocks that never move and then
// raises the count handed over; a worker claims the next index with one atomic step and
// sleeps on that count only when the walk is behind.
class Feed {
  public:
    Feed(const FoldFinder& finder, std::size_t limit,
         const filesystem::private_files::PrivateFiles& judge, std::size_t per_file = 0)
        : finder_(finder),
          limit_(limit),
          per_file_(per_file),
          judge_(judge),
          head_(std::make_unique<Block>()),
          tail_(head_.get()) {}

    bool enough() const { return enough_.load(std::memory_order_relaxed); }

    // Folders held open at most; past it their files are opened by path.
    static constexpr int kMaxHeldFolders = 64;
    std::atomic<int>& held() { return held_; }

    // Hands what the walk added over to the workers.
    void publish() {
        if (added_ == handed_) return;
        handed_ = added_;
        state_.store(added_, std::memory_order_release);
        state_.notify_all();
    }

    void add(const std::shared_ptr<const Folder>& folder, std::string name, bool listed) {
        if (added_ - tail_base_ == kBlock) {
            tail_->next = std::make_unique<Block>();
            tail_ = tail_->next.get();
            tail_base_ = added_;
        }
        tail_->items[added_ - tail_base_] = {folder, std::move(name), listed};
        ++added_;
        if (added_ - handed_ >= kBatch) publish();
    }

    // The walk ends (done or failed); the workers search what was handed over, all of it
    // unless enough hits are in.
    void close() {
        if (!enough()) handed_ = added_;
        state_.store(handed_ | kClosed, std::memory_order_release);
        state_.notify_all();
    }

    // One worker: claims the next files in walk order until the walk is over and drained, or
    // enough hits are in.
    void work() {
        Worker self{head_.get(), 0, {}, {}};
        while (!enough()) {
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            // The walk always ends and closes the feed, so this wait is bounded by it.
            uint64_t state = state_.load(std::memory_order_acquire);
            while (index >= (state & ~kClosed) && !(state & kClosed)) {
                state_.wait(state, std::memory_order_acquire);
                state = state_.load(std::memory_order_acquire);
            }
            if (index >= (state & ~kClosed)) break;
            search_item(self, index);
        }
        if (self.results.empty()) return;
        util::MutexLock lock(mutex_);
        for (auto& r : self.results) results_.push_back(std::move(r));
    }

    // After every worker returned: the hits in walk order, at most `limit` (of files when
    // grouped).
    std::vector<FileSearchResult> take() {
        util::MutexLock lock(mutex_);
        std::sort(results_.begin(), results_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<FileSearchResult> out;
        std::size_t files = 0;
        for (auto& [index, hits] : results_) {
            if (per_file_ > 0 && files++ >= limit_) break;
            for (auto& hit : hits) {
                if (per_file_ > 0) {
                    out.push_back(std::move(hit));
                    continue;
                }
                if (out.size() >= limit_) return out;
                out.push_back(std::move(hit));
            }
        }
        return out;
    }

  private:
    static constexpr std::size_t kBlock = 1024;
    // Handed over this many at a time: waking a worker costs more than searching a file.
    static constexpr std::size_t kBatch = 32;
    static constexpr uint64_t kClosed = uint64_t{1} << 63;

    struct Item {
        std::shared_ptr<const Folder> folder;
        std::string name;
        bool listed = false;  // named a regular file by the listing, not reached through a link
    };
    struct Block {
        std::array<Item, kBlock> items;
        std::unique_ptr<Block> next;
    };
    using Hits = std::pair<std::size_t, std::vector<FileSearchResult>>;
    struct Worker {
        Block* block;
        std::size_t base;
        std::string text;  // the read buffer, reused from file to file
        std::vector<Hits> results;
    };

    void search_item(Worker& self, std::size_t index) {
        while (index - self.base >= kBlock) {
            self.block = self.block->next.get();
            self.base += kBlock;
        }
        // Each index has one worker, so the item is its own: taking the folder out lets the
        // folder's descriptor close once its last file is searched.
        Item& item = self.block->items[index - self.base];
        const std::shared_ptr<const Folder> folder = std::move(item.folder);
        std::vector<FileSearchResult> hits;
        if (item.listed) {
            const int dir = folder->fd ? folder->fd.get() : AT_FDCWD;
            const std::string by_path =
                dir == AT_FDCWD ? (folder->path / item.name).native() : std::string();
            struct stat st {};
            auto opened = filesystem::private_files::open_listed_file_at(
                dir, dir == AT_FDCWD ? by_path.c_str() : item.name.c_str(), judge_, st);
            if (!opened ||
                !util::read_regular_fd_into(opened->get(), st, kMaxSearchFileBytes, self.text)) {
                return;
            }
            opened->reset();
            // Only a document that may hold the query pays for its path.
            if (!finder_.may_occur(self.text)) return;
            search_text(self.text, folder->path / item.name, finder_, item_limit(), hits,
                        per_file_ > 0);
        } else {
            search_file(folder->path / item.name, finder_, item_limit(), hits, judge_,
                        per_file_ > 0);
        }
        if (hits.empty()) return;
        const std::size_t counted = per_file_ > 0 ? 1 : hits.size();
        const std::size_t found = found_.fetch_add(counted, std::memory_order_relaxed);
        if (found + counted >= limit_) enough_.store(true, std::memory_order_relaxed);
        self.results.emplace_back(index, std::move(hits));
    }

    std::size_t item_limit() const { return per_file_ > 0 ? per_file_ : limit_; }

    const FoldFinder& finder_;
    const std::size_t limit_;
    const std::size_t per_file_;  // zero: not grouped
    const filesystem::private_files::PrivateFiles& judge_;
    std::atomic<int> held_{0};
    // The walk's own.
    std::unique_ptr<Block> head_;
    Block* tail_;
    std::size_t tail_base_ = 0;
    std::size_t added_ = 0;
    std::size_t handed_ = 0;
    // Shared: the count handed over, with kClosed once the walk is done; the next index.
    std::atomic<uint64_t> state_{0};
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> found_{0};
    std::atomic<bool> enough_{false};
    util::Mutex mutex_;
    std::vector<Hits> results_ GUARDED_BY(mutex_);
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
Kind kind_of(const RootWalk& walk, const fs::path& folder, const Entry& e) {
    unsigned char type = e.type;
    if (type == DT_REG) return is_document_file(fs::path(e.name)) ? Kind::Document : Kind::Other;
    if (type == DT_DIR) return Kind::Folder;
    const fs::path path = folder / e.name;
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

// The entries of a folder not walked before, read in full; its descriptor is kept for its
// files while few folders are held, else closed again, so a deep walk holds few folders open.
// Nothing when it cannot be opened or was seen; an error when an entry cannot be read.
struct Listing {
    std::vector<Entry> entries;
    util::UniqueFd fd;
};

Result<std::optional<Listing>> list_new_folder(RootWalk& walk, const fs::path& folder) {
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::optional<Listing>{};
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0 || !walk.visited.insert({self.st_dev, self.st_ino}).second) {
        return std::optional<Listing>{};
    }
    Listing out;
    if (walk.feed.held().fetch_add(1, std::memory_order_relaxed) < Feed::kMaxHeldFolders) {
        out.fd.reset(::dup(fd.get()));
    }
    if (!out.fd) walk.feed.held().fetch_sub(1, std::memory_order_relaxed);
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) {
        if (out.fd) walk.feed.held().fetch_sub(1, std::memory_order_relaxed);
        return std::optional<Listing>{};
    }
    fd.release();
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) {
                if (out.fd) walk.feed.held().fetch_sub(1, std::memory_order_relaxed);
                return fail("An entry of the folder " + filesystem::quote_path(folder) +
                            " could not be read: " + filesystem::system_error_text(errno));
            }
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        out.entries.push_back({std::string(name), d->d_type});
    }
    return std::optional<Listing>{std::move(out)};
}

Status search_dir(RootWalk& walk, const fs::path& folder, int depth) {
    if (depth > kMaxSearchDepth) return ok();
    auto listing = TRY(list_new_folder(walk, folder));
    if (!listing) return ok();
    const auto here =
        std::make_shared<const Folder>(folder, std::move(listing->fd), &walk.feed.held());
    for (Entry& e : listing->entries) {
        if (walk.feed.enough()) return ok();
        if (starts_with_dot(e.name)) continue;
        // Its path would be answered with replaced bytes, naming no file at all.
        if (!util::valid_utf8(e.name)) {
            log::warn("Not searching {}: its name is not valid UTF-8.",
                      filesystem::quote_path(folder / e.name));
            continue;
        }
        switch (kind_of(walk, folder, e)) {
            case Kind::Folder:
                // The files before it are searched while it is listed.
                walk.feed.publish();
                TRY(search_dir(walk, folder / e.name, depth + 1));
                break;
            case Kind::Document:
                walk.feed.add(here, std::move(e.name), e.type == DT_REG);
                break;
            case Kind::Other:
                break;
        }
    }
    walk.feed.publish();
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
    const filesystem::private_files::PrivateFiles& judge, std::size_t per_file = 0) {
    Feed feed(finder, limit, judge, per_file);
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

// Shares `limit` between the roots one unit per root at a time, roots whose units are used
// up passed over; answers how many units each root gives.
std::vector<std::size_t> share_between(const std::vector<std::size_t>& available,
                                       std::size_t limit) {
    std::vector<std::size_t> share(available.size(), 0);
    std::size_t left = limit;
    for (bool added = true; added && left > 0;) {
        added = false;
        for (std::size_t i = 0; i < available.size() && left > 0; ++i) {
            if (share[i] >= available[i]) continue;
            ++share[i];
            --left;
            added = true;
        }
    }
    return share;
}

// Where each file's hits begin in one root's answer, and its end: a file's hits stand together.
std::vector<std::size_t> file_starts(const std::vector<FileSearchResult>& hits) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i == 0 || hits[i].file_path != hits[i - 1].file_path) starts.push_back(i);
    }
    starts.push_back(hits.size());
    return starts;
}

}  // namespace

void to_json(Json& j, const FileSearchResult& r) {
    j = Json{{"filePath", r.file_path},           {"fileName", r.file_name},
             {"lineNumber", r.line_number},       {"lineContent", r.line_content},
             {"contextBefore", r.context_before}, {"contextAfter", r.context_after},
             {"score", util::json::f32(r.score)}};
    if (r.file_hits > 0) j["fileHits"] = r.file_hits;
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

    std::vector<std::size_t> available;
    for (const auto& hits : per_root) available.push_back(hits.size());
    const auto share = share_between(available, limit);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        for (std::size_t k = 0; k < share[i]; ++k) out.push_back(std::move(per_root[i][k]));
    }
    return out;
}

Result<std::vector<FileSearchResult>> search_workspace_grouped(
    const std::vector<fs::path>& roots, std::string_view query, Grouping grouping,
    const filesystem::private_files::PrivateFiles& judge) {
    std::vector<FileSearchResult> out;
    if (roots.empty() || grouping.per_file == 0 || grouping.files == 0) return out;
    const FoldFinder finder(lower_query(query));
    std::vector<std::vector<FileSearchResult>> per_root(roots.size());
    std::vector<std::vector<std::size_t>> starts(roots.size());
    std::vector<std::size_t> available;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        per_root[i] = TRY(search_root(canonical_or_same(roots[i]), roots[i], finder, grouping.files,
                                      judge, grouping.per_file));
        starts[i] = file_starts(per_root[i]);
        available.push_back(starts[i].size() - 1);
    }
    const auto share = share_between(available, grouping.files);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::size_t end = starts[i][share[i]];
        for (std::size_t k = 0; k < end; ++k) out.push_back(std::move(per_root[i][k]));
    }
    return out;
}

Result<std::vector<FileSearchResult>> search_file_in_roots(
    const std::vector<fs::path>& roots, const fs::path& path, std::string_view query,
    std::size_t limit, const filesystem::private_files::PrivateFiles& judge) {
    const std::string shown = filesystem::quote_path(path);
    if (!is_document_file(path)) return fail("The file " + shown + " is not a document file.");
    // Named under a root, and where it leads, links resolved, inside that same root.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    const fs::path named = path.lexically_normal();
    bool inside = false;
    for (const auto& root : roots) {
        const fs::path canonical = canonical_or_same(root);
        const bool under = filesystem::paths::path_contains(root.lexically_normal(), named) ||
                           filesystem::paths::path_contains(canonical, named);
        if (!ec && path.is_absolute() && under &&
            filesystem::paths::path_contains(canonical, real)) {
            inside = true;
        }
    }
    if (!inside) return fail("The file " + shown + " is not in a workspace folder.");
    std::vector<FileSearchResult> hits;
    if (limit == 0) return hits;
    search_file(path, FoldFinder(lower_query(query)), limit, hits, judge, true);
    return hits;
}

std::vector<FileSearchResult> search_single_file(const fs::path& path, std::string_view query,
                                                 std::size_t limit) {
    std::vector<FileSearchResult> hits;
    if (limit == 0 || !is_document_file(path)) return hits;
    search_file(path, FoldFinder(lower_query(query)), limit, hits, {});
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
