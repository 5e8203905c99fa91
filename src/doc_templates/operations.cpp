/*
 * Lists, reads, saves, creates and duplicates templates, and decides which may be deleted. Work on
 * an existing template starts by resolving its id; its text is then split into a front matter
 * mapping and a body. Saving changes the file in place under the folder's lock, while creating and
 * duplicating render a full text and write it under a free name. The modified time handed out by
 * get and save is meant to come back as expected_ms, so that a save can notice that the file
 * changed meanwhile.
 */
#include "doc_templates/operations.hpp"

#include <algorithm>

#include "doc_templates/builtins.hpp"
#include "doc_templates/file_stems.hpp"
#include "doc_templates/library.hpp"
#include "filesystem/beneath.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/paths.hpp"
#include "text/case_fold.hpp"
#include "text/count.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::doc_templates {

namespace fs = std::filesystem;
namespace yaml = util::yaml;
using filesystem::frontmatter::MtimeSnapshot;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNotUtf8 = "The template is not UTF-8 text.";
constexpr std::string_view kTooLarge = "This template is larger than 1 MB.";
constexpr std::string_view kUnreadableProperties =
    "The properties at the top of this file can't be read. Open the file to fix them.";

std::string lower_key(std::string_view name) { return text::lower_full(name); }

// Moves the mapping out of `parts`; the state and the body stay usable, and save relies on both
// afterwards.
Result<yaml::Node> mapping_of(Parts& parts) {
    if (parts.state == FrontState::Invalid) return fail(std::string(kUnreadableProperties));
    return std::move(parts.mapping);
}

std::optional<uint64_t> current_ms(const fs::path& path) {
    const auto snapshot = filesystem::frontmatter::snapshot_mtime(path);
    return snapshot ? ms_of(*snapshot) : std::nullopt;
}

// Works from text already in hand, so save can answer with what it wrote without reading the file
// again.
DocTemplate doc_of(std::string_view id, const fs::path& path, std::string_view text,
                   std::optional<uint64_t> modified_ms) {
    return {summarize(id, path, text), split(text).body, modified_ms};
}

// Writes the new file under the first free name for `stem` and summarises it.
Result<TemplateSummary> write_under_free_name(const fs::path& folder, std::string_view stem,
                                              std::string_view extension, const std::string& text) {
    const std::string id = TRY(free_name(folder, stem, extension));
    const fs::path path = folder / id;
    // If another file takes the name after free_name looked, write_new refuses and the error is
    // returned; the next number isn't tried.
    TRY(write_new(path, text));
    return summarize(id, path, text);
}

// The file's text with only the block's changed keys rewritten and, when the body changed,
// the new body after one blank line, in the line ends of the closing marker.
Result<std::string> edited_text(std::string_view text, const yaml::Node& before,
                                const yaml::Node& after, std::string_view old_body,
                                std::string_view new_body) {
    std::string out = TRY(filesystem::frontmatter::edit_frontmatter(text, before, after));
    // Leading line breaks don't count as a change. A save that touches only properties keeps the
    // body and the spacing before it byte for byte.
    if (strip_leading_breaks(new_body) == old_body) return out;
    // A byte order mark is 3 bytes. It and any leading space are stepped over only to find the
    // block; both stay in the written text.
    const std::size_t mark = std::string_view(out).starts_with(kByteOrderMark) ? 3 : 0;
    const std::string_view opened = text::trim_start_space(std::string_view(out).substr(mark));
    const auto bounds = filesystem::frontmatter::frontmatter_bounds(opened);
    if (!bounds) return fail(std::string(kCouldNotSave));
    // `opened` and the bounds are views into `out`, so the pointer difference is an offset into
    // the whole text, mark included. `out` must not be modified before this point.
    const auto rest_at = static_cast<std::size_t>(bounds->rest.data() - out.data());
    std::string written = out.substr(0, rest_at);
    // If the kept part ends in "---\r\n", another "\r\n" makes the blank line. If it ends in a
    // bare "---", the first "\n" ends the marker line and the second makes the blank line.
    const std::string_view eol = std::string_view(written).ends_with("\r\n") ? "\r\n" : "\n";
    if (!std::string_view(written).ends_with('\n')) written += eol;
    written += eol;
    written += strip_leading_breaks(new_body);
    return written;
}

}  // namespace

