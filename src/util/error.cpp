/*
 * Maps errors to a small set of kinds: kind_of_errno sorts system error numbers into ErrorKind,
 * and kind_name gives each kind a fixed text name. Both are plain switches without state, and both
 * fall back to the "other" kind for a value they do not list.
 */
#include <cerrno>

#include "util/result.hpp"

namespace tavvel_lib {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a kind
// added without a name. The return after it serves values outside the enumeration.
const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other:
            return "other";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::ChangedOnDisk:
            return "changed_on_disk";
        case ErrorKind::TimedOut:
            return "timed_out";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::NotRegularFile:
            return "not_regular_file";
        case ErrorKind::Refused:
            return "refused";
        case ErrorKind::ForeignKey:
            return "foreign_key";
        case ErrorKind::ModelUnavailable:
            return "model_unavailable";
        case ErrorKind::UnreadableRedirect:
            return "unreadable_redirect";
        case ErrorKind::DuplicateKey:
            return "duplicate_key";
        case ErrorKind::TooLarge:
            return "too_large";
        case ErrorKind::PermissionDenied:
            return "permission_denied";
        case ErrorKind::NoSpace:
            return "no_space";
        case ErrorKind::AlreadyExists:
            return "already_exists";
        case ErrorKind::ReadOnly:
            return "read_only";
        case ErrorKind::NotADirectory:
            return "not_a_directory";
        case ErrorKind::IsADirectory:
            return "is_a_directory";
        case ErrorKind::LinkRefused:
            return "link_refused";
        case ErrorKind::Busy:
            return "busy";
        case ErrorKind::OutOfResources:
            return "out_of_resources";
        case ErrorKind::Io:
            return "io";
        case ErrorKind::Unreachable:
            return "unreachable";
    }
    return "other";
}

// Takes the number itself, not errno, so the caller must save errno before another call can
// overwrite it.
ErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case ENOSPC:
        // A used-up quota counts as no space, even when the disk itself has room.
        case EDQUOT:
            return ErrorKind::NoSpace;
        case EEXIST:
        // POSIX lets rmdir and rename report a folder that is not empty by either number, so both
        // give one kind.
        case ENOTEMPTY:
            return ErrorKind::AlreadyExists;
        case EROFS:
            return ErrorKind::ReadOnly;
        case ENOTDIR:
            return ErrorKind::NotADirectory;
        case EISDIR:
            return ErrorKind::IsADirectory;
        // Besides a chain of too many links, this is what open answers for a link under
        // O_NOFOLLOW.
        case ELOOP:
            return ErrorKind::LinkRefused;
        case EBUSY:
        // Opening a program file for writing while it is being executed gives ETXTBSY.
        case ETXTBSY:
            return ErrorKind::Busy;
        case ENOMEM:
        // EMFILE is the limit on open descriptors of this process, ENFILE that of the whole
        // system.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
            return ErrorKind::OutOfResources;
        case EIO:
            return ErrorKind::Io;
        case EFBIG:
        // Not only file sizes: an overlong path and an overlong argument list for exec land here
        // too.
        case ENAMETOOLONG:
        case E2BIG:
            return ErrorKind::TooLarge;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case ECANCELED:
            return ErrorKind::Cancelled;
        // What opening a FIFO without a reader, or a device that is not there, answers.
        case ENXIO:
            return ErrorKind::NotRegularFile;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ECONNREFUSED:
        case ECONNRESET:
        case ENETDOWN:
            return ErrorKind::Unreachable;
        // Also takes 0 and EINTR, so Other does not prove that a call failed for good.
        default:
            return ErrorKind::Other;
    }
}

}  // namespace tavvel_lib
