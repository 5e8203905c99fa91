/*
 * Keeps the list of accepted playbook deviations in a document's front matter, and tracks whether
 * the entries that belong to that document are trusted. add, remove and clear each supply a
 * decision to change_list, which reads the document, applies the decision, writes the file and
 * then updates the trust registry, all under one process lock and one folder lock. Trust hangs on
 * a hash of the document's own entries, so any change to them needs a new record. read_state only
 * reports, and confirm records trust for a list without touching the file.
 */
#include "playbook/exceptions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include "filesystem/folder_lock.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "services/documents/memory_block.hpp"
#include "text/case_fold.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"
#include "util/unique_fd.hpp"

namespace tavvel_lib::playbook::exceptions {

namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
using services::memory_block::DocumentMemoryBlock;
using util::yaml::Node;

namespace {

// Serialises every read-modify-write of an exception list in the process.
util::Mutex WRITE_LOCK;

// Guards only the pointer to the test hook. Users copy the pointer under this lock and call the
// hook after releasing it.
util::Mutex g_seam_mutex;
std::shared_ptr<const std::function<void(const fs::path&)>> g_before_replace
    GUARDED_BY(g_seam_mutex);

// Nesting past this is not written as JSON: the writer and the reader recurse.
constexpr int kMaxJsonDepth = 100;

Error message(std::string_view text) { return Error(std::string(text)); }

std::string trimmed(std::string_view text) { return std::string(text::trim_space(text)); }

// A YAML value as JSON; nothing for a number that is not finite or nesting past the bound.
// With `lenient`, such values become null instead.
std::optional<Json> node_json(const Node& node, int depth, bool lenient) {
    // An entry's extra values start at depth 1, so containers may nest 100 deep; a value at depth
    // 101 is refused, or becomes null when lenient.
    if (depth > kMaxJsonDepth) return lenient ? std::optional<Json>(nullptr) : std::nullopt;
    switch (node.kind()) {
        case util::yaml::Kind::Null:
            return Json(nullptr);
        case util::yaml::Kind::Bool:
            return Json(node.as_bool());
        case util::yaml::Kind::Int:
            return Json(node.as_int());
        case util::yaml::Kind::Float:
            // JSON has no form for infinity or NaN.
            if (!std::isfinite(node.as_float()))
                return lenient ? std::optional<Json>(nullptr) : std::nullopt;
            return Json(node.as_float());
        case util::yaml::Kind::String:
            return Json(node.as_string());
        case util::yaml::Kind::Sequence: {
            Json out = Json::array();
            for (const Node& item : node.items()) {
                auto v = node_json(item, depth + 1, lenient);
                // One value that cannot be written fails the whole tree, so a strict caller never
                // gets a partly converted entry.
                if (!v) return std::nullopt;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case util::yaml::Kind::Mapping: {
            Json out = Json::object();
            for (const auto& [key, value] : node.entries()) {
                auto v = node_json(value, depth + 1, lenient);
                if (!v) return std::nullopt;
                out[key] = std::move(*v);
            }
            return out;
        }
    }
    return std::nullopt;
}

// Optional fields are left out when absent rather than written as null. Only the extra values can
// make the conversion fail, and with `lenient` they become null instead, which to_json_value for a
// state relies on.
std::optional<Json> entry_json(const PlaybookException& e, bool lenient) {
    Json out = Json::object();
    out["document"] = e.document;
    out["playbook"] = e.playbook;
    out["position"] = e.position;
    if (e.accepted_text) out["accepted_text"] = *e.accepted_text;
    if (e.note) out["note"] = *e.note;
    out["date"] = e.date;
    for (const auto& [key, value] : e.extra) {
        auto v = node_json(value, 1, lenient);
        if (!v) return std::nullopt;
        out[key] = std::move(*v);
    }
    return out;
}

// Invalid UTF-8 is replaced rather than thrown on, which is what dump does by default.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One stored element read as an exception; nothing when it is not one.
std::optional<PlaybookException> read_entry(const Node& node) {
    PlaybookException e;
    // A null element counts as an entry with empty fields, not as an unreadable one.
    if (node.is_null()) return e;
    if (!node.is_mapping()) return std::nullopt;
    for (const auto& [key, value] : node.entries()) {
        // Each key is routed to a required text field, an optional one, or neither. A known key
        // that is missing leaves its field empty and does not make the entry unreadable.
        std::string* text = key == "document"   ? &e.document
                            : key == "playbook" ? &e.playbook
                            : key == "position" ? &e.position
                            : key == "date"     ? &e.date
                                                : nullptr;
        std::optional<std::string>* optional = key == "accepted_text" ? &e.accepted_text
                                               : key == "note"        ? &e.note
                                                                      : nullptr;
        if (text) {
            // No conversion from other kinds: `position: 3` is an integer node, so the whole
            // element is unreadable and read_list keeps it as it stands.
            if (!value.is_string()) return std::nullopt;
            *text = value.as_string();
        } else if (optional) {
            // An explicit null reads the same as a missing key, so it is not written back.
            if (value.is_null()) {
                optional->reset();
            } else if (value.is_string()) {
                *optional = value.as_string();
            } else {
                return std::nullopt;
            }
        } else {
            // Unknown keys are carried along with their nodes, so that write_entry can put them
            // back and the hash covers them.
            e.extra.insert_or_assign(key, value);
        }
    }
    return e;
}

// The known keys come first in a fixed order and the unknown ones last, so storing an entry can
// reorder its keys. It has to stay in step with read_entry: a known key left out here would be
// lost at the next change.
Node write_entry(const PlaybookException& e) {
    Node map = Node::mapping();
    map.entries().emplace_back("document", Node::string(e.document));
    map.entries().emplace_back("playbook", Node::string(e.playbook));
    map.entries().emplace_back("position", Node::string(e.position));
    if (e.accepted_text)
        map.entries().emplace_back("accepted_text", Node::string(*e.accepted_text));
    if (e.note) map.entries().emplace_back("note", Node::string(*e.note));
    map.entries().emplace_back("date", Node::string(e.date));
    for (const auto& [key, value] : e.extra) map.entries().emplace_back(key, value);
    return map;
}

// A list can hold entries that name another document's id. Those are shown and stored, but they
// take no part in this document's hash or trust.
std::vector<PlaybookException> own_entries(const std::vector<PlaybookException>& entries,
                                           std::string_view id) {
    std::vector<PlaybookException> out;
    for (const auto& e : entries)
        if (e.document == id) out.push_back(e);
    return out;
}

// What makes two entries the same decision. Note and date are not part of it, and an absent
// accepted text equals only another absent one, not an empty string.
bool same_key(const PlaybookException& e, std::string_view document, std::string_view playbook,
              std::string_view position, const std::optional<std::string>& accepted) {
    return e.document == document && e.playbook == playbook && e.position == position &&
           e.accepted_text == accepted;
}

// The local calendar day, ten characters such as 2026-03-09. localtime_r fills a struct of this
// call's own, where localtime would share one between threads.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return std::string(buf, n);
}

// The exception list of a front matter's memory block as it stands in the text; a block
// that is not a mapping holds none.
ExceptionList list_of(const filesystem::frontmatter::DocumentFrontmatter& frontmatter) {
    // Looks at the raw node instead of going through memory_block::from_yaml, so read_state can
    // show the list without the rest of the block being interpreted.
    if (!frontmatter.tavvel || !frontmatter.tavvel->is_mapping()) return {};
    const Node* value = frontmatter.tavvel->find("playbook_exceptions");
    return read_list(value ? std::optional<Node>(*value) : std::nullopt);
}

// A document opened for a change: its file, id, memory block and list.
struct Opened {
    DocumentFile file;
    std::string id;
    DocumentMemoryBlock block;
    ExceptionList list;
};

// The document as read for a change; its failures are this module's sentences.
Result<Opened> open_for_change(const fm::ReadDocument& doc) {
    auto read_back = TRY(read_text(doc.text, fm::snapshot_of(doc.st)));
    // There is no front matter here to hold a list. add can avoid this outcome by running give_id
    // first; remove and clear cannot.
    if (!read_back) return fail(message(kSaveFirst));
    Opened out;
    out.file = std::move(*read_back);
    // Entries refer to the document by id, so a blank one leaves nothing to tie them to.
    if (text::trim_space(out.file.frontmatter.id).empty()) return fail(message(kSaveFirst));
    out.id = out.file.frontmatter.id;
    if (out.file.frontmatter.tavvel) {
        auto block = services::memory_block::from_yaml(*out.file.frontmatter.tavvel);
        // Stop here rather than go on with an empty block, as writing that back would drop the
        // stored memory.
        if (!block) return fail(message(kPropertiesNotRead));
        out.block = std::move(*block);
    }
    out.list = read_list(out.block.playbook_exceptions);
    return out;
}

void warn_registry() {
    log::warn(
        "[tavvel_lib::playbook::exceptions] exceptions: the trust registry could not be "
        "updated");
}

// The new text of the document with `list` stored, the rest of the file as it stands.
Result<std::optional<std::string>> changed_text(const fs::path& path, const fm::ReadDocument& read,
                                                const Opened& doc, const ExceptionList& list) {
    // The replace would go through a file its owner may not write; say so instead.
    if ((read.st.st_mode & S_IWUSR) == 0) return fail(message(kReadOnly));
    // A copy, because doc.block is still needed below as the state before the change.
    DocumentMemoryBlock block = doc.block;
    block.playbook_exceptions = write_list(list);
    // The block as read, its memory in the form the changed one is written in; an id the
    // document lacks (read as a fresh one) is stored, as the entries refer to it.
    filesystem::frontmatter::DocumentFrontmatter before = doc.file.frontmatter;
    // Both sides pass through to_yaml, so a mere difference in how the file spells its memory does
    // not count as a change beside the list.
    if (before.tavvel) before.tavvel = services::memory_block::to_yaml(doc.block);
    filesystem::frontmatter::DocumentFrontmatter after = doc.file.frontmatter;
    // When the list was the last thing stored, the memory block goes away altogether instead of
    // staying behind empty.
    if (block.nothing_to_store()) {
        after.tavvel.reset();
    } else {
        after.tavvel = services::memory_block::to_yaml(block);
    }
    auto text = fm::edit_frontmatter_record(read.text, before, after, {"id"});
    if (!text) return fail(message(kNotSaved));
    std::shared_ptr<const std::function<void(const fs::path&)>> hook;
    {
        util::MutexLock seam(g_seam_mutex);
        hook = g_before_replace;
    }
    // Runs once the new text is ready but before it is handed back for writing, so a test can
    // alter the file in between. The seam lock is already released, so the hook may call
    // set_before_replace itself.
    if (hook && *hook) (*hook)(path);
    return std::optional<std::string>(std::move(*text));
}

// The state after a change was written: the trust registry learns the new hash, or forgets a
// document that has no entries of its own any more.
ExceptionsState after_change(const Opened& doc, const ExceptionList& list, bool prior_trust,
                             ExceptionTrust& trust) {
    // The hash covers only the document's own entries, while the returned state lists all of them.
    const auto own = own_entries(list.entries, doc.id);
    ExceptionsState state;
    state.document_id = doc.id;
    state.exceptions = list.entries;
    state.hash = exceptions_hash(own);
    if (!own.empty()) {
        state.trusted = false;
        // A change passes on the trust that was there before and does not create any: an untrusted
        // list that was edited stays untrusted under its new hash.
        if (prior_trust) {
            if (trust.record_exceptions(doc.id, state.hash)) {
                state.trusted = true;
            } else {
                // The file is already written, so this is not reported as a failed change. The
                // state says untrusted instead, and confirm can record the hash later.
                warn_registry();
            }
        }
    } else {
        // Without own entries there is nothing to vouch for, so the result is trusted even if the
        // registry could not drop its record. own_trust judges an empty list the same way.
        if (!trust.forget_exceptions(doc.id)) warn_registry();
        state.trusted = true;
    }
    return state;
}

// What one change decides from the document as read: the new list and the trust the
// document's own entries had before it.
struct Decided {
    ExceptionList list;
    // Matters only while own entries remain after the change; without them after_change forgets
    // the document whatever this says.
    bool prior_trust = true;
};
using Decide = std::function<Result<Decided>(const Opened&)>;

// One change as one update of the front matter, under this module's lock and the folder's
// lock, which is held until the trust registry has learnt the outcome.
Result<ExceptionsState> change_list(const fs::path& path, const fm::WriteScope& scope,
                                    const Decide& decide, ExceptionTrust& trust) {
    // Held to the end of the function, so a confirm in this process cannot run between the file's
    // replacement and the registry's update.
    util::MutexLock lock(WRITE_LOCK);
    // One snapshot serves both the path check and the update, so the two are judged by the same
    // rules even if the configuration changes meanwhile.
    const auto snapshot = scope.guard.snapshot(scope.config);
    auto target = scope.guard.resolve_write(path, snapshot);
    if (!target) return fail(target.error());
    // Without a parent folder there is no document to read and no folder to lock.
    if (target->parent_missing) return fail(message(kDocumentNotRead));
    auto folder = filesystem::FolderLock::take(target->parent.get());
    if (!folder) return fail(message(kNotSaved));
    // Filled by the callback below and kept outside it, because after_change needs the document
    // and list the written text was made from. They are read only once the update has succeeded.
    std::optional<Opened> doc;
    std::optional<Decided> decided;
    auto done = fm::update_frontmatter_at(
        target->parent.get(), target->leaf, filesystem::paths::norm(path),
        [&](const fm::ReadDocument& read) -> Result<std::optional<std::string>> {
            doc = TRY(open_for_change(read));
            // The decision is made on the text that this update has just read, not on an earlier
            // read, so checks of trust, damage and size hold for the list being replaced.
            decided = TRY(decide(*doc));
            return changed_text(path, read, *doc, decided->list);
        },
        kMaxDocumentBytes, &snapshot.judge);
    if (!done) {
        const auto& [step, error] = done.error();
        switch (step) {
            case fm::UpdateStep::Resolve:
                // Passed on as it is, unlike the read and write steps below, whose errors are
                // replaced by this module's own sentences.
                return fail(error);
            case fm::UpdateStep::Read:
            case fm::UpdateStep::TooLarge:
                return fail(message(kDocumentNotRead));
            case fm::UpdateStep::Change:
                // These come from the callback and already carry the sentence for the reader, such
                // as a damaged list or too many entries.
                return fail(error);
            case fm::UpdateStep::Lock:
            case fm::UpdateStep::Write:
                // Kept apart from other write failures, so the reader learns that someone else
                // changed the file and not merely that saving failed.
                if (error.is(ErrorKind::ChangedOnDisk)) return fail(message(kChangedOnDisk));
                log::debug("exceptions: replace refused: {}", error.message());
                return fail(message(kNotSaved));
        }
    }
    return after_change(*doc, decided->list, decided->prior_trust, trust);
}

// A document without front matter gets its id from the id writer, which adds a block above
// the body and leaves the body's bytes as they are. A file that opens with a block is left to
// the change itself: it stores an id the block lacks, or says why the block cannot be read.
Status give_id(const fs::path& path, const fm::WriteScope& scope) {
    auto file = TRY(read(path));
    // Any file that read accepts with front matter needs nothing here.
    if (file) return ok();
    struct stat st {};
    // Asked before the id writer runs, to give the plain reason. If stat itself fails, the id
    // writer is left to report the problem.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0)
        return fail(message(kReadOnly));
    auto id = fm::ensure_frontmatter_id(path, scope);
    if (!id) {
        log::debug("exceptions: the id was not written: {}", id.error().message());
        if (id.error().is(ErrorKind::ChangedOnDisk)) return fail(message(kChangedOnDisk));
        // A refusal keeps the write guard's own sentence instead of the general one about saving.
        if (id.error().is(ErrorKind::Refused)) return fail(filesystem::write_guard::refusal());
        return fail(message(kNotSaved));
    }
    return ok();
}

}  // namespace

// Sorts the stored value into three cases: absent or null is an empty list, something other than a
// sequence is kept whole in raw_value, and a sequence is split into entries and elements that
// cannot be read. Nothing is dropped silently, so write_list can put the odd parts back.
ExceptionList read_list(const std::optional<Node>& value) {
    ExceptionList list;
    if (!value || value->is_null()) return list;
    if (!value->is_sequence()) {
        list.raw_value = *value;
        return list;
    }
    for (const Node& item : value->items()) {
        if (auto entry = read_entry(item)) {
            list.entries.push_back(std::move(*entry));
        } else {
            list.unreadable.push_back(item);
        }
    }
    return list;
}

// The counterpart of read_list. A value that was no sequence goes back untouched as long as there
// are no entries, and nothing at all means the key is left out. Unreadable elements are placed
// after the entries, so a stored [bad, A] comes back as [A, bad].
std::optional<Node> write_list(const ExceptionList& list) {
    if (list.entries.empty() && list.raw_value) return list.raw_value;
    if (list.entries.empty() && list.unreadable.empty()) return std::nullopt;
    Node seq = Node::sequence();
    for (const auto& e : list.entries) seq.push_back(write_entry(e));
    for (const auto& raw : list.unreadable) seq.push_back(raw);
    return seq;
}

// Strict: gives nothing when an extra value is not finite or is nested too deep.
std::optional<Json> to_json_value(const PlaybookException& entry) {
    return entry_json(entry, false);
}

std::string exceptions_hash(const std::vector<PlaybookException>& entries) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& e : entries) {
        auto json = entry_json(e, false);
        lines.push_back(json ? compact(*json) : std::string());
    }
    // Sorted, so the order of entries in the file does not matter: [A, B] and [B, A] give the same
    // hash. Repeats do count, as each adds a line.
    std::sort(lines.begin(), lines.end());
    util::Sha256 sha;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator cannot occur inside a line, because JSON escapes a newline within a
        // string. No entries at all hash as empty input.
        if (i) sha.update("\n");
        sha.update(lines[i]);
    }
    return "sha256:" + sha.finish_hex();
}

