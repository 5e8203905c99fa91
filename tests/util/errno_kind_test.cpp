// The kinds of failure as the page reads them: each has one stable wire name, the page's
// list names the same ones, and a system failure keeps the kind its errno stands for.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace {
using tavvel_lib::Error;
using tavvel_lib::ErrorKind;
using tavvel_lib::kind_name;
using tavvel_lib::kind_of_errno;

// The contract: renaming one breaks the page's recognisers, so each name is written out.
const std::vector<std::pair<ErrorKind, std::string>> kWireNames = {
    {ErrorKind::Other, "other"},
    {ErrorKind::Cancelled, "cancelled"},
    {ErrorKind::ChangedOnDisk, "changed_on_disk"},
    {ErrorKind::TimedOut, "timed_out"},
    {ErrorKind::NotFound, "not_found"},
    {ErrorKind::NotRegularFile, "not_regular_file"},
    {ErrorKind::Refused, "refused"},
    {ErrorKind::ForeignKey, "foreign_key"},
    {ErrorKind::ModelUnavailable, "model_unavailable"},
    {ErrorKind::UnreadableRedirect, "unreadable_redirect"},
    {ErrorKind::DuplicateKey, "duplicate_key"},
    {ErrorKind::TooLarge, "too_large"},
    {ErrorKind::PermissionDenied, "permission_denied"},
    {ErrorKind::NoSpace, "no_space"},
    {ErrorKind::AlreadyExists, "already_exists"},
    {ErrorKind::ReadOnly, "read_only"},
    {ErrorKind::NotADirectory, "not_a_directory"},
    {ErrorKind::IsADirectory, "is_a_directory"},
    {ErrorKind::LinkRefused, "link_refused"},
    {ErrorKind::Busy, "busy"},
    {ErrorKind::OutOfResources, "out_of_resources"},
    {ErrorKind::Io, "io"},
    {ErrorKind::Unreachable, "unreachable"},
};

// Holds the table of wire names against kind_name, then against the list in the page's source, so
// that a kind added or renamed in one place fails here until the others follow. The later tests
// start from errno values instead: they follow the kind from the number into an Error and on
// through prefixes and causes, while the words stay as the caller wrote them.
TEST(ErrorWireName, EveryKindHasItsOwnStableName) {
    std::set<std::string> seen;
    for (const auto& [kind, name] : kWireNames) {
        EXPECT_EQ(kind_name(kind), name);
        // insert reports false for a name already in the set, which catches two kinds sharing a
        // name even if the table repeats the mistake.
        EXPECT_TRUE(seen.insert(kind_name(kind)).second) << name << " names two kinds";
    }
    // The table above covers the enum: the value after the last one is no kind.
    const auto past = static_cast<ErrorKind>(static_cast<int>(ErrorKind::Unreachable) + 1);
    // A value without a name of its own falls back to "other". A new kind added after Unreachable
    // that has a name would turn up here and fail the test.
    EXPECT_STREQ(kind_name(past), "other");
    // The enum counts from 0, so the last value plus one is the number of kinds: Unreachable is 22
    // and the table has 23 rows. A kind put in the middle moves it to 23, and the sizes differ
    // until the table gets its row.
    EXPECT_EQ(static_cast<std::size_t>(ErrorKind::Unreachable) + 1, kWireNames.size());
}

TEST(ErrorWireName, ThePageKnowsTheSameNames) {
    std::ifstream in(std::string(TAVVEL_SOURCE_DIR) + "/frontend/src/core/error-kinds.ts");
    ASSERT_TRUE(in) << "the page's list of kinds is gone";
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // The page's source is searched as plain text, so this spelling, spaces included, must stay in
    // the TypeScript file.
    const auto start = all.find("ERROR_KINDS = [");
    ASSERT_NE(start, std::string::npos);
    // Cutting at the first closing bracket keeps quoted words elsewhere in the file out of the
    // comparison.
    const auto end = all.find("]", start);
    const std::string list = all.substr(start, end - start);
    std::vector<std::string> page;
    // Takes names in double quotes made of small letters and underscores. One written in another
    // way would be passed over and show up below as missing.
    const std::regex quoted("\"([a-z_]+)\"");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted);
         it != std::sregex_iterator(); ++it)
        page.push_back((*it)[1]);
    std::vector<std::string> core;
    for (const auto& [kind, name] : kWireNames) core.push_back(name);
    // Vectors are compared in order, so a new kind must stand at the same place in both lists.
    EXPECT_EQ(page, core);
}

