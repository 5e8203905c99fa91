/*
 * Installs one hub file into the models folder and deletes it again. An install claims its key,
 * looks for a matching file already on disk, takes the checksum from the hub's tree listing, then
 * streams the body into a partial file while hashing it. The partial file gets its final name only
 * after the digest matches, and the JSON record is written after that. A cancel is one flag shared
 * through the claim: the long loops and the HTTP sink poll it, and whoever sees it first clears
 * it. Deletion takes the same claim, so it never works on a key while an install in this
 * application holds it.
 */
#include "engine/downloader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/gguf_meta.hpp"
#include "engine/hub_repo.hpp"
#include "net/redirects.hpp"
#include "shell/app.hpp"
#include "util/fd_io.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tavvel_lib::engine::downloader {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxChainUrls = 5;  // the first request and four redirects
// Bounds the tree listing, which is gathered in memory as a whole before it is parsed.
constexpr std::size_t kMaxTreeBytes = 32 * 1024 * 1024;
constexpr std::size_t kSeedPiece = 1024 * 1024;
// Without a known total there is no percentage to report, so progress is sent when the count
// enters a new step of this size.
constexpr uint64_t kUnsizedStep = 32ull * 1024 * 1024;
// A key longer than this is never a download's.
constexpr std::size_t kMaxKeyPart = 256;

std::string os_error(int err) { return std::strerror(err); }