// A document with no own entries is trusted without asking the registry. Otherwise the registry
// must know this exact hash for this id, and own entries under an empty id are never trusted. With
// two entries for this id and one for another, the hash covers the two.
OwnTrust own_trust(const std::vector<PlaybookException>& entries, std::string_view id,
                   ExceptionTrust& trust) {
    const auto own = own_entries(entries, id);
    OwnTrust out;
    out.hash = exceptions_hash(own);
    out.trusted = own.empty() || (!id.empty() && trust.exceptions_known(id, out.hash));
    return out;
}

Result<std::optional<DocumentFile>> read(const fs::path& path) {
    // Without blocking: a pipe or device in the document's place is judged, not waited on.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(message(kDocumentNotRead));
    struct stat st {};
    // Judged on the open descriptor and not on the path, so the file that is checked is the one
    // that is read, even if the path is replaced in between.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes)
        return fail(message(kDocumentNotRead));
    // The snapshot of the file that is read, taken before its bytes.
    const fm::MtimeSnapshot snapshot = fm::snapshot_of(st);
    auto text = util::read_regular_fd(fd.get(), st, kMaxDocumentBytes);
    if (!text) return fail(message(kDocumentNotRead));
    return read_text(*text, snapshot);
}

Result<std::optional<DocumentFile>> read_text(std::string_view text,
                                              const fm::MtimeSnapshot& snapshot) {
    if (!util::valid_utf8(text)) return fail(message(kDocumentNotRead));
    // Success without a document: the text has no front matter, which callers treat differently
    // from a file that cannot be read. Leading space is ignored for this test only; the parser
    // gets the full text.
    if (!fm::frontmatter_bounds(text::trim_start_space(text))) return std::optional<DocumentFile>{};
    auto parsed = fm::parse_frontmatter(text);
    if (!parsed) return fail(message(kPropertiesNotRead));
    DocumentFile file;
    file.frontmatter = std::move(parsed->first);
    file.body = std::move(parsed->second);
    file.modified = snapshot;
    return std::optional<DocumentFile>(std::move(file));
}

