/*
 * Hands out prompt texts from an immutable snapshot and edits the overlay file that the next
 * snapshot is built from. Lookups and renders work on copies taken from the snapshot, so a reload
 * cannot change a prompt halfway through its use. An edit starts from the file rather than from
 * the snapshot, changes one entry or clears them all, writes the whole map and then reloads.
 * Validation compares an override with the built-in prompt, whatever override is in force.
 */
#include "prompts/registry.hpp"

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::prompts {

namespace fs = std::filesystem;

namespace {

// What the document-chat prompt's own escaped example renders to; it is meant to stay.
constexpr std::string_view kChatExample = "[NAME] or {{NAME}}";
constexpr std::size_t kExcerptBytes = 80;

// After an erase the search resumes at the same index, because the tail has moved there. Text
// joined across the cut is not matched again: taking "ab" out of "aabb" leaves "ab". The needle
// must not be empty, or the loop would never end.
std::string without_all(std::string text, std::string_view needle) {
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.erase(at, needle.size());
    }
    return text;
}

// At most `max` bytes of `text`, cut back to the start of a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // Bytes of the form 10xxxxxx continue a character, so the cut steps back over them. With "é"
    // (C3 A9) and a `max` of 1, it lands on A9, steps back to 0 and gives an empty view.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

PromptRegistry::PromptRegistry(fs::path overlay_path, LoadedPrompts loaded)
    : overlay_path_(std::move(overlay_path)),
      state_(std::make_shared<const LoadedPrompts>(std::move(loaded))) {}

Result<std::shared_ptr<PromptRegistry>> PromptRegistry::create(fs::path overlay_path) {
    // Loading comes before the path is moved into the registry on the next line.
    auto loaded = TRY(load_prompts(overlay_path));
    return std::shared_ptr<PromptRegistry>(
        new PromptRegistry(std::move(overlay_path), std::move(loaded)));
}

std::shared_ptr<const LoadedPrompts> PromptRegistry::snapshot() const {
    std::shared_lock lock(state_mu_);
    // The copied pointer keeps this state alive for its holder even after a reload has replaced
    // it.
    return state_;
}

Result<SystemPrompt> PromptRegistry::get(PromptId id) const { return get_by_key(key_of(id)); }

Result<SystemPrompt> PromptRegistry::get_by_key(std::string_view key) const {
    const auto state = snapshot();
    const auto it = state->prompts.find(std::string(key));
    if (it == state->prompts.end()) return fail("Prompt not found: " + std::string(key));
    return it->second;
}

Result<std::string> PromptRegistry::get_raw(PromptId id) const {
    auto prompt = TRY(get(id));
    return std::move(prompt.system);
}

Result<SystemPrompt> PromptRegistry::bundled_default(std::string_view key) {
    const auto& prompts = bundled_config().prompts;
    const auto it = prompts.find(std::string(key));
    if (it == prompts.end()) return fail("Unknown prompt: " + std::string(key));
    return it->second;
}

Result<std::string> PromptRegistry::render_template(std::string_view text, const Json& data) const {
    auto out = engine_.render(text, data);
    if (!out) return fail("Failed to render prompt template", out.error());
    // The example is removed from a scratch copy only; the caller gets the rendered text with the
    // example still in it.
    const std::string scratch = without_all(*out, kChatExample);
    const auto open = scratch.find("{{");
    // Looking at the first "{{" is enough: if no "}}" follows it, none follows a later one either.
    // A lone "{{" gives no warning.
    if (open != std::string::npos && scratch.find("}}", open) != std::string::npos) {
        log::warn(
            "[PromptRegistry] rendered prompt contains unfilled placeholder near: {}",
            util::debug_quoted(utf8_prefix(std::string_view(scratch).substr(open), kExcerptBytes)));
    }
    return out;
}

Result<std::string> PromptRegistry::render(PromptId id, const Json& data) const {
    const auto prompt = TRY(get(id));
    return render_template(prompt.system, data);
}

Result<std::optional<std::string>> PromptRegistry::render_user(PromptId id,
                                                               const Json& data) const {
    const auto prompt = TRY(get(id));
    // An absent user text is a success with no value, while one that is present but empty is still
    // rendered.
    if (!prompt.user) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(render_template(*prompt.user, data))};
}

bool PromptRegistry::is_customized(std::string_view key) const {
    return snapshot()->customized.count(std::string(key)) > 0;
}

PromptsOverlayState PromptRegistry::overlay_state() const { return snapshot()->overlay_state; }

std::size_t PromptRegistry::count() const { return snapshot()->prompts.size(); }

std::vector<std::string> PromptRegistry::list_ids() const {
    const auto state = snapshot();
    std::vector<std::string> ids;
    ids.reserve(state->prompts.size());
    for (const auto& [key, prompt] : state->prompts) ids.push_back(key);
    return ids;
}