// Owns one descriptor. A negative value is a failed open: it can be stored, tested through get()
// and is never closed. A move leaves -1 behind, so the descriptor is closed once; lock_part needs
// this to hand its lock to the caller.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The size of a regular file, 0 for anything else or nothing.
uint64_t regular_size(const fs::path& path) {
    // lstat does not follow a link, so a link counts as nothing. An empty regular file gives 0 as
    // well, so a caller that must tell the two apart has to test the file type itself.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Hex digits may be written in either case, so both sides are lowered before they are compared.
bool same_hex(std::string_view a, std::string_view b) {
    return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

// The whole value must be one number: "12abc", an empty text or a number too large for 64 bits
// gives none instead of a partial value. on_head then takes the length as unknown.
std::optional<uint64_t> content_length(const net::Response& head) {
    const auto text = head.header("Content-Length");
    if (!text) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Taking the cancel also clears it, so one request is reported once and the caller has to pass the
// failure on. Without a canceller nothing is ever cancelled.
Status cancel_poll(const std::shared_ptr<Canceller>& cancel) {
    if (cancel && cancel->requested.exchange(false)) return fail(ErrorKind::Cancelled, kCancelled);
    return ok();
}

// install_gguf puts a client built from these options in place of the one hf_client made, so the
// tree request and the file transfer run under the same limits.
net::ClientOptions client_options(const hf_search::HubSettings& hub) {
    net::ClientOptions options;
    options.timeouts.connect = std::chrono::seconds(15);
    options.timeouts.read = std::chrono::seconds(60);
    // The read time-out bounds a stalled transfer; a whole model may take hours.
    options.timeouts.total = std::chrono::hours(48);
    options.max_body_bytes = kMaxTreeBytes;
    options.ca_file = hub.ca_file;
    return options;
}

constexpr const char* kNonHttpsRedirect =
    "The hub redirected the download to a non-HTTPS address, which was refused.";

std::string too_many_redirects() {
    // The chain limit counts the first request too, so five URLs are reported as four redirects.
    return fmt::format("The hub redirected the download more than {} times, which was refused.",
                       kMaxChainUrls - 1);
}

// "80 GB", or the bytes of a limit under a gigabyte.
std::string limit_text(uint64_t bytes) {
    constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
    // The division rounds down: a limit of one and a half GiB reads "1 GB", and one of 1000 bytes
    // reads "1000 bytes".
    return bytes >= kGiB ? fmt::format("{} GB", bytes / kGiB) : fmt::format("{} bytes", bytes);
}

std::string unsized_limit_message(uint64_t limit) {
    return fmt::format(
        "The hub publishes no size for this file and the download grew past {}, so it was "
        "stopped and the partial file removed.",
        limit_text(limit));
}

// Redirects of a file request go to the hub's storage hosts: https only, a bounded chain.
// The token stays behind once the chain leaves the hub (net drops sensitive headers). What
// was refused is kept in `refused`, for the download's message.
net::RedirectRule https_redirect(std::optional<std::string>& refused) {
    // The rule keeps a reference to `refused`, so the caller's variable must outlive the request.
    return [&refused](const net::UrlParts& next,
                      const std::vector<std::string>& visited) -> Result<bool> {
        if (visited.size() >= kMaxChainUrls) {
            refused = too_many_redirects();
            return fail(*refused);
        }
        if (next.scheme != "https") {
            refused = kNonHttpsRedirect;
            // This declines the hop without an error of its own; the text left in `refused` is
            // what makes stream_once fail.
            return false;
        }
        return true;
    };
}

// The files of a key share one folder. The renames between them stay inside it, and delete_files
// can remove each by its bare name relative to that folder.
struct Paths {
    fs::path folder, gguf, part, json, quarantine;
};

// Nothing is checked here: id and quant must have passed is_safe_component, as DownloadClaim::take
// and delete_files see to. The endings are appended because replacing an extension would cut a
// quant that contains a dot.
Paths paths_of(const fs::path& models, std::string_view id, std::string_view quant) {
    Paths p;
    p.folder = models / std::string(id);
    const std::string q(quant);
    p.gguf = p.folder / (q + ".gguf");
    p.part = p.folder / (q + ".gguf.part");
    p.json = p.folder / (q + ".json");
    p.quarantine = p.folder / (q + ".gguf.quarantine");
    return p;
}

// Borrows nearly everything from the running install_gguf call and must not outlive it; only the
// canceller is shared.
struct Transfer {
    const shell::App& app;
    const hf_search::HubClient& client;
    const DownloadRequest& request;
    const Paths& paths;
    const LfsEntry& lfs;
    const std::string& url;
    std::shared_ptr<Canceller> cancel;

    void send(uint64_t downloaded, uint64_t total, const char* status) const {
        emit(app, progress(request.model_id, request.quant, downloaded, total, status));
    }
};

// Verified means the partial file holds the whole file with the right digest and can be renamed.
// Restart means a wrong partial file was removed and the file has to be asked for again from its
// first byte.
enum class Outcome { Verified, Restart };

// Returns a failure in every case. Once the move has worked, no partial file is left under its
// name, so the next attempt starts from nothing instead of resuming wrong bytes. An earlier
// quarantined file of the key is replaced.
Status quarantine(const Transfer& t, const std::string& actual) {
    std::error_code ec;
    fs::rename(t.paths.part, t.paths.quarantine, ec);  // a failed move is not the news here
    return fail(fmt::format("SHA256 mismatch: expected {}, got {} (file quarantined)", t.lfs.sha256,
                            actual));
}

// One request of the file, resuming the partial file when it has bytes.
std::string busy_message(std::string_view id, std::string_view quant) {
    // Used for the claim inside the application and for the file lock between processes, so both
    // refusals read the same.
    return fmt::format("{} ({}) is already downloading; wait for it to finish or cancel it.", id,
                       quant);
}

// Holds the partial file against a download of the same key in another process: two writers
// never share it. The lock goes with the descriptor, also when the process is killed.
Result<Fd> lock_part(const Transfer& t) {
    // Creates the file when there is none, so that a first download has something to lock, but
    // does not truncate it: bytes already there are needed for the resume. A link is refused here,
    // other special files by the type check below.
    Fd fd(
        ::open(t.paths.part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (fd.get() < 0) return fail(Error::from_errno(errno, os_error(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, os_error(errno)));
    if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL, os_error(EINVAL)));
    // Fails at once instead of waiting for the other holder. The lock is advisory and belongs to
    // this open descriptor, so the further opens of the partial file for seeding and writing are
    // not held up by it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(busy_message(t.request.model_id, t.request.quant));
        return fail(Error::from_errno(errno, os_error(errno)));
    }
    return fd;
}

// The lock taken first lasts until this function returns, which covers seeding, transfer and
// verification, and lets the second attempt of stream_to_part take it again. The result rests on
// the digest alone: Verified is returned only where it equals the published one.
Result<Outcome> stream_once(const Transfer& t) {
    const Fd held = TRY(lock_part(t));
    // Measured under the lock, so a download of the key in another process cannot still be adding
    // to the file.
    uint64_t have = regular_size(t.paths.part);
    if (t.lfs.size > 0 && have > t.lfs.size) {
        // Longer than the file can be: nothing in it is worth keeping.
        std::error_code ec;
        fs::remove(t.paths.part, ec);
        have = 0;
    }
    std::unique_ptr<util::Sha256> hasher;
    // The checksum covers the whole file, but a resumed answer carries only its tail, so the bytes
    // on disk are hashed first.
    if (have > 0) {
        t.send(have, have, "resuming");
        auto seeded = seed_hasher(t.paths.part, have, t.cancel);
        if (!seeded) return fail(seeded.error());
        hasher = std::move(*seeded);
        // seed_hasher polls before each read; this also catches a cancel that came during the last
        // one, before a request is sent.
        TRY(cancel_poll(t.cancel));
    }

    net::Request get = net::Request::get(t.url);
    // Offsets count from zero, so with 1000 bytes on disk "bytes=1000-" starts at the first
    // missing one.
    if (have > 0) get.header("Range", fmt::format("bytes={}-", have));
    TRY(hf_search::add_bearer(get, t.request.token));

    uint64_t downloaded = 0, total = 0;
    int last_percent = -1;
    uint64_t last_step = 0;
    long status = 0;
    // Stays empty until on_head has accepted an answer, which later tells a failure before the
    // body from one within it.
    std::optional<Fd> out;
    // A head the sink refused for its status; the transfer's own errors are texts already.
    bool bad_status = false;
    bool sink_failed = false;
    // Marks failures raised by the callbacks here, so that their own text and kind are passed on
    // unchanged while transport errors get a prefix.
    auto mine = [&sink_failed](Status st) {
        if (!st) sink_failed = true;
        return st;
    };

    // A failing status returns before the file is opened for writing, so an error answer neither
    // truncates the partial file nor resets the seeded hash.
    const auto on_head = [&](const net::Response& head) -> Status {
        status = head.status;
        if (!head.success()) {
            bad_status = true;
            return fail(fmt::format("download failed: HTTP {}", net::status_text(status)));
        }
        const uint64_t length = content_length(head).value_or(0);
        // Only a 206 to a ranged request continues the file. With 400 bytes on disk, a 206 of
        // length 600 gives a total of 1000 starting at 400; a 200 of length 1000 means the server
        // sends everything, so counting starts at 0.
        const bool resumed = status == 206 && have > 0;
        // A resumed body of unknown length leaves the whole size unknown too, not `have`.
        total = resumed && length > 0 ? length + have : length;
        downloaded = resumed ? have : 0;
        // The hash has to start empty together with the truncated file, or the old bytes would be
        // counted a second time.
        if (!resumed) hasher = std::make_unique<util::Sha256>();
        const int flags =
            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC);
        // Non-blocking: a FIFO put in its place fails here instead of waiting for a reader.
        out.emplace(::open(t.paths.part.c_str(), flags | O_NONBLOCK, 0644));
        if (out->get() < 0) return fail(Error::from_errno(errno, os_error(errno)));
        struct stat st {};
        if (::fstat(out->get(), &st) != 0) return fail(Error::from_errno(errno, os_error(errno)));
        if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL, os_error(EINVAL)));
        t.send(downloaded, total, "downloading");
        return ok();
    };
    // Unsized, the download is held to the request's limit; its bytes are not worth keeping.
    bool over_limit = false;
    // The limits are tested before the write, so an oversized chunk never reaches the disk. Hash
    // and count move on only after the write has succeeded, which keeps both in step with the
    // file.
    const auto on_chunk = [&](std::string_view chunk) -> Status {
        TRY(cancel_poll(t.cancel));
        if (t.lfs.size > 0 && downloaded + chunk.size() > t.lfs.size) {
            return fail(
                fmt::format("the download is longer than its published {} bytes", t.lfs.size));
        }
        // A size of 0 means the hub published none. Resumed bytes count towards the limit, and a
        // file of exactly the limit still passes.
        if (t.lfs.size == 0 && downloaded + chunk.size() > t.request.unsized_limit) {
            over_limit = true;
            return fail(unsized_limit_message(t.request.unsized_limit));
        }
        if (util::write_all(out->get(), chunk) != 0) return fail("writing download chunk");
        hasher->update(chunk);
        downloaded += chunk.size();
        if (total > 0) {
            // 250 of 1000 bytes give 25. The minimum keeps the value at 100 when more arrives than
            // was announced. An event goes out only when the percentage changes, and the starting
            // value of -1 lets 0 through.
            const int percent = static_cast<int>(std::min(downloaded, total) * 100 / total);
            if (percent != last_percent) {
                last_percent = percent;
                t.send(downloaded, total, "downloading");
            }
        } else if (const uint64_t step = downloaded / kUnsizedStep; step != last_step) {
            // At 31 MiB the step is still 0; at 70 MiB it is 2. A chunk that crosses several steps
            // sends one event, with 0 standing for the unknown total.
            last_step = step;
            t.send(downloaded, 0, "downloading");
        }
        return ok();
    };

    net::BodySink sink;
    // on_chunk notices a cancel only when bytes arrive; the poll covers a transfer that is waiting
    // for them.
    sink.poll = [&] { return mine(cancel_poll(t.cancel)); };
    sink.on_head = [&](const net::Response& head) { return mine(on_head(head)); };
    sink.on_chunk = [&](std::string_view chunk) { return mine(on_chunk(chunk)); };
    std::optional<std::string> refused;
    auto answer = net::stream_following(t.client.http, get, https_redirect(refused), sink);
    // The removal waits until the stream has ended, so that the descriptor can be closed first.
    if (over_limit) {
        out.reset();
        std::error_code ec;
        fs::remove(t.paths.part, ec);
    }
    // Looked at before the answer, so a refused redirect is reported with its own message whether
    // the call came back as an error or not.
    if (refused) return fail(*refused);
    if (!answer) {
        // A Location that is no http(s) URL at all (file:, data:, …) is a refused address too.
        if (net::is_unreadable_redirect(answer.error())) return fail(kNonHttpsRedirect);
        // A 416 says that the range starts at or past the end. With 1000 bytes on disk of a file
        // of 1000, nothing is left to send, as after a run that stopped between the last byte and
        // the rename. on_head returned early, so the hasher still holds the digest state of
        // exactly the bytes on disk.
        if (bad_status && status == 416 && have > 0) {
            // The partial file is as long as the remote one: its bytes decide.
            t.send(have, have, "verifying");
            const std::string actual = hasher->finish_hex();
            if (same_hex(actual, t.lfs.sha256)) return Outcome::Verified;
            std::error_code ec;
            // Without this the next attempt would send the same range and get the same answer.
            fs::remove(t.paths.part, ec);
            return Outcome::Restart;
        }
        // The kind has to survive: install_gguf tells a cancelled download from a failed one by
        // it.
        if (sink_failed) return fail(answer.error());
        return fail(out ? "reading download body" : "starting download", answer.error());
    }
    if (!answer->success()) {
        return fail(fmt::format("download failed: HTTP {}", net::status_text(answer->status)));
    }
    // Without an accepted head there is no open file to verify or sync.
    if (!out) return fail("starting download");
    t.send(downloaded, total, "verifying");
    const std::string actual = hasher->finish_hex();
    // A body that ended too early shows up here as well, since the digest of fewer bytes does not
    // match.
    if (!same_hex(actual, t.lfs.sha256)) {
        out.reset();
        return fail(quarantine(t, actual).error());
    }
    // The bytes are forced to disk before the caller renames the file, so the final name is not
    // given to data a power loss could still drop.
    if (::fsync(out->get()) != 0) return fail("writing download chunk");
    return Outcome::Verified;
}