Json to_json_value(const ExceptionsState& state) {
    Json out = Json::object();
    out["document_id"] = state.document_id ? Json(*state.document_id) : Json(nullptr);
    Json list = Json::array();
    // Lenient conversion puts null in place of what JSON cannot hold, so there is a value to
    // dereference for each entry and one odd field does not hide the list from the reader.
    for (const auto& e : state.exceptions) list.push_back(*entry_json(e, true));
    out["exceptions"] = std::move(list);
    out["trusted"] = state.trusted;
    out["hash"] = state.hash;
    return out;
}

// Takes no lock of its own: confirm calls it while holding WRITE_LOCK, so locking that here would
// deadlock.
Result<ExceptionsState> read_state(const fs::path& path, ExceptionTrust& trust) {
    auto file = TRY(read(path));
    ExceptionsState state;
    if (!file) {
        // The hash of an empty list, so that a document without front matter still has a hash for
        // confirm to compare.
        state.hash = exceptions_hash({});
        return state;
    }
    const std::string& stored = file->frontmatter.id;
    const bool has_id = !text::trim_space(stored).empty();
    // A blank id is reported as none, and the same emptiness is passed to own_trust below.
    if (has_id) state.document_id = stored;
    state.exceptions = list_of(file->frontmatter).entries;
    const OwnTrust own = own_trust(state.exceptions, has_id ? stored : std::string_view(), trust);
    state.trusted = own.trusted;
    state.hash = own.hash;
    return state;
}

