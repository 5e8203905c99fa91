/*
 * Brings the tavvels folder in line with the embedded YAML texts. For each table row the restore
 * pass compares the file on disk with the embedded record and decides two things: whether to
 * write, and whether the old file must first be moved aside. The backup comes before the write,
 * and a failed backup skips the row and leaves its file in place. Trouble with one row is logged
 * and the loop goes on; only a failure to prepare the folder ends the whole call.
 */
#include "tavvels/builtin.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "filesystem/file_io.hpp"
#include "resources/resources.hpp"
#include "tavvels/storage.hpp"
#include "tavvels/types.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::tavvels::builtin {
namespace fs = std::filesystem;
using types::Tavvel;

namespace {

// The order here is the order of the table and of restoring. Each id is also a file name, in the
// resources and in the tavvels folder, so after a rename the old file stays behind untouched.
constexpr std::string_view kIds[] = {"summarize",          "expand",
                                     "simplify",           "refine",
                                     "change-tone",        "continue-writing",
                                     "generate-title",     "action-items",
                                     "extract-key-points", "generate-tags",
                                     "fix-grammar",        "analyze-and-translate",
                                     "risk-assessment",    "plain-language-notes",
                                     "translate",          "playbook-check",
                                     "draft-playbook"};

std::array<BuiltinTavvel, 17> make_table() {
    std::array<BuiltinTavvel, 17> table{};
    // The array size drives the loop, so a new id needs the 17 raised in the table's type as well
    // as an entry in `kIds`.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string path = fmt::format("tavvels/{}.yaml", kIds[i]);
        auto text = resources::find(path);
        TAVVEL_VERIFY(text.has_value(), "every built-in tavvel has its embedded text");
        table[i] = BuiltinTavvel{kIds[i], text.value_or(std::string_view())};
    }
    return table;
}

std::string shown(const fs::path& p) { return util::debug_quoted(util::lossy_utf8(p.string())); }

// What a user may have changed: everything but the version, the flag and the times.
bool same_content(Tavvel a, Tavvel b) {
    for (Tavvel* t : {&a, &b}) {
        t->meta.version.clear();
        t->meta.builtin = false;
        t->meta.created = t->meta.updated = util::SystemTime{};
        t->loaded_from.reset();
    }
    return a == b;
}

// Moves the file at `target` aside as NAME.bak, or NAME.<UTC time>[.N].bak when taken.
// Gives where it went; an empty path when nothing was there any more.
Result<fs::path> back_up(const fs::path& target) {
    const std::string stamp = [] {
        std::string t = util::format_rfc3339(std::chrono::system_clock::now());
        std::string out;
        for (char c : t) {
            if (c != '-' && c != ':') out += c;
        }
        return out;
    }();
    // Names are tried from plain to specific: `translate.yaml.bak`, then one with the time stamp,
    // then the stamp with numbers 2 to 99. Only a taken name moves on to the next; any other
    // outcome ends the search.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = target;
        if (attempt == 0) {
            candidate += ".bak";
        } else if (attempt == 1) {
            candidate += "." + stamp + ".bak";
        } else {
            candidate += fmt::format(".{}.{}.bak", stamp, attempt);
        }
        const int err = filesystem::rename_no_replace(target, candidate);
        if (err == 0) return candidate;
        if (err == ENOENT) return fs::path();
        if (err != EEXIST) {
            return fail(fmt::format("The file could not be moved to {}: {}", shown(candidate),
                                    filesystem::system_error_text(err)));
        }
    }
    return fail("No free backup name was found beside the file.");
}

}  // namespace

const std::array<BuiltinTavvel, 17>& builtin_tavvels() {
    static const std::array<BuiltinTavvel, 17> table = make_table();
    return table;
}

bool is_playbook_tavvel(std::string_view id) {
    for (auto p : PLAYBOOK_TAVVEL_IDS) {
        if (p == id) return true;
    }
    return false;
}

Result<std::size_t> restore_builtins_with(const filesystem::TavvelConfig& config,
                                          bool playbook_enabled) {
    TRY(storage::ensure_directories(config));
    const fs::path dir = storage::tavvels_dir(config);
    std::size_t count = 0;
    for (const auto& row : builtin_tavvels()) {
        // With the switch off these rows are passed over, not deleted: files already in the folder
        // stay.
        if (!playbook_enabled && is_playbook_tavvel(row.id)) continue;
        const fs::path target = dir / (std::string(row.id) + ".yaml");
        auto embedded = types::tavvel_from_yaml(row.text);

        bool restore = false;
        // Whether the file there must be kept as a backup before it is replaced.
        bool keep_old = false;
        std::error_code ec;
        // Looks at the name itself and does not follow a link, so a link to nothing counts as a
        // file that is there.
        const auto status = fs::symlink_status(target, ec);
        if (ec || !fs::exists(status)) {
            restore = true;
        } else {
            auto text = filesystem::read_whole_file(target, filesystem::kMaxAppFileBytes);
            if (text && !util::valid_utf8(*text)) text = fail("The file is not valid UTF-8 text.");
            if (!text) {
                log::warn("Cannot read bundled tavvel {} from disk: {} — restoring from embedded",
                          row.id, text.error().message());
                restore = keep_old = true;
            } else if (auto on_disk = types::tavvel_from_yaml(*text); !on_disk) {
                log::warn("Bundled tavvel {} on disk does not parse: {} — restoring from embedded",
                          row.id, on_disk.error().message());
                restore = keep_old = true;
            } else if (on_disk->meta.builtin && embedded &&
                       on_disk->meta.version != embedded->meta.version) {
                log::info(
                    "Bundled tavvel {} on disk is stale (v{} → v{}) — restoring from embedded",
                    row.id, on_disk->meta.version, embedded->meta.version);
                // Any difference in version counts, newer or older, but only for a file still
                // marked built-in; one without the mark that parses is left alone.
                restore = true;
                // A stale file that differs from the embedded record only in version, flag or
                // times holds nothing to keep. A content change between two embedded versions also
                // counts as a difference, so it produces a backup even without a user's edit.
                keep_old = !same_content(*on_disk, *embedded);
            }
        }
        if (!restore) continue;
        // Checked before the backup, so an embedded text that does not parse never moves the
        // user's file away.
        if (!embedded) {
            log::warn("Failed to parse bundled tavvel {}: {}", row.id, embedded.error().message());
            continue;
        }
        if (keep_old) {
            auto backup = back_up(target);
            if (!backup) {
                log::warn("Failed to restore builtin {}: the file there could not be kept: {}",
                          row.id, backup.error().message());
                continue;
            }
            // An empty path means the file vanished before the move, so there is no backup to
            // report.
            if (!backup->empty()) {
                log::warn("Kept the previous {} as {} before restoring the bundled tavvel",
                          shown(target), shown(*backup));
            }
        }
        Tavvel record = std::move(*embedded);
        // The mark is set here whatever the YAML says, because the version check above relies on
        // it in later runs.
        record.meta.builtin = true;
        if (auto saved = storage::save_tavvel(record, target); !saved) {
            log::warn("Failed to restore builtin {}: {}", row.id, saved.error().message());
            continue;
        }
        log::info("Restored builtin tavvel: {} -> {}", row.id, shown(target));
        ++count;
    }
    if (count != 0) {
        log::info("Restored {} builtin tavvels (out of {} bundled)", count,
                  builtin_tavvels().size());
    }
    return count;
}

}  // namespace tavvel_lib::tavvels::builtin
