#pragma once
// Accepted deviations from playbook positions, kept per document in the memory block's list
// `playbook_exceptions` (front-matter key `tavvel`), and whether the document's own set is
// trusted: empty, or its hash recorded for the document id by this installation.
//
// The list's reader and writer are shared with every other writer of the memory block, so
// entries that cannot be read, and a value that is not a list, survive their writes (the
// unreadable entries move behind the readable ones).
//
// Changes are updates of the document's front matter (update_frontmatter), serialised within
// the process by one lock, across our processes by the lock on the document's folder, and
// against everyone else by the modification-time guard of the final replace. Lock order: this
// module's lock, the folder lock, then the trust registry's lock, which is never held while
// the document is read or written. All operations block: run them off the runtime.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_record.hpp"
#include "filesystem/guarded_replace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::playbook::exceptions {

inline constexpr std::string_view kDocumentNotRead = "The document could not be read.";
inline constexpr std::string_view kPropertiesNotRead =
    "The document's properties could not be read. Fix them in another editor first.";
inline constexpr std::string_view kSaveFirst = "Save the document to keep decisions.";
inline constexpr std::string_view kReadOnly =
    "This document is read-only, so the decision cannot be kept in it.";
inline constexpr std::string_view kCannotSave = "This decision cannot be saved.";
inline constexpr std::string_view kClauseTooLong =
    "This clause is too long to accept for this contract.";
inline constexpr std::string_view kDamagedList =
    "Some exceptions in this document could not be read. Fix them in another editor first.";
inline constexpr std::string_view kReviewFirst =
    "Review the exceptions that came with this file first.";
inline constexpr std::string_view kTooMany =
    "This document has too many exceptions. Remove one first.";
inline constexpr std::string_view kNotSaved = "The decision could not be saved.";
inline constexpr std::string_view kChangedOnDisk =
    "The document changed on disk while the decision was being saved; nothing was written. "
    "Try again.";
inline constexpr std::string_view kChangedSinceShown =
    "The exceptions changed since you looked at them. Review them again.";
inline constexpr std::string_view kNotConfirmed = "The exceptions could not be confirmed.";

// The largest document read (exactly this many bytes is accepted).
inline constexpr std::size_t kMaxDocumentBytes = 20'971'520;
inline constexpr std::size_t kMaxPlaybookChars = 255;
inline constexpr std::size_t kMaxPositionChars = 200;
inline constexpr std::size_t kMaxAcceptedChars = 2000;
inline constexpr std::size_t kMaxNoteChars = 500;
// Readable entries of one document's list, whatever their document.
inline constexpr std::size_t kMaxEntries = 50;

struct PlaybookException {
    std::string document;
    std::string playbook;
    std::string position;
    std::optional<std::string> accepted_text;
    std::optional<std::string> note;
    std::string date;
    // Other keys of the stored entry, written back after `date` in byte order.
    std::map<std::string, util::yaml::Node> extra;
    friend bool operator==(const PlaybookException&, const PlaybookException&) = default;
};

struct ExceptionList {
    std::vector<PlaybookException> entries;
    std::vector<util::yaml::Node> unreadable;   // list elements that are not exceptions
    std::optional<util::yaml::Node> raw_value;  // the value when it is neither list nor null

    bool damaged() const { return !unreadable.empty() || raw_value.has_value(); }
    bool empty() const { return entries.empty() && !damaged(); }
    friend bool operator==(const ExceptionList&, const ExceptionList&) = default;
};

// The stored value read; a missing key is an empty list. Never fails.
ExceptionList read_list(const std::optional<util::yaml::Node>& value);
// The value to store: the raw value when there are no entries, else the entries followed by
// the unreadable elements; nothing for an empty list.
std::optional<util::yaml::Node> write_list(const ExceptionList& list);

// "sha256:" + hex SHA-256 of the entries' compact JSON lines in byte order, joined by "\n".
// An entry that cannot be written as JSON (a number that is not finite) gives an empty line.
std::string exceptions_hash(const std::vector<PlaybookException>& entries);
// The entry as a JSON object, or nothing when it cannot be written as JSON.
std::optional<Json> to_json_value(const PlaybookException& entry);

// The recorded hashes of exception sets; the trust registry holds them.
class ExceptionTrust {
  public:
    virtual ~ExceptionTrust() = default;
    virtual bool exceptions_known(std::string_view document, std::string_view hash) = 0;
    virtual Status record_exceptions(std::string_view document, std::string_view hash) = 0;
    virtual Status forget_exceptions(std::string_view document) = 0;
};

struct OwnTrust {
    bool trusted = true;
    std::string hash;
};
// Trust and hash of the entries whose `document` is `id` byte for byte.
OwnTrust own_trust(const std::vector<PlaybookException>& entries, std::string_view id,
                   ExceptionTrust& trust);

// A document that opens with front matter, as read.
struct DocumentFile {
    filesystem::frontmatter::DocumentFrontmatter frontmatter;
    std::string body;
    std::optional<filesystem::frontmatter::MtimeSnapshot> modified;  // taken before the read
};
// Nothing when the document has no front matter.
Result<std::optional<DocumentFile>> read(const std::filesystem::path& path);
// The same for a text already read, with the snapshot taken before it was read.
Result<std::optional<DocumentFile>> read_text(
    std::string_view text, const filesystem::frontmatter::MtimeSnapshot& snapshot);

struct ExceptionsState {
    std::optional<std::string> document_id;
    std::vector<PlaybookException> exceptions;
    bool trusted = true;
    std::string hash;
};
// {document_id, exceptions, trusted, hash}, document_id null when absent.
Json to_json_value(const ExceptionsState& state);

struct NewException {
    std::string playbook;
    std::string position;
    std::optional<std::string> accepted_text;
    std::optional<std::string> note;
    // The user was told that a document without front matter gets an id for its decisions.
    bool add_id = false;
};

struct ExceptionKey {
    std::string document;
    std::string playbook;
    std::string position;
    std::optional<std::string> accepted_text;
};

Result<ExceptionsState> read_state(const std::filesystem::path& path, ExceptionTrust& trust);
// Changes write only where `scope` lets them: the document is resolved once beneath its root,
// and only the memory block's exception list (and an id the document lacks) is rewritten.
// A document without front matter gets its id from the front matter's id writer first, and
// only when the decision says the user agreed (`add_id`); the body is never rewritten. A
// read-only document is refused, whatever it holds.
Result<ExceptionsState> add(const std::filesystem::path& path, const NewException& decision,
                            ExceptionTrust& trust,
                            const filesystem::frontmatter::WriteScope& scope);
Result<ExceptionsState> remove(const std::filesystem::path& path, const ExceptionKey& key,
                               ExceptionTrust& trust,
                               const filesystem::frontmatter::WriteScope& scope);
Result<ExceptionsState> clear(const std::filesystem::path& path, ExceptionTrust& trust,
                              const filesystem::frontmatter::WriteScope& scope);
Result<ExceptionsState> confirm(const std::filesystem::path& path, std::string_view expected_hash,
                                ExceptionTrust& trust);

namespace test_seam {
// Runs after a change has read the document and built its new text, before the replace;
// tests use it to change the file in between. Empty: nothing runs.
void set_before_replace(std::function<void(const std::filesystem::path&)> hook);
}  // namespace test_seam

}  // namespace tavvel_lib::playbook::exceptions