// Checks the request before touching the file, then stores it as a new entry or in place of the
// same decision made earlier.
Result<ExceptionsState> add(const fs::path& path, const NewException& decision,
                            ExceptionTrust& trust, const fm::WriteScope& scope) {
    const std::string playbook = trimmed(decision.playbook);
    const std::string position = trimmed(decision.position);
    const std::size_t playbook_chars = text::char_count(playbook);
    // Must be a bare file name, so path separators are refused. The ending is compared in lower
    // case, so "NDA.PLAYBOOK.MD" passes.
    if (playbook_chars == 0 || playbook_chars > kMaxPlaybookChars ||
        playbook.find_first_of("/\\") != std::string::npos ||
        !text::lower_full(playbook).ends_with(".playbook.md"))
        return fail(message(kCannotSave));
    const std::size_t position_chars = text::char_count(position);
    if (position_chars == 0 || position_chars > kMaxPositionChars)
        return fail(message(kCannotSave));
    std::optional<std::string> accepted;
    if (decision.accepted_text) {
        std::string t = trimmed(*decision.accepted_text);
        // Refused rather than cut, as the note is below: the accepted text is part of the entry's
        // key, and a shortened one would stand for a different clause.
        if (text::char_count(t) > kMaxAcceptedChars) return fail(message(kClauseTooLong));
        // Blank text is stored as absent, so both forms of the request lead to the same key.
        if (!t.empty()) accepted = std::move(t);
    }

    std::optional<std::string> note;
    if (decision.note) {
        std::string trimmed_note = trimmed(*decision.note);
        if (!trimmed_note.empty()) note = text::first_chars(trimmed_note, kMaxNoteChars);
    }
    // Has to come before change_list, which refuses a document without front matter. An id written
    // here stays in the file even if the change is then refused.
    if (decision.add_id) TRY(give_id(path, scope));
    return change_list(
        path, scope,
        [&](const Opened& doc) -> Result<Decided> {
            if (doc.list.damaged()) return fail(message(kDamagedList));
            // A change records the hash of all own entries together. Adding to an untrusted list
            // and then recording it would vouch for the older entries too, so these must be
            // confirmed first.
            if (!own_trust(doc.list.entries, doc.id, trust).trusted) {
                return fail(message(kReviewFirst));
            }
            PlaybookException fresh;
            fresh.document = doc.id;
            fresh.playbook = playbook;
            fresh.position = position;
            fresh.accepted_text = accepted;
            fresh.note = note;
            fresh.date = today();

            ExceptionList list = doc.list;
            // Accepting the same text again refreshes the entry where it stands, with the new note
            // and today's date; unknown keys of the old entry are not carried over.
            auto same = std::find_if(list.entries.begin(), list.entries.end(), [&](const auto& e) {
                return same_key(e, fresh.document, fresh.playbook, fresh.position,
                                fresh.accepted_text);
            });
            if (same != list.entries.end()) {
                *same = std::move(fresh);
            } else {
                // The limit counts all readable entries, those of other documents included.
                // Replacing an entry is still possible when the list is full.
                if (list.entries.size() >= kMaxEntries) return fail(message(kTooMany));
                list.entries.push_back(std::move(fresh));
            }
            // Trust is known to hold here, since the check above returned otherwise.
            return Decided{std::move(list), true};
        },
        trust);
}

