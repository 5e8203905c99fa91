/*
 * Carries one change of a document's memory block from the chat to the file. The asynchronous
 * entry runs the synchronous one on the blocking pool; that one filters the path and calls
 * write_once up to kAttempts times. Each attempt hands update_frontmatter a callback that parses
 * the text just read, mutates a copy of the block and returns the new text, or nothing to leave
 * the file alone. A MemoryWrite comes back only after a reported write; refusals, failures and
 * changes without effect all end as nullopt.
 */
#include "services/chat/memory_persist.hpp"

#include <exception>
#include <future>
#include <string_view>
#include <utility>

#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/write_guard.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat {

namespace {

namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
using memory_block::DocumentMemoryBlock;

// What the front end names an editor buffer that has no file yet.
constexpr std::string_view kUnsavedPrefix = "virtual://";
// How many times the file is read and written when another writer keeps changing it.
constexpr int kAttempts = 2;

// A path the write guard can judge: a file's, absolute, with no NUL byte inside.
bool usable_path(const std::string& file_path) {
    // Tested before the absolute-path check, which would refuse such a name too, so that the log
    // gives the real reason.
    if (file_path.starts_with(kUnsavedPrefix)) {
        log::warn("[Chat] Memory block not persisted for an unsaved buffer: {}",
                  util::debug_quoted(file_path));
        return false;
    }
    // System calls take a path as a C string and would stop at the NUL, so "/a/b.md" followed by
    // NUL and more text would name another file than the one judged.
    if (file_path.find('\0') != std::string::npos || !fs::path(file_path).is_absolute()) {
        log::warn("[Chat] Memory block not persisted, the path is not absolute: {}",
                  util::debug_quoted(file_path));
        return false;
    }
    return true;
}

// At most one member is set. Both empty means there was nothing to write or the failure is already
// logged, and the caller does not try again.
struct Attempt {
    std::optional<MemoryWrite> write;
    // The guarded replace found the file changed since it was read: its refusal.
    std::optional<Error> changed;
};

// The new text of the file, or nothing (each reason logged) when the block is not to change.
std::optional<std::string> changed_text(const fm::ReadDocument& doc, const std::string& shown,
                                        const MemoryMutation& mutation,
                                        std::optional<MemoryWrite>& change) {
    if (!util::valid_utf8(doc.text)) {
        log::warn(
            "[Chat] Failed to read file for memory block persistence: The file is not valid "
            "UTF-8 text.");
        return std::nullopt;
    }
    auto parsed = fm::parse_frontmatter(doc.text);
    // Starts as an empty block, which stands for a front matter that has no block yet. Only a
    // block that is present but unreadable turns this into an error, so it is never overwritten
    // with a fresh one.
    Result<DocumentMemoryBlock> stored = DocumentMemoryBlock{};
    if (parsed && parsed->first.tavvel) stored = memory_block::from_yaml(*parsed->first.tavvel);
    if (!parsed || !stored) {
        log::warn("[Chat] File has no readable frontmatter, memory block not persisted: {}", shown);
        return std::nullopt;
    }
    // Both halves start as the stored block and the mutation touches only the second, so comparing
    // them shows whether it had any effect.
    MemoryWrite write{*stored, *stored};
    mutation(write.after);
    // A language tag for a block that already has a language, for instance, leaves both halves
    // equal, and the file is not touched.
    if (write.after == write.before || write.after.nothing_to_store()) return std::nullopt;

    // The block as read, in the form the new one is written in, so that its keys the
    // mutation left alone keep their lines.
    fm::DocumentFrontmatter before = parsed->first;
    // Without a stored block this stays unset, so the two records differ by the whole new block.
    if (before.tavvel) before.tavvel = memory_block::to_yaml(write.before);
    fm::DocumentFrontmatter after = parsed->first;
    after.tavvel = memory_block::to_yaml(write.after);
    auto combined = fm::edit_frontmatter_record(doc.text, before, after);
    if (!combined) {
        log::warn("[Chat] Failed to serialize updated frontmatter: {}",
                  combined.error().full_message());
        return std::nullopt;
    }
    // A document the next read would refuse is never written.
    if (combined->size() > filesystem::kMaxDocumentBytes) {
        log::warn(
            "[Chat] Failed to write memory block to file: The document would be larger than "
            "the 64 MiB limit.");
        return std::nullopt;
    }
    // Set only on the path that returns text, so a change is never reported for an attempt that
    // was turned down above.
    change = std::move(write);
    return std::move(*combined);
}

// One read-modify-write under the folder's lock, at the file the write guard resolved.
Attempt write_once(const fs::path& path, const std::string& shown, const MemoryMutation& mutation,
                   const MemoryFiles& files) {
    // Filled by the callback through its reference and handed out only once the update reports a
    // write.
    std::optional<MemoryWrite> change;
    // Both pointers are dereferenced unchecked here; persist_memory_change_sync has refused null
    // ones before the first attempt.
    const fm::WriteScope scope{*files.guard, *files.config};
    auto done = fm::update_frontmatter(
        path, scope, [&](const fm::ReadDocument& doc) -> Result<std::optional<std::string>> {
            // Drops what an earlier call of the callback may have left, so the change belongs to
            // the text returned last.
            change.reset();
            auto text = changed_text(doc, shown, mutation, change);
            if (text && files.before_write) files.before_write(path);
            return text;
        });
    if (!done) {
        const auto& [step, error] = done.error();
        // Resolve, Read and TooLarge log their own message and return; the cases that break share
        // the write warning below the switch.
        switch (step) {
            case fm::UpdateStep::Resolve:
                log::warn("[Chat] Memory block not persisted to {}: {}", shown,
                          error.full_message());
                return {};
            case fm::UpdateStep::Read:
            case fm::UpdateStep::TooLarge:
                log::warn("[Chat] Failed to read file for memory block persistence: {}",
                          error.full_message());
                return {};
            case fm::UpdateStep::Write:
                // Not logged here, since the next attempt may succeed; the caller logs the last
                // refusal when the attempts run out.
                if (error.is(ErrorKind::ChangedOnDisk)) return {std::nullopt, error};
                break;
            case fm::UpdateStep::Lock:
            case fm::UpdateStep::Change:
                break;
        }
        log::warn("[Chat] Failed to write memory block to file: {}", error.full_message());
        return {};
    }
    // An update that ended without error but wrote nothing, as when the mutation changed no value,
    // is neither reported nor retried.
    if (!done->written) return {};
    log::info("[Chat] Memory block persisted to file: {}", shown);
    return {std::move(change), std::nullopt};
}

}  // namespace