Json to_json(const DocTemplate& doc) {
    Json out = to_json(doc.summary);
    out["body"] = doc.body;
    out["modified_ms"] = doc.modified_ms ? Json(*doc.modified_ms) : Json(nullptr);
    return out;
}

std::optional<uint64_t> ms_of(const MtimeSnapshot& snapshot) {
    // Times before the epoch have no unsigned form, so they count as unknown.
    if (snapshot.seconds < 0 || snapshot.nanoseconds < 0) return std::nullopt;
    // 1700000000 s and 123456789 ns give 1700000000123. The fraction is cut, not rounded, and both
    // sides of save's comparison come through here, so equal snapshots give equal values.
    return static_cast<uint64_t>(snapshot.seconds) * 1000 +
           static_cast<uint64_t>(snapshot.nanoseconds) / 1000000;
}

Result<std::vector<TemplateSummary>> list(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A library folder that doesn't exist yet is an empty library, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<TemplateSummary>{};
    if (ec) {
        log::warn("doc_templates: cannot list {}: {}", filesystem::paths::norm(folder),
                  ec.message());
        return fail(std::string(kLibraryNotOpened));
    }
    // The names are collected before any file is opened, because resolve_existing lists the same
    // folder again for each of them.
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::vector<std::pair<std::string, TemplateSummary>> found;
    for (const auto& name : names) {
        // An entry that isn't a readable template is skipped, so one bad file can't hide the rest
        // of the library.
        if (!util::valid_utf8(name)) continue;
        auto path = resolve_existing(folder, name);
        if (!path) continue;
        auto text = read_template(*path);
        if (!text) continue;
        auto summary = summarize(name, *path, *text);
        // The lowered key is a new string made before the pair is built, so the name is read
        // before the summary is moved away.
        found.emplace_back(lower_key(summary.name), std::move(summary));
    }
    // "NDA" and "nda" share a key, so the id decides between them. Ids are unique in a folder,
    // which makes the order independent of the directory's own.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.id < b.second.id;
    });
    std::vector<TemplateSummary> out;
    out.reserve(found.size());
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
}

Result<DocTemplate> get(const fs::path& folder, std::string_view id) {
    const auto path = TRY(resolve_existing(folder, id));
    // The time is taken before the text on purpose. If the file changes in between, the page holds
    // an older time and its save is refused; the other order would pair old text with the new time
    // and let that save overwrite the change.
    const auto modified = current_ms(path);
    const std::string text = TRY(read_template(path));
    return doc_of(id, path, text, modified);
}