Status stream_to_part(const Transfer& t) {
    // A complete partial file with the wrong bytes is dropped and fetched once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // An error leaves at once through TRY; only Restart leads to the second round. The wrong
        // partial file is gone by then, so that round normally sends no range and ends in success
        // or an error.
        if (TRY(stream_once(t)) == Outcome::Verified) return ok();
    }
    return fail("the server would not send the file again after a wrong partial file");
}

}  // namespace

Json to_json(const DownloadProgress& p) {
    Json out = Json::object();
    out["model_id"] = p.model_id;
    out["quant"] = p.quant;
    out["downloaded"] = p.downloaded;
    out["total"] = p.total;
    out["status"] = p.status;
    // The key is left out when there is no error; the other fields are always present.
    if (p.error) out["error"] = *p.error;
    return out;
}

DownloadProgress progress(std::string model_id, std::string quant, uint64_t downloaded,
                          uint64_t total, std::string status, std::optional<std::string> error) {
    return {std::move(model_id), std::move(quant), downloaded, total,
            std::move(status),   std::move(error)};
}

void emit(const shell::App& app, const DownloadProgress& p) {
    app.emit(kProgressEvent, to_json(p));
}

std::shared_ptr<Canceller> register_canceller(const shell::App& app, std::string_view model_id,
                                              std::string_view quant) {
    // Nothing gives this claim back by itself: each one obtained here needs its
    // deregister_canceller. DownloadClaim does that pairing in its destructor.
    return download_claims(app)->claim(model_id, quant);
}

