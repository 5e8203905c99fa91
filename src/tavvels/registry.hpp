#pragma once
// The one in-memory set of tavvels, kept in step with the tavvel files: reload (built-ins
// restored first), reads, checked edits that write their file at once, copies made at the
// text level, and rendering with the output-language directive appended to the system text.
//
// Edits (create, update, delete, duplicate, reload) run one at a time, so two edits of one
// tavvel never interleave their checks and writes. Reads only take the map's read lock. A new
// file (create, duplicate, a renamed tavvel) never replaces an existing one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/config.hpp"
#include "tavvels/render_context.hpp"
#include "tavvels/schema/schema.hpp"
#include "tavvels/tavvel_engine.hpp"
#include "tavvels/tavvel_map.hpp"
#include "tavvels/types.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::tavvels::registry {

using types::ExecutionContext;
using types::ExecutionResult;
using types::Tavvel;
using types::ValidationError;

// The id a renamed tavvel takes: Polish letters folded to their base letter, ASCII letters
// lower-cased, ASCII letters and digits kept, every other run of characters one "-" between
// kept ones; "tavvel" when nothing is kept.
std::string slug_for_name(std::string_view name);

// The language named in the directive for a document language code (trimmed, ASCII
// lower-cased, two letters): pl, en, de, fr, es, it; nothing for any other code.
std::optional<std::string_view> directive_language_name(std::string_view code);

// The copy of a tavvel file's text under `new_id`: the first "id:" line names the new id, the
// builtin flag of meta becomes false and an inline broken_reasons line is dropped; every
// other line (comments, blank lines, key order) is kept as it was.
std::string duplicate_text(std::string_view source, std::string_view new_id);

class TavvelRegistry {
    struct Token {};

  public:
    // Builds the validator (without it, schema checks report that the schema is missing),
    // the engine and the empty map, then reloads; the reload's error is the error.
    static Result<std::shared_ptr<TavvelRegistry>> with_playbook_availability(
        filesystem::TavvelConfig config, bool playbook_available);

    TavvelRegistry(Token, filesystem::TavvelConfig config,
                   std::optional<schema::SchemaValidator> validator, bool playbook_available);
    TavvelRegistry(const TavvelRegistry&) = delete;
    TavvelRegistry& operator=(const TavvelRegistry&) = delete;

    // The template of the output-language directive; nothing clears it.
    void set_language_directive(std::optional<std::string> text);

    // "Tavvel not found: {id}".
    Result<Tavvel> get(std::string_view id) const;
    // Every record, sorted by name (byte order).
    Result<std::vector<Tavvel>> list() const;
    // 0 when the map cannot be read.
    std::size_t count() const;

    // A new tavvel; an id that a tavvel or a file already has is refused.
    Result<Tavvel> create(Tavvel tavvel);
    // The edited record of `old_id`. A changed name gives a new id from its slug, and the
    // old file is removed. Built-ins are refused.
    Result<Tavvel> update(std::string_view old_id, Tavvel tavvel);
    // Removes the record and its file. Built-ins are refused.
    Status delete_tavvel(std::string_view id);
    // A copy of the source file under "{id}-copy" (then "-copy-2", ...), then a reload.
    Result<Tavvel> duplicate(std::string_view id);
    // Restores the built-ins and reads every tavvel file afresh.
    Status reload();

    // The tavvel's prompt and system text for the context, the directive appended.
    Result<ExecutionResult> render(std::string_view id, ExecutionContext context) const;
    // A template text rendered against the context, with no directive.
    Result<std::string> preview(std::string_view template_text,
                                const ExecutionContext& context) const;
    // Schema faults, then "/template" and "/system" when they do not render. Never fails.
    std::vector<ValidationError> validate_tavvel_value(const Tavvel& tavvel) const;
    // The schema faults of a tavvel file's text; without a validator the one fault saying the
    // schema is missing, never an empty list. Never fails.
    std::vector<ValidationError> validate_yaml(std::string_view text) const;
    // The template engine's check of a template text ("Template validation failed").
    Status validate_template(std::string_view text) const;

    // The map, shared with chain resolution.
    const SharedTavvelMap& tavvels() const { return tavvels_; }
    const filesystem::TavvelConfig& config() const { return config_; }

  private:
    Status check_record(const Tavvel& tavvel) const;
    Status refuse_unavailable(const Tavvel& tavvel) const;
    // Whether `id` is held by a record or by a file in the tavvels folder.
    bool id_taken(const TavvelMap::ReadGuard& map, std::string_view id) const;
    Status reload_locked();

    filesystem::TavvelConfig config_;
    std::optional<schema::SchemaValidator> validator_;
    TavvelEngine engine_;
    SharedTavvelMap tavvels_;
    mutable std::shared_mutex directive_mutex_;
    std::optional<std::string> language_directive_;
    bool playbook_available_;
    util::Mutex edit_mutex_;
};

}  // namespace tavvel_lib::tavvels::registry