Status PromptRegistry::reload() {
    auto loaded = TRY(load_prompts(overlay_path_));
    // The counts are taken now because `loaded` is moved from below. Loading ran before the lock,
    // so readers never wait for file access.
    const std::size_t prompts = loaded.prompts.size();
    const std::size_t customized = loaded.customized.size();
    {
        std::unique_lock lock(state_mu_);
        state_ = std::make_shared<const LoadedPrompts>(std::move(loaded));
    }
    log::info("Reloaded {} prompts ({} customized)", prompts, customized);
    return ok();
}

bool PromptRegistry::template_mentions(std::string_view text, std::string_view name) {
    // The match is exact, byte for byte. For `index`, "{{index}}" counts, but "{{ index }}" with
    // spaces and "{{#each index}}" do not.
    const std::string n(name);
    return text.find("{{" + n + "}}") != std::string_view::npos ||
           text.find("{{{" + n + "}}}") != std::string_view::npos ||
           text.find("{{#if " + n + "}}") != std::string_view::npos;
}

Status PromptRegistry::validate_override(std::string_view key, std::string_view system,
                                         const std::optional<std::string>& user) const {
    const auto id = prompt_id_from_str(key);
    if (!id) return fail("Unknown prompt: " + std::string(key));
    const Json empty = Json::object();
    // Rendering against an empty object serves as the syntax check, and the output is dropped.
    if (auto r = engine_.render(system, empty); !r) {
        return fail(r.error().prefixed("Template does not parse as Handlebars: "));
    }
    const auto def = TRY(bundled_default(key));
    if (user) {
        if (auto r = engine_.render(*user, empty); !r) {
            return fail(r.error().prefixed("User template does not parse as Handlebars: "));
        }
        // A blank user text is refused only where the default has one; other prompts may carry it.
        if (is_blank(*user) && def.user) {
            return fail(
                "The user message template cannot be empty - this prompt sends the document "
                "content through it");
        }
        for (const auto& name : required_user_placeholders(*id)) {
            if (!template_mentions(*user, name)) {
                return fail("User template is missing the required placeholder {{{" + name +
                            "}}} - the app fills it at runtime and the feature depends on it");
            }
        }
    }
    for (const auto& name : required_system_placeholders(*id)) {
        if (!template_mentions(system, name)) {
            return fail("Template is missing the required placeholder {{" + name +
                        "}} - the app fills it at runtime and other features depend on it");
        }
    }
    return ok();
}

OverlayMap PromptRegistry::current_entries() const {
    // Missing, invalid and legacy files all give an empty map, so an edit over a broken file
    // starts a new overlay.
    auto read = read_overlay(overlay_path_);
    if (read.kind == OverlayRead::Kind::Entries) return std::move(read.entries);
    return {};
}

Status PromptRegistry::write_and_reload(const OverlayMap& map) {
    // Callers hold `overlay_mu_`. A failed write returns here, before the reload, and leaves the
    // loaded state as it was.
    TRY(write_overlay_map(overlay_path_, map));
    return reload();
}

Status PromptRegistry::set_override(std::string_view key, std::string_view system,
                                    const std::optional<std::string>& user) {
    TRY(validate_override(key, system, user));
    const auto def = TRY(bundled_default(key));
    PromptOverlayEntry entry;
    // Only texts that differ are stored, so an unchanged one keeps following the built-in default.
    // If just the user text differs, the entry holds `user` alone.
    if (system != def.system) entry.system = std::string(system);
    if (user && (!def.user || *user != *def.user)) entry.user = *user;

    // The lock must cover the read as well as the write, or two edits could start from the same
    // map and the later write would drop the earlier change.
    util::MutexLock lock(overlay_mu_);
    auto map = current_entries();
    if (!entry.system && !entry.user) {
        map.erase(std::string(key));
    } else {
        // The entry is replaced whole, so a call without `user` also drops a user text stored
        // earlier.
        map[std::string(key)] = std::move(entry);
    }
    return write_and_reload(map);
}

Status PromptRegistry::remove_override(std::string_view key) {
    util::MutexLock lock(overlay_mu_);
    auto read = read_overlay(overlay_path_);
    const bool readable = read.kind == OverlayRead::Kind::Entries;
    const bool listed = readable && read.entries.contains(std::string(key));
    // A stray entry of the overlay may still be dropped by its name; a name that is neither
    // a prompt nor in the overlay has nothing to reset.
    if (!prompt_id_from_str(key) && !listed) {
        return fail("No prompt named " + util::debug_quoted(key) + " exists.");
    }
    // A readable overlay without the entry stays as it is: writing it back unchanged could
    // only fail.
    if (readable && !listed) return ok();
    // This is reached with a listed entry, or with a known key when the file is missing or broken.
    // In the second case the map is already empty, and writing it moves a broken file aside.
    read.entries.erase(std::string(key));
    return write_and_reload(read.entries);
}

Status PromptRegistry::restore_defaults() {
    util::MutexLock lock(overlay_mu_);
    return write_and_reload({});
}

}  // namespace tavvel_lib::prompts