void deregister_canceller(const shell::App& app, std::string_view model_id,
                          std::string_view quant) {
    download_claims(app)->release(model_id, quant);
}

void request_cancel(const shell::App& app, std::string_view model_id, std::string_view quant) {
    // DownloadClaim::take refuses keys of this length, so no install can be holding one.
    if (model_id.size() > kMaxKeyPart || quant.size() > kMaxKeyPart) return;
    // Only raises the flag and returns; the download stops at its next poll.
    if (auto c = download_claims(app)->find(model_id, quant)) c->requested = true;
}

bool take_cancel(const shell::App& app, std::string_view model_id, std::string_view quant) {
    auto c = download_claims(app)->find(model_id, quant);
    // The flag is shared with the download, so a cancel taken here is no longer seen by it.
    return c && c->requested.exchange(false);
}

std::string now_rfc3339() {
    std::string text = util::now_rfc3339();
    // The instant stays the same and only its spelling changes: "10:00:00Z" becomes
    // "10:00:00+00:00". A text without the final Z is returned as it is.
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// There are three outcomes: an error when the listing cannot be had or does not name the file,
// none when the file is listed without LFS data, and the entry otherwise. install_gguf refuses the
// second, as it would have nothing to check the bytes against.
Result<std::optional<LfsEntry>> fetch_lfs_sha256(const hf_search::HubClient& client,
                                                 const DownloadRequest& request,
                                                 const std::shared_ptr<Canceller>& cancel) {
    const std::string url = fmt::format("{}/api/models/{}/tree/{}?recursive=true", client.base_url,
                                        request.repo, request.revision);
    net::Request get = net::Request::get(url);
    TRY(hf_search::add_bearer(get, request.token));
    std::string body;
    net::BodySink sink;
    sink.poll = [&] { return cancel_poll(cancel); };
    bool too_large = false;
    sink.on_chunk = [&](std::string_view chunk) -> Status {
        if (body.size() + chunk.size() > kMaxTreeBytes) {
            too_large = true;
            return fail("parsing HF tree");
        }
        body.append(chunk);
        return ok();
    };
    const net::UrlParts hub = client.hub;
    auto answer = net::stream_following(
        client.http, get,
        [&hub](const net::UrlParts& next, const std::vector<std::string>& visited) -> Result<bool> {
            if (visited.size() >= kMaxChainUrls) return fail("too many redirects");
            // This listing supplies the checksum that the file is judged by, so its redirects must
            // stay on the hub's own origin. The file itself may come from another https host
            // because it is checked against that checksum.
            return net::same_origin(hub, next);
        },
        sink);
    if (!answer) {
        // A cancel keeps its kind and an oversized listing its own text; other failures are
        // replaced by a message that names the repository.
        if (answer.error().is(ErrorKind::Cancelled) || too_large) return fail(answer.error());
        return fail("fetching tree for " + request.repo);
    }
    if (!answer->success()) {
        return fail(fmt::format("HF tree API returned {} for {}", net::status_text(answer->status),
                                request.repo));
    }
    auto tree = hf_search::parse_tree(body);
    if (!tree) return fail("parsing HF tree");
    // The entry of the very path requested decides; only without one does a file of that name
    // in a subfolder stand for it. A same-named file elsewhere never lends its checksum.
    const auto exact = std::find_if(tree->begin(), tree->end(),
                                    [&](const auto& entry) { return entry.path == request.file; });
    const auto nested = std::find_if(tree->begin(), tree->end(), [&](const auto& entry) {
        // The slash makes the match a whole file name: "a.gguf" fits "sub/a.gguf" but not
        // "sub/ba.gguf". Of several matches the first one listed is taken.
        return entry.path.ends_with("/" + request.file);
    });
    const auto found = exact != tree->end() ? exact : nested;
    if (found == tree->end()) {
        return fail(fmt::format("file '{}' not found in repo '{}' — check the catalogue",
                                request.file, request.repo));
    }
    if (!found->lfs) return std::optional<LfsEntry>{};
    // When the LFS data gives no size, the entry's own size is used. If that is 0 too, the size
    // counts as unpublished and stream_once applies the request's limit instead.
    return std::optional<LfsEntry>{
        LfsEntry{found->lfs->oid, found->lfs->size != 0 ? found->lfs->size : found->size}};
}

Result<std::unique_ptr<util::Sha256>> seed_hasher(const fs::path& part, uint64_t bytes,
                                                  const std::shared_ptr<Canceller>& cancel) {
    Fd in(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(Error::from_errno(errno, os_error(errno)));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(Error::from_errno(errno, os_error(errno)));
    if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL, os_error(EINVAL)));
    auto hasher = std::make_unique<util::Sha256>();
    std::vector<char> buffer(kSeedPiece);
    uint64_t left = bytes;
    while (left > 0) {
        TRY(cancel_poll(cancel));  // a long partial file still cancels promptly
        // Never asks for more than is left, so bytes past `bytes` stay out of the hash: two and a
        // half MiB are read in pieces of at most 1, 1 and a half MiB.
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kSeedPiece));
        const ssize_t n = ::read(in.get(), buffer.data(), want);
        // A signal interrupted the read before it delivered anything; the loop tries again and
        // polls the cancel on the way.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno, os_error(errno)));
        if (n == 0) break;
        hasher->update(buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<uint64_t>(n);
    }
    return hasher;
}

