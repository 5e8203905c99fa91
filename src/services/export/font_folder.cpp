/*
 * Puts the embedded export fonts on disk in a private folder and returns their paths.
 * prepare_fonts picks a family, opens the folder through open_private_dir, and for each face lets
 * holds compare the existing file before publish replaces it. File work goes through the folder's
 * descriptor and not its path, so the folder that was judged is the one written to.
 * prepare_extra_faces runs the same steps for the fallback and code fonts.
 */
#include "services/export/font_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/fd_io.hpp"
#include "util/ids.hpp"

namespace tavvel_lib::services::export_fonts {

namespace {

constexpr Face kLexendFaces[] = {{"", EmbeddedFont::LexendRegular},
                                 {"-Bold", EmbeddedFont::LexendBold}};
constexpr Face kAtkinsonFaces[] = {{"", EmbeddedFont::AtkinsonRegular},
                                   {"-Bold", EmbeddedFont::AtkinsonBold}};
constexpr Face kOpenDyslexicFaces[] = {{"", EmbeddedFont::OpenDyslexicRegular},
                                       {"-Bold", EmbeddedFont::OpenDyslexicBold}};
constexpr Face kLiberationSansFaces[] = {{"", EmbeddedFont::LiberationSansRegular},
                                         {"-Bold", EmbeddedFont::LiberationSansBold},
                                         {"-Italic", EmbeddedFont::LiberationSansItalic}};

// Order matters at the end: family_for returns index 3 for an unknown key, so Liberation Sans must
// keep that place. The faces are spans over the arrays above, which live as long as the program.
constexpr Family kFamilies[] = {
    {"lexend", "Lexend", "ttf", kLexendFaces},
    {"atkinson", "Atkinson", "ttf", kAtkinsonFaces},
    {"opendyslexic", "OpenDyslexic", "otf", kOpenDyslexicFaces},
    {"liberation-sans", "LiberationSans", "ttf", kLiberationSansFaces},
};

std::string errno_text() { return std::strerror(errno); }

// Owns one descriptor and closes it on every way out, including the early returns made by TRY. It
// cannot be copied, as two owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so a failed close is seen.
    int close() {
        const int r = ::close(fd_);
        // Cleared even when close fails, so the destructor does not close the number again after
        // it may have been reused.
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

// The folder opened for use, after it is made and judged. Opened without following links
// and judged by the descriptor, so it cannot be swapped between the check and the writes.
Result<int> open_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return fail(Error::from_errno(ec.value(), "Font dir error: " + ec.message()));
    }
    // An existing entry is no error here, since two exports may create the folder at once; what it
    // really is gets judged below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::from_errno(errno, "Font dir error: " + errno_text()));
    // lstat looks at the entry itself, so a link is seen as a link and not as its target.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(Error::from_errno(errno, "Font dir error: " + errno_text()));
    const std::string refused =
        "Font dir error: The folder " + dir.string() + " is not a private folder of this user.";
    if (S_ISLNK(st.st_mode)) return fail(refused);
    if (!S_ISDIR(st.st_mode))
        return fail(
            Error::from_errno(ENOTDIR, "Font dir error: " + std::string(std::strerror(ENOTDIR))));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(
            Error::from_errno(errno, errno == ELOOP ? refused : "Font dir error: " + errno_text()));
    // Asks again through the descriptor, because the path may have changed since lstat. The mask
    // covers group and others: mode 0755 leaves 055 and is refused, mode 0700 leaves 0 and passes.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        ::close(fd);
        return fail(refused);
    }
    return fd;
}

// Whether `name` in the folder is a regular file holding exactly `bytes`.
bool holds(int dir, const std::string& name, std::string_view bytes) {
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO, which the
    // regular-file test then rejects. A link fails to open and so counts as a mismatch.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != bytes.size())
        return false;
    std::array<char, 1 << 16> buf{};
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // The file may change while it is read: an early end means it shrank, and too many bytes
        // would make memcmp run past the embedded data.
        if (n <= 0 || at + static_cast<std::size_t>(n) > bytes.size()) return false;
        if (std::memcmp(buf.data(), bytes.data() + at, static_cast<std::size_t>(n)) != 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string temp_name() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 6> r{};
    util::random_bytes(r.data(), r.size());
    std::string name = ".tmp";
    // sizeof counts the terminating zero, so one is taken off to leave the 62 usable characters.
    for (unsigned char c : r) name.push_back(kAlphabet[c % (sizeof(kAlphabet) - 1)]);
    return name;
}

// Writes `bytes` to a new temporary file, synchronises it and renames it over `name`.
Status publish(int dir, const std::string& name, std::string_view bytes) {
    std::string tmp;
    int raw = -1;
    // Only a name already in use is tried again, up to 16 times; any other error ends the loop
    // with errno intact for the message below.
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        tmp = temp_name();
        raw =
            ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) return fail(Error::from_errno(errno, "Font write error: " + errno_text()));
    Fd fd(raw);
    // Each later step runs only while this is still a success, so the first error is the one
    // reported. The order is write, fsync, close, rename: the final name must not point at data
    // that has not reached the disk.
    Status written = ok();
    if (const int err = util::write_all(fd.get(), bytes); err != 0)
        written = fail(Error::from_errno(err, std::strerror(err)));
    if (written && ::fsync(fd.get()) != 0) written = fail(Error::from_errno(errno, errno_text()));
    if (written && fd.close() != 0) written = fail(Error::from_errno(errno, errno_text()));
    if (written && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
        written = fail(Error::from_errno(errno, errno_text()));
    // The temporary file still exists after any failure, a failed rename included, so it is
    // removed here.
    if (!written) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail(written.error().prefixed("Font write error: "));
    }
    return ok();
}

}  // namespace

const Family& family_for(std::optional<std::string_view> key) {
    for (const Family& f : kFamilies)
        if (key && *key == f.key) return f;
    return kFamilies[3];
}

std::string face_file_name(const Family& family, const Face& face) {
    std::string name(family.stem);
    name.append(face.suffix).append(".").append(family.extension);
    return name;
}

Result<std::filesystem::path> prepare_fonts(const std::filesystem::path& dir,
                                            std::optional<std::string_view> key) {
    const Family& family = family_for(key);
    Fd folder(TRY(open_private_dir(dir)));
    for (const Face& face : family.faces) {
        const std::string name = face_file_name(family, face);
        const std::string_view bytes = embedded_font(face.font);
        // A face that already matches is only read, so repeated exports do not rewrite the folder.
        if (holds(folder.get(), name, bytes)) continue;
        TRY(publish(folder.get(), name, bytes));
    }
    // The front face has the empty suffix, which makes this the regular file, for example
    // Lexend.ttf.
    return dir / face_file_name(family, family.faces.front());
}

Result<ExtraFaces> prepare_extra_faces(const std::filesystem::path& dir) {
    ExtraFaces faces;
    faces.fallback = TRY(prepare_fonts(dir, "liberation-sans"));
    // prepare_fonts closed its own descriptor on return, so the folder is opened and judged again
    // for the mono face.
    Fd folder(TRY(open_private_dir(dir)));
    constexpr std::string_view kMono = "LiberationMono-Regular.ttf";
    const std::string_view bytes = embedded_font(EmbeddedFont::LiberationMonoRegular);
    if (!holds(folder.get(), std::string(kMono), bytes))
        TRY(publish(folder.get(), std::string(kMono), bytes));
    faces.mono = dir / kMono;
    return faces;
}

}  // namespace tavvel_lib::services::export_fonts