TEST(ErrorFromErrno, KeepsTheWordsAndNamesTheKind) {
    // Several numbers may share a kind, as ENOSPC and EDQUOT do, and what has no kind of its own
    // becomes Other instead of failing.
    const std::vector<std::pair<int, ErrorKind>> cases = {
        {ENOENT, ErrorKind::NotFound},
        {EACCES, ErrorKind::PermissionDenied},
        {EPERM, ErrorKind::PermissionDenied},
        {ENOSPC, ErrorKind::NoSpace},
        {EDQUOT, ErrorKind::NoSpace},
        {EEXIST, ErrorKind::AlreadyExists},
        {ENOTEMPTY, ErrorKind::AlreadyExists},
        {EROFS, ErrorKind::ReadOnly},
        {ENOTDIR, ErrorKind::NotADirectory},
        {EISDIR, ErrorKind::IsADirectory},
        {ELOOP, ErrorKind::LinkRefused},
        {EBUSY, ErrorKind::Busy},
        {ETXTBSY, ErrorKind::Busy},
        {ENOMEM, ErrorKind::OutOfResources},
        {EMFILE, ErrorKind::OutOfResources},
        {ENFILE, ErrorKind::OutOfResources},
        {EIO, ErrorKind::Io},
        {EFBIG, ErrorKind::TooLarge},
        {ENAMETOOLONG, ErrorKind::TooLarge},
        {ETIMEDOUT, ErrorKind::TimedOut},
        {ECANCELED, ErrorKind::Cancelled},
        {ENXIO, ErrorKind::NotRegularFile},
        {ECONNREFUSED, ErrorKind::Unreachable},
        {EHOSTUNREACH, ErrorKind::Unreachable},
        // An interrupted call is tried again by its caller; it is no cancel.
        {EINTR, ErrorKind::Other},
        {EAGAIN, ErrorKind::Other},
        {EINVAL, ErrorKind::Other},
        // Values no system call sets.
        {0, ErrorKind::Other},
        {-1, ErrorKind::Other},
        {99999, ErrorKind::Other},
    };
    for (const auto& [err, kind] : cases) {
        // The start of the sentence is the same for all cases, whatever the kind. strerror may
        // reuse its buffer, so its text is copied into the string at once.
        const std::string words = std::string("Failed to open notes.md: ") + std::strerror(err);
        const Error e = Error::from_errno(err, words);
        EXPECT_EQ(e.kind(), kind) << err << " (" << std::strerror(err) << ")";
        EXPECT_EQ(e.message(), words);
        // Asked directly, the mapping must give the same answer as the Error built from the same
        // number.
        EXPECT_EQ(kind_of_errno(err), kind);
        // A prefix a caller adds keeps it.
        EXPECT_EQ(e.prefixed("Saving: ").kind(), kind);
    }
}

// Only root is given an errno. middle gets its kind from its cause, and outer keeps both kind and
// cause from middle.
TEST(ErrorRewrap, APrefixKeepsKindAndCause) {
    const Error root = Error::from_errno(ENOSPC, "No space left on device");
    const Error middle("The draft could not be written.", root);
    const Error outer = middle.prefixed("Autosave failed: ");
    EXPECT_EQ(outer.message(), "Autosave failed: The draft could not be written.");
    EXPECT_EQ(outer.kind(), ErrorKind::NoSpace);
    // Stops the test here if the cause was lost, since the next line reads through the pointer.
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "No space left on device");
    // The parts are joined with ": " as they are, so a sentence that ends in a full stop gives ".:
    // " in the middle.
    EXPECT_EQ(outer.full_message(),
              "Autosave failed: The draft could not be written.: No space left on device");
}

}  // namespace