Result<ExceptionsState> remove(const fs::path& path, const ExceptionKey& key, ExceptionTrust& trust,
                               const fm::WriteScope& scope) {
    return change_list(
        path, scope,
        [&](const Opened& doc) -> Result<Decided> {
            if (doc.list.damaged()) return fail(message(kDamagedList));
            // Measured on the list before anything is erased, as the hash changes with the
            // entries. Unlike add, this goes ahead on an untrusted list, which then stays
            // untrusted while own entries remain.
            const bool prior = own_trust(doc.list.entries, doc.id, trust).trusted;
            ExceptionList list = doc.list;
            // Takes out every entry with this key, repeats included. No match is not an error.
            std::erase_if(list.entries, [&](const PlaybookException& e) {
                return same_key(e, key.document, key.playbook, key.position, key.accepted_text);
            });
            return Decided{std::move(list), prior};
        },
        trust);
}

// Empties the list whatever its condition: unreadable elements, a value that was no sequence and
// entries of other documents go too. Without a check for damage, it is the way out when add and
// remove refuse a damaged list.
Result<ExceptionsState> clear(const fs::path& path, ExceptionTrust& trust,
                              const fm::WriteScope& scope) {
    return change_list(
        path, scope,
        [](const Opened&) -> Result<Decided> {
            return Decided{ExceptionList{}, true};
        },
        trust);
}