Result<DocTemplate> save(const fs::path& folder, std::string_view id, const TemplateUpdate& update,
                         std::optional<uint64_t> expected_ms) {
    const auto path = TRY(resolve_existing(folder, id));
    // The update's name and description are checked before the folder is opened for the change.
    const std::string name = TRY(check_name(update.name));
    std::optional<std::string> description;
    if (update.description) {
        const auto trimmed = text::trim_space(*update.description);
        // A description of nothing but space is treated like an absent one: both reach
        // set_or_remove without a value.
        if (!trimmed.empty()) description = std::string(trimmed);
    }
    if (description && text::char_count(*description) > kMaxDescriptionChars) {
        return fail("A description has at most " + std::to_string(kMaxDescriptionChars) +
                    " characters.");
    }
    // The file the name leads to, in the library's folder, changed through that folder's
    // descriptor under its lock; the page's time is checked against the file as read there.
    std::error_code ec;
    // For a link to another entry of the folder this gives the target, so the real file is updated
    // under its own name.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return fail(std::string(kNotInLibrary));
    auto dir = filesystem::beneath::open_dir_path(real.parent_path());
    if (!dir) return fail(std::string(kNotInLibrary));
    std::string rendered;
    // The checks and the edit run inside the callback, on the text and file status read for this
    // very update. `rendered` lives outside it because the result is built from it once the write
    // is done.
    auto done = filesystem::frontmatter::update_frontmatter_at(
        dir->get(), real.filename().native(), filesystem::paths::norm(path),
        [&](const filesystem::frontmatter::ReadDocument& read)
            -> Result<std::optional<std::string>> {
            // Without an expected time the save goes ahead whatever the file's time is. With one,
            // a file whose time can't be expressed counts as changed.
            if (expected_ms) {
                const auto seen = ms_of(filesystem::frontmatter::snapshot_of(read.st));
                if (!seen || *seen != *expected_ms)
                    return fail(ErrorKind::ChangedOnDisk, std::string(kChangedOnDisk));
            }
            if (!util::valid_utf8(read.text)) return fail(std::string(kNotUtf8));
            Parts parts = split(read.text);
            yaml::Node mapping = TRY(mapping_of(parts));
            // Tested on the text just read, so a file that gained the built-in mark after the page
            // loaded it is refused too.
            if (meta_from_mapping(mapping).builtin) {
                return fail(std::string(
                    "This is a built-in template and can't be changed. Duplicate it to make "
                    "your own."));
            }
            // The untouched mapping is kept beside the edited one, because edited_text needs both
            // to rewrite only the keys that differ.
            yaml::Node edited = mapping;
            yaml::Node& block = template_map(edited);
            set_or_remove(block, "name", name);
            set_or_remove(block, "description", description);
            // An output sent for a playbook is ignored, in line with create, which sets the key
            // only for documents.
            if (kind_of(id) == TemplateKind::Document && update.output) {
                set_or_remove(block, "output", std::string(output_name(*update.output)));
            }
            // A file without a block has nothing to edit in place, so it is rendered whole.
            // Otherwise the existing block is edited, which leaves its unchanged keys as they were
            // written.
            rendered = parts.state == FrontState::Absent
                           ? TRY(render(edited, update.body))
                           : TRY(edited_text(read.text, mapping, edited, parts.body, update.body));
            // The limit applies to the whole file, so a body that would fit alone can still be
            // refused together with its properties.
            TRY(check_size(rendered.size()));
            return std::optional<std::string>(rendered);
        },
        kMaxTemplateBytes);
    if (!done) {
        const auto& [step, error] = done.error();
        switch (step) {
            case filesystem::frontmatter::UpdateStep::Resolve:
                return fail(std::string(kNotInLibrary));
            case filesystem::frontmatter::UpdateStep::Read:
                if (error.is(ErrorKind::NotFound) || error.is(ErrorKind::NotRegularFile)) {
                    return fail(std::string(kNotInLibrary));
                }
                log::warn("doc_templates: cannot read {}: {}", filesystem::paths::norm(path),
                          error.message());
                return fail(std::string(kCouldNotRead));
            case filesystem::frontmatter::UpdateStep::TooLarge:
                return fail(std::string(kTooLarge));
            case filesystem::frontmatter::UpdateStep::Change:
                // Passed on with its kind, so that a caller can tell a changed file from other
                // failures.
                return fail(error);
            case filesystem::frontmatter::UpdateStep::Lock:
            case filesystem::frontmatter::UpdateStep::Write:
                log::warn("doc_templates: save {}: {}", filesystem::paths::norm(path),
                          error.message());
                // A change noticed only at the lock or write step gets the same kind and sentence
                // as the time check in the callback.
                if (error.is(ErrorKind::ChangedOnDisk))
                    return fail(ErrorKind::ChangedOnDisk, std::string(kChangedOnDisk));
                return fail(std::string(kCouldNotSave));
        }
    }
    // The time belongs to the file as just written, so the caller can use it as expected_ms for
    // its next save without a new get.
    return doc_of(id, path, rendered, ms_of(done->snapshot));
}

