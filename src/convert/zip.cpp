/*
 * Opens ZIP packages over libzip and hands out the bytes of single members within fixed bounds.
 * Opening checks the file type, the member count and repeated names before an archive is given
 * out. A lookup then yields a member that points back to its archive, and each read through it
 * draws on the one inflate budget kept there. A refused read carries a reason, which can be turned
 * into a sentence for the user.
 */
#include "convert/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "convert/converted.hpp"
#include "convert/limits.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::zip {

namespace {

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before the clean-up below, since the message belongs to the error object.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

// Lets the free function read_capped reach the archive's private state. The budget and its flag
// come as references, so a read changes the archive itself.
struct ReadAccess {
    static ::zip* handle(Archive& a) { return a.handle_; }
    static uint64_t& budget(Archive& a) { return a.budget_left_; }
    static bool& spent(Archive& a) { return a.budget_spent_; }
};

// The source is left with a null handle, so its destructor closes nothing. Members found earlier
// still point to the source object, and reads through them are refused after the move.
Archive::Archive(Archive&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      budget_left_(other.budget_left_),
      budget_spent_(other.budget_spent_) {}

Archive& Archive::operator=(Archive&& other) noexcept {
    if (this != &other) {
        // The package held so far is released first, or its handle would be lost. The
        // self-assignment test keeps this from closing the handle that is to stay.
        if (handle_) zip_discard(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        budget_left_ = other.budget_left_;
        budget_spent_ = other.budget_spent_;
    }
    return *this;
}

Archive::~Archive() {
    // zip_discard closes the descriptor that zip_fdopen took over.
    if (handle_) zip_discard(handle_);
}

Result<Archive> Archive::open(int lent) {
    // The package reader takes over and closes what it is given: a duplicate of the lent one.
    const int fd = ::fcntl(lent, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno(errno, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved because close may change errno.
        const int saved = errno;
        ::close(fd);
        return fail(Error::from_errno(saved, std::strerror(saved)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR, std::strerror(EISDIR)));
        return fail(ErrorKind::NotRegularFile, "Not a regular file.");
    }
    int code = 0;
    ::zip* handle = zip_fdopen(fd, ZIP_RDONLY, &code);
    // When zip_fdopen fails, the descriptor still belongs to the caller and has to be closed here.
    if (!handle) {
        ::close(fd);
        return fail(zip_error_text(code));
    }
    // From here the archive owns the handle, so the refusals below release it by returning.
    Archive archive;
    archive.handle_ = handle;
    archive.budget_left_ = limits::kMaxDecompressedBytes;

    const zip_int64_t count = zip_get_num_entries(handle, 0);
    if (count < 0 || static_cast<uint64_t>(count) > limits::kMaxMembers)
        return fail(std::string(limits::kTooManyMembers));
    std::unordered_set<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(handle, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) continue;
        // Names are compared as their raw stored bytes; an insert that adds nothing means the name
        // was there already.
        if (!names.insert(name).second) return fail(limits::duplicate_member(name));
    }
    return archive;
}

std::optional<Member> Archive::find(std::string_view name) {
    // The lookup takes a C string, which would end at an embedded NUL and could match a shorter
    // name.
    if (!handle_ || name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string key(name);
    const zip_int64_t index = zip_name_locate(handle_, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(handle_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &st) != 0)
        return std::nullopt;
    Member m;
    m.archive = this;
    m.index = static_cast<uint64_t>(index);
    // An unknown packed size becomes 0, which makes the ratio test in read_capped as strict as it
    // can be.
    m.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (st.valid & ZIP_STAT_SIZE) m.declared_size = st.size;
    return m;
}

std::optional<std::string> read_capped(Member member, uint64_t limit, Refusal* why) {
    Refusal ignored = Refusal::Unreadable;
    Refusal& reason = why ? *why : ignored;
    // Set before the early returns, so that a missing archive, handle or member reads as
    // Unreadable.
    reason = Refusal::Unreadable;
    if (!member.archive) return std::nullopt;
    Archive& archive = *member.archive;
    ::zip* handle = ReadAccess::handle(archive);
    uint64_t& budget = ReadAccess::budget(archive);
    bool& spent = ReadAccess::spent(archive);
    if (spent) reason = Refusal::BudgetSpent;
    if (!handle || spent) return std::nullopt;
    zip_file_t* file = zip_fopen_index(handle, member.index, 0);
    if (!file) return std::nullopt;
    std::string out;
    char chunk[64 * 1024];
    std::optional<Refusal> refused;
    for (;;) {
        // Never more than limit + 1 in all: a larger member is not read in full.
        const uint64_t want = std::min<uint64_t>(sizeof chunk, limit + 1 - out.size());
        // `out` holds at most `limit` bytes here, so at least one is asked for. With a limit of
        // 10, an eleventh byte proves the member too large, while exactly 10 are followed by a
        // read of 0.
        const zip_int64_t n = zip_fread(file, chunk, want);
        if (n < 0) {
            refused = Refusal::Unreadable;
            break;
        }
        if (n == 0) break;
        const auto got = static_cast<uint64_t>(n);
        // A chunk larger than what is left uses up the budget for good, and later reads from this
        // archive are refused at the start.
        if (got > budget) {
            budget = 0;
            spent = true;
            refused = Refusal::BudgetSpent;
            break;
        }
        // Charged before the limit test, so the bytes of a member that is then refused count too.
        budget -= got;
        if (out.size() + got > limit) {
            refused = Refusal::OverLimit;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(got));
        // Tested after each chunk, so a steep member is stopped midway. The floor spares small
        // outputs, and the added 1 keeps a packed size of 0 from matching at once. Were the ratio
        // 100, 9 packed bytes would be refused from 1000 inflated bytes on, if that is above the
        // floor.
        if (out.size() > limits::kInflateRatioFloor &&
            out.size() / limits::kMaxInflateRatio >= member.compressed_size + 1) {
            refused = Refusal::TooSteep;
            break;
        }
    }
    // Every way out of the loop is a break, so the member is closed once, here.
    zip_fclose(file);
    if (refused) {
        reason = *refused;
        return std::nullopt;
    }
    return out;
}

std::string refusal_message(std::string_view name, Refusal why, uint64_t limit) {
    const std::string part = util::lossy_utf8(name);
    switch (why) {
        case Refusal::OverLimit:
            // The shift turns bytes into whole MiB, rounding down: 5242880 gives 5.
            return part_too_large(part, limit >> 20).message();
        case Refusal::TooSteep:
            return part + " inflates to more than " + std::to_string(limits::kMaxInflateRatio) +
                   " times its packed size; the file cannot be converted";
        case Refusal::BudgetSpent:
            return "The file's parts inflate to more than " +
                   std::to_string(limits::kMaxDecompressedBytes >> 20) +
                   " MiB in all; the file cannot be converted";
        // Leaves the switch for the general sentence below.
        case Refusal::Unreadable:
            break;
    }
    return part + " could not be read from the package; the file cannot be converted";
}

}  // namespace tavvel_lib::convert::zip