// The returned function copies from its captured tag and never moves out of it, because it runs
// once per attempt, each time on a freshly read block. A second attempt therefore still finds all
// the values.
MemoryMutation memory_tag_mutation(DocumentMemoryBlock tag) {
    return [tag = std::move(tag)](DocumentMemoryBlock& block) {
        if (!block.document_type) block.document_type = tag.document_type;
        if (!block.language) block.language = tag.language;
        if (!block.tone) block.tone = tag.tone;
    };
}

MemoryMutation constraint_tags_mutation(std::vector<std::string> rules) {
    return [rules = std::move(rules)](DocumentMemoryBlock& block) {
        // Duplicates and the limit on the number of rules are left to add_constraint; the loop
        // only fixes the order.
        for (const auto& rule : rules) block.add_constraint(rule);
    };
}

MemoryMutation evicted_requests_mutation(std::vector<RoleMessage> messages) {
    return [messages = std::move(messages)](DocumentMemoryBlock& block) {
        std::vector<memory_block::RoleText> views;
        views.reserve(messages.size());
        // The closure owns the messages for the whole call, so the strings behind these entries
        // outlive the extraction.
        for (const auto& m : messages) views.push_back({m.role, m.content});
        memory_block::extract_updates(views, block);
    };
}

std::optional<MemoryWrite> persist_memory_change_sync(const std::string& file_path,
                                                      const MemoryMutation& mutation,
                                                      const MemoryFiles& files) {
    if (!usable_path(file_path)) return std::nullopt;
    const std::string shown = util::debug_quoted(file_path);
    if (!files.guard || !files.config) {
        log::warn("[Chat] Memory block not persisted to {}: the write guard is not available.",
                  shown);
        return std::nullopt;
    }
    const fs::path path(file_path);
    std::optional<Error> changed;
    // With two attempts, a first ChangedOnDisk leads to a new read and the mutation applied to the
    // newer block; a second one leaves the loop. Any other outcome returns at once.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Attempt outcome = write_once(path, shown, mutation, files);
        if (!outcome.changed) return std::move(outcome.write);
        changed = std::move(outcome.changed);
    }
    // Always set here: the loop runs at least once and goes on only after storing a refusal. This
    // relies on kAttempts being at least 1.
    log::warn("[Chat] Failed to write memory block to file: {}", changed->full_message());
    return std::nullopt;
}

// Takes the mutation and the files by value so that the job can own them: it may still be running
// when the wait below ends, and must not refer to the caller's objects.
std::optional<MemoryWrite> persist_memory_change(runtime::Runtime& runtime,
                                                 const std::optional<std::string>& file_path,
                                                 MemoryMutation mutation, MemoryFiles files) {
    if (!file_path) {
        log::debug(
            "[Chat] No file_path \u2014 memory block not persisted (file is source of truth)");
        return std::nullopt;
    }
    // Brings a timeout and an exception from the job into one Result, so both are logged in one
    // place and neither reaches the chat turn.
    auto joined = [&]() -> Result<std::optional<MemoryWrite>> {
        // Work dropped by a runtime that is shutting down leaves a broken promise behind.
        auto job = runtime.spawn_blocking(
            [path = *file_path, mutation = std::move(mutation), files = std::move(files)] {
                return persist_memory_change_sync(path, mutation, files);
            });
        // Ending the wait does not cancel the job, so nothing returned after a timeout does not
        // prove that the file stayed the same.
        if (job.wait_for(kMemoryWriteLimit) != std::future_status::ready) {
            return fail(std::string("the write did not finish in time."));
        }
        try {
            return job.get();
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    }();
    if (!joined) {
        log::warn("[Chat] memory-block persist task join failed: {}",
                  joined.error().full_message());
        return std::nullopt;
    }
    // May still be empty: the job ended normally but persisted nothing, and has logged the reason
    // if there was one to tell.
    return std::move(*joined);
}

}  // namespace tavvel_lib::services::chat