Result<ExceptionsState> confirm(const fs::path& path, std::string_view expected_hash,
                                ExceptionTrust& trust) {
    // Keeps this process's own changes out between reading the list and recording its hash.
    util::MutexLock lock(WRITE_LOCK);
    ExceptionsState state = TRY(read_state(path, trust));
    // Ties the confirmation to the list the caller saw: if the own entries have changed since, the
    // hash differs and nothing is recorded.
    if (expected_hash != state.hash) return fail(message(kChangedSinceShown));
    if (!state.document_id) return state;
    const bool any_own =
        std::any_of(state.exceptions.begin(), state.exceptions.end(),
                    [&](const PlaybookException& e) { return e.document == *state.document_id; });
    // Nothing to record: own_trust already counts a document without own entries as trusted.
    if (!any_own) return state;
    if (!trust.record_exceptions(*state.document_id, state.hash))
        return fail(message(kNotConfirmed));
    state.trusted = true;
    return state;
}

namespace test_seam {

// An empty function removes the hook. A change that has already copied the old pointer keeps that
// hook alive until it is done with it.
void set_before_replace(std::function<void(const fs::path&)> hook) {
    util::MutexLock seam(g_seam_mutex);
    g_before_replace =
        hook ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook))
             : nullptr;
}

}  // namespace test_seam

}  // namespace tavvel_lib::playbook::exceptions
