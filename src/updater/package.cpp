/*
 * Downloads an update package into a nameless temporary file and decides whether it may be
 * installed. download_package streams the body through callbacks that bound its size, report
 * progress and honour a cancel, and counts the bytes kept in the Package. verify_package then maps
 * that many bytes, checks the signature over them, and compares the signed comment with the
 * release and the running version. It must pass before the package is unpacked, since the download
 * itself judges only address, status and size.
 */
#include "updater/package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "net/redirects.hpp"
#include "util/fd_io.hpp"

namespace tavvel_lib::updater {
namespace {

// A file in the temporary folder that no name reaches, so nothing is left behind.
Result<util::UniqueFd> unnamed_file() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    // O_TMPFILE makes a file without a name from the start, but not every filesystem supports it.
    // The fallback makes a named file and unlinks it at once; the open descriptor keeps the data
    // alive until it is closed.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = dir + "/tavvel-update-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0)
        return fail(Error::from_errno(
            errno, "The update could not be downloaded: no temporary file could be made (" +
                       std::string(std::strerror(errno)) + ")."));
    return util::UniqueFd(fd);
}

// Gives -1 for a character that is no hex digit, so callers must check before combining two
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "key:value" words of a trusted comment, split at blanks and tabs.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
        auto word = comment.substr(i, end - i);
        // The colon must follow the key directly, so "versions:1" does not answer to "version".
        // The first match wins, and "version:" gives an empty value rather than nullopt. The
        // result points into the comment.
        if (word.size() > key.size() && word.substr(0, key.size()) == key &&
            word[key.size()] == ':')
            return word.substr(key.size() + 1);
        i = end;
    }
    return std::nullopt;
}

// The package mapped for reading, unmapped when it goes.
class Mapping {
  public:
    Mapping(int fd, uint64_t size) : size_(size) {
        // mmap refuses a length of 0, so an empty package is left unmapped; ok() still accepts it
        // and bytes() gives an empty view.
        if (size_ > 0) {
            void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            data_ = p == MAP_FAILED ? nullptr : p;
        }
    }
    ~Mapping() {
        if (data_) ::munmap(data_, size_);
    }
    // A copy would unmap the same pages a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return data_ != nullptr || size_ == 0; }
    std::string_view bytes() const {
        return data_ ? std::string_view(static_cast<const char*>(data_), size_)
                     : std::string_view();
    }

  private:
    void* data_ = nullptr;
    uint64_t size_;
};

}  // namespace

std::string package_file_name(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto path_start = rest.find('/');
    std::string_view path =
        path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    // With no path, rfind gives npos and adding 1 wraps to 0, so the segment is simply empty.
    auto segment = path.substr(path.rfind('/') + 1);
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Decoding comes after the split, so an encoded slash cannot cut the name. The path
        // "/a/b%2Bc.tgz?x=1" gives "b+c.tgz", as 2 * 16 + 11 is 43, a plus sign. An escape that is
        // cut short or not hexadecimal stays as written.
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int hi = hex_digit(segment[i + 1]), lo = hex_digit(segment[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += segment[i];
    }
    return out;
}

Result<Package> download_package(const net::Client& client, const Release& release,
                                 const DownloadRules& rules, const DownloadProgress& progress) {
    TRY(admitted_address(release.url, rules.loopback_http));
    Package package;
    package.fd = TRY(unnamed_file());
    package.version = release.version;
    const std::string too_large = "The update package is larger than " +
                                  std::to_string(rules.max_bytes) + " bytes; it was not kept.";
    net::BodySink sink;
    sink.on_head = [&](const net::Response& head) -> Status {
        if (!head.success())
            return fail("The update package could not be downloaded: the server answered " +
                        net::status_text(head.status) + ".");
        uint64_t length = 0;
        if (auto value = head.header("Content-Length")) {
            // Text that is no number reads as 0, the same as no announced length. This check only
            // refuses early; on_chunk enforces the bound on what really arrives.
            length = std::strtoull(std::string(*value).c_str(), nullptr, 10);
            if (length > rules.max_bytes) return fail(too_large);
        }
        if (progress.started) progress.started(length);
        return ok();
    };
    auto cancelled = [&]() -> Status {
        if (progress.cancelled && progress.cancelled())
            return fail(ErrorKind::Cancelled, std::string(kDownloadCancelled));
        return ok();
    };
    // Asked while the transfer waits too, so a stalled server does not hold a cancel back.
    sink.poll = cancelled;
    sink.on_chunk = [&](std::string_view chunk) -> Status {
        TRY(cancelled());
        // Checked before writing, so the file never grows past the bound: with a limit of 10 and 8
        // bytes kept, a piece of 3 is refused. The size is raised only after a complete write,
        // because verify_package maps exactly that many bytes.
        if (package.size + chunk.size() > rules.max_bytes) return fail(too_large);
        if (const int err = util::write_all(package.fd.get(), chunk); err != 0)
            return fail(Error::from_errno(err, "The update package could not be kept: " +
                                                   std::string(std::strerror(err)) + "."));
        package.size += chunk.size();
        if (progress.chunk) progress.chunk(chunk.size(), package.size);
        return ok();
    };
    // The time limit covers the whole transfer, and redirects are held to the same loopback
    // setting as the first address.
    auto response =
        net::stream_following(client, net::Request::get(release.url).total_timeout(kDownloadLimit),
                              updater_redirects(rules.loopback_http), sink);
    if (!response) return fail(response.error());
    // A cancel that came with the last piece still counts: nothing of the package is kept.
    TRY(cancelled());
    return package;
}

Status verify_package(const Package& package, const PublicKey& key, const Release& release,
                      const util::Version& current) {
    auto signature = TRY(read_signature(release.signature));
    Mapping map(package.fd.get(), package.size);
    // Nothing may come between the mapping and this check that could change errno, which still
    // holds the reason mmap failed.
    if (!map.ok())
        return fail(Error::from_errno(errno, "The update package could not be read: " +
                                                 std::string(std::strerror(errno)) + "."));
    if (!verify(key, signature, map.bytes())) return fail(std::string(kSignatureMismatch));
    // Signed, so the comment is the release step's word; the manifest's alone is not trusted.
    auto version_text = comment_field(signature.trusted_comment, "version");
    auto file = comment_field(signature.trusted_comment, "file");
    if (!version_text || !file) return fail(std::string(kSignatureMismatch));
    auto version = util::parse_semver(*version_text);
    if (!version) return fail(std::string(kSignatureMismatch));
    // The text is compared as well as the parsed version, so two spellings that parse as equal do
    // not pass for each other.
    if (*version != release.parsed || *version_text != release.version ||
        *file != package_file_name(release.url))
        return fail(std::string(kSignatureMismatch));
    // An equal version is refused too: a signed 1.4.0 offered to a running 1.4.0 gives kNotNewer.
    if (*version <= current) return fail(std::string(kNotNewer));
    return ok();
}

}  // namespace tavvel_lib::updater