Result<DownloadClaim> DownloadClaim::take(const shell::App& app, std::string_view model_id,
                                          std::string_view quant) {
    // Checked before the claim, because paths_of later builds paths from these two texts as they
    // stand.
    if (!is_safe_component(model_id) || !is_safe_component(quant) ||
        model_id.size() > kMaxKeyPart || quant.size() > kMaxKeyPart) {
        return fail(fmt::format("invalid model id or quant: {} / {}", model_id, quant));
    }
    auto claims = download_claims(app);
    auto cancel = claims->claim(model_id, quant);
    if (!cancel) return fail(busy_message(model_id, quant));
    return DownloadClaim(std::move(claims), std::string(model_id), std::string(quant),
                         std::move(cancel));
}

DownloadClaim::DownloadClaim(std::shared_ptr<DownloadClaims> claims, std::string model_id,
                             std::string quant, std::shared_ptr<Canceller> cancel)
    : claims_(std::move(claims)),
      model_id_(std::move(model_id)),
      quant_(std::move(quant)),
      cancel_(std::move(cancel)) {}

// Moving empties the other claim's canceller, and an empty one makes the destructor do nothing.
// Otherwise the key would be released twice, and the second release could free a claim someone
// else has taken meanwhile.
DownloadClaim::DownloadClaim(DownloadClaim&& other) noexcept
    : claims_(std::move(other.claims_)),
      model_id_(std::move(other.model_id_)),
      quant_(std::move(other.quant_)),
      cancel_(std::move(other.cancel_)) {}