Result<TemplateSummary> create(const fs::path& folder, TemplateKind kind, std::string_view name,
                               const std::optional<std::string>& body) {
    // Checked before ensure_dir, so a refused name doesn't leave a new folder behind.
    const std::string trimmed = TRY(check_name(name));
    TRY(ensure_dir(folder));
    yaml::Node mapping = yaml::Node::mapping();
    yaml::Node block = yaml::Node::mapping();
    block.set("name", yaml::Node::string(trimmed));
    std::string text_body;
    if (kind == TemplateKind::Playbook) {
        // A given body is used as it stands; the name is filled in only in the blank playbook, and
        // only at the first placeholder.
        if (body) {
            text_body = *body;
        } else {
            text_body = std::string(blank_playbook());
            const auto at = text_body.find(kAgreementNamePlaceholder);
            if (at != std::string::npos) {
                text_body.replace(at, kAgreementNamePlaceholder.size(), trimmed);
            }
        }
    } else {
        block.set("output", yaml::Node::string("md"));
        // Without a body, a document named "Lease" starts as "# Lease" and a line break.
        text_body = body ? *body : "# " + trimmed + "\n";
    }
    mapping.set("template", std::move(block));
    const std::string rendered = TRY(render(mapping, text_body));
    TRY(check_size(rendered.size()));
    const std::string_view extension = kind == TemplateKind::Playbook ? ".playbook.md" : ".md";
    // "Mutual NDA" as a playbook becomes mutual-nda.playbook.md, or mutual-nda-2.playbook.md if
    // that is taken.
    return write_under_free_name(folder, stem_from_name(trimmed), extension, rendered);
}

Result<TemplateSummary> duplicate(const fs::path& folder, std::string_view id) {
    const auto path = TRY(resolve_existing(folder, id));
    const std::string text = TRY(read_template(path));
    const TemplateSummary source = summarize(id, path, text);
    Parts parts = split(text);
    yaml::Node mapping = TRY(mapping_of(parts));
    // "Lease" becomes "Lease (copy)". The cut comes after the suffix is added, so a name near the
    // limit loses part or all of it; the file name still differs.
    const std::string name(text::first_chars(source.name + " (copy)", kMaxNameChars));
    // These keys belong to the source file, not to its copy.
    for (const auto key : {"id", "created", "modified"}) swap_remove(mapping, key);
    yaml::Node& block = template_map(mapping);
    set_or_remove(block, "name", name);
    // Without this mark the copy can be saved and deleted, and restore_builtins won't replace it
    // at a later start.
    swap_remove(block, "builtin");
    swap_remove(block, "version");
    const std::string rendered = TRY(render(mapping, parts.body));
    TRY(check_size(rendered.size()));
    // Taken from the id and not from a constant, so the copy of "Lease.MD" keeps ".MD".
    const std::string_view extension = source.kind == TemplateKind::Playbook
                                           ? std::string_view(id).substr(id.size() - 12)
                                           : std::string_view(id).substr(id.size() - 3);
    return write_under_free_name(folder, copy_stem(id), extension, rendered);
}

// Deletes nothing itself; it returns the path for the caller to remove. The built-in mark is
// inside the file, so a template that can't be read gives its read error and no path.
Result<fs::path> deletable(const fs::path& folder, std::string_view id) {
    const auto path = TRY(resolve_existing(folder, id));
    const std::string text = TRY(read_template(path));
    if (summarize(id, path, text).builtin) {
        return fail("This is a built-in template and can't be deleted.");
    }
    return path;
}

}  // namespace tavvel_lib::doc_templates