DownloadClaim::~DownloadClaim() {
    if (cancel_) claims_->release(model_id_, quant_);
}

Result<installed::InstalledModel> install_gguf(const shell::App& app, const fs::path& models,
                                               const DownloadRequest& request,
                                               const RecordBuilder& source,
                                               const hf_search::HubSettings& hub) {
    // Two writers never share a partial file: the key is claimed before anything is touched.
    const DownloadClaim claim = TRY(DownloadClaim::take(app, request.model_id, request.quant));
    // The claim is a local of this function, so the key stays held until the record is written and
    // is released on every way out.
    return install_gguf(claim, app, models, request, source, hub);
}

Result<installed::InstalledModel> install_gguf(const DownloadClaim& claim, const shell::App& app,
                                               const fs::path& models,
                                               const DownloadRequest& request,
                                               const RecordBuilder& source,
                                               const hf_search::HubSettings& hub) {
    const std::string& id = request.model_id;
    const std::string& quant = request.quant;
    // A claim of another key would let two writers reach the same files. The last test refuses a
    // claim that has been moved from.
    if (claim.model_id() != id || claim.quant() != quant || !claim.canceller()) {
        return fail(fmt::format("{} ({}) is not the download this claim holds.", id, quant));
    }
    const std::shared_ptr<Canceller>& cancel = claim.canceller();
    auto send = [&](uint64_t downloaded, uint64_t total, const char* status,
                    std::optional<std::string> error = std::nullopt) {
        emit(app, progress(id, quant, downloaded, total, status, std::move(error)));
    };
    // A cancel asked since the claim, while the caller still read the file's header.
    if (!cancel_poll(cancel)) {
        send(0, 0, "cancelled");
        return fail(ErrorKind::Cancelled, kCancelled);
    }

    const Paths paths = paths_of(models, id, quant);
    std::error_code ec;
    fs::create_directories(paths.folder, ec);
    // A link in place of the model folder would put the download outside the models folder.
    if (ec || !fs::is_directory(fs::symlink_status(paths.folder, ec))) {
        return fail("creating " + paths.folder.string());
    }

    // Skips the download when both files are there and the size fits the record; the contents are
    // not hashed again. A record that cannot be read or parsed leads to a new download.
    if (fs::is_regular_file(fs::symlink_status(paths.gguf, ec)) &&
        fs::is_regular_file(fs::symlink_status(paths.json, ec))) {
        auto text = util::read_regular_file(paths.json, 1024 * 1024);
        if (text) {
            if (auto record = installed::parse_metadata(*text)) {
                const uint64_t size = regular_size(paths.gguf);
                if (size == record->size_bytes) {
                    send(size, size, "done");
                    return installed::InstalledModel{std::move(*record), paths.gguf};
                }
                log::warn("[downloader] {} ({}) on-disk size {} != recorded {} — re-downloading",
                          id, quant, size, record->size_bytes);
            }
        }
    }

    auto client = hf_search::hf_client(hub);
    if (!client) return fail("building download client");
    client->http = net::Client(client_options(hub));
    // This address, not the one a redirect leads to, is also stored as the record's source.
    const std::string url = fmt::format("{}/{}/resolve/{}/{}?download=true", client->base_url,
                                        request.repo, request.revision, request.file);

    // Declared outside the lambda because Transfer refers to it and the record needs its checksum
    // afterwards.
    std::optional<LfsEntry> lfs_entry;
    // Called on the spot, so an early return through TRY ends up in `transfer` and every failure
    // in here passes the one place below that sends the closing event.
    auto transfer = [&]() -> Status {
        auto lfs = TRY(fetch_lfs_sha256(*client, request, cancel));
        if (!lfs) {
            return fail(fmt::format(
                "no LFS SHA256 for '{}' in '{}' — refusing to install without a checksum",
                request.file, request.repo));
        }
        lfs_entry = *lfs;
        TRY(cancel_poll(cancel));
        const Transfer t{app, *client, request, paths, *lfs_entry, url, cancel};
        return stream_to_part(t);
    }();
    if (!transfer) {
        const std::string& text = transfer.error().message();
        // A reported cancel has already been cleared by the poll that took it; after another
        // failure a late one is cleared here, so it does not stay on the caller's claim. Partial
        // bytes kept by stream_once remain for a later resume.
        if (transfer.error().is(ErrorKind::Cancelled)) {
            send(0, 0, "cancelled");
        } else {
            (void)cancel->requested.exchange(false);
            send(0, 0, "error", text);
        }
        return fail(transfer.error());
    }

    // The rename stays within the folder and replaces an older file in one step, so a reader of
    // the final name finds either the old file or the complete new one.
    fs::rename(paths.part, paths.gguf, ec);
    if (ec) return fail("finalizing " + paths.gguf.string());
    const uint64_t size = regular_size(paths.gguf);
    // A size of 0 may be an empty file or none at all; only the latter fails.
    if (size == 0 && !fs::is_regular_file(paths.gguf, ec))
        return fail("stat " + paths.gguf.string());
    installed::ModelMetadata record = source(size);
    // Set after the source has built its part, so these values replace whatever it put there.
    record.size_bytes = size;
    record.sha256 = lfs_entry->sha256;
    record.source_url = url;
    record.downloaded_at = now_rfc3339();
    // A value from the source is dropped, and only chat models get one from the file's header. A
    // header that cannot be read costs this field and a warning, not the install.
    record.kv_bytes_per_token.reset();
    if (record.role == installed::ModelRole::Chat) {
        if (auto meta = gguf_meta::read_local_metadata(paths.gguf)) {
            record.kv_bytes_per_token = meta->kv_bytes_per_token();
        } else {
            log::warn("[downloader] no KV shape recorded for {}: {}", paths.gguf.string(),
                      meta.error().full_message());
        }
    }
    TRY(installed::write_metadata(paths.json, record));
    (void)cancel->requested.exchange(false);
    // Sent once the record is on disk, so a listener that looks there on "done" finds both files.
    send(size, size, "done");
    log::info("[downloader] installed {} ({})", id, quant);
    return installed::InstalledModel{std::move(record), paths.gguf};
}

Status delete_files(const shell::App& app, const fs::path& models, std::string_view model_id,
                    std::string_view quant, std::chrono::milliseconds wait) {
    if (!is_safe_component(model_id) || !is_safe_component(quant)) {
        return fail(
            "invalid model id or quant: path components must not contain separators or '..'");
    }
    // A running download of the key is stopped and its end awaited before its files go.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto claims = download_claims(app);
    // Each turn tries to take the key and, if it is held, asks its holder to stop. It loops
    // because another download may claim the key between the release and the next try. The
    // deadline is fixed before the loop, so all turns share one wait.
    while (!claims->claim(model_id, quant)) {
        request_cancel(app, model_id, quant);
        if (!claims->wait_released(model_id, quant, deadline)) {
            return fail(fmt::format("{} ({}) is still downloading; try again once it has stopped.",
                                    model_id, quant));
        }
    }
    // The claim above was taken directly from the registry, so this gives it back on every return.
    // It is declared before the folder's descriptor and therefore runs after that is closed.
    struct Release {
        DownloadClaims& claims;
        std::string_view id, quant;
        ~Release() { claims.release(id, quant); }
    } release{*claims, model_id, quant};

    const Paths paths = paths_of(models, model_id, quant);
    // Names are removed relative to the folder opened without following a link, so a link in
    // its place, or one put there meanwhile, never leads the removal out of the models folder.
    Fd folder(::open(paths.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        // With no folder there is nothing to delete, which counts as success.
        if (errno == ENOENT) return ok();
        return fail("removing " + paths.folder.string());
    }
    for (const fs::path& p : {paths.gguf, paths.json, paths.part, paths.quarantine}) {
        // A missing file is fine, since a key seldom has all of them. Any other error stops here
        // and leaves the remaining files in place.
        if (::unlinkat(folder.get(), p.filename().c_str(), 0) != 0 && errno != ENOENT) {
            return fail("removing " + p.string());
        }
    }
    // Another quant, or anything else, keeps the folder; a failure to list or remove it is
    // no failure of the deletion.
    const int listing = ::dup(folder.get());
    // closedir closes the descriptor it was given, so the listing gets a copy and `folder` stays
    // valid for its own close.
    if (listing < 0) return ok();
    DIR* dir = ::fdopendir(listing);
    // A failed fdopendir does not take the descriptor over, so the copy still has to be closed
    // here.
    if (!dir) {
        ::close(listing);
        return ok();
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    if (!empty) return ok();
    // A download of another quant claims its key before it makes the folder: with one
    // running, or starting while this lock is held, the folder stays.
    (void)claims->unless_other_quant(model_id, quant, [&] {
        // AT_REMOVEDIR refuses a link, should one have taken the folder's place.
        const Fd parent(::open(models.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A directory is removed through its parent. The system refuses one that is not empty, so
        // a file that appeared after the listing keeps the folder.
        if (parent.get() >= 0) {
            (void)::unlinkat(parent.get(), std::string(model_id).c_str(), AT_REMOVEDIR);
        }
    });
    return ok();
}

}  // namespace tavvel_lib::engine::downloader
