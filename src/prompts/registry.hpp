#pragma once
// Every prompt text the system sends to a model: the built-in defaults with the user's
// overlay laid over them, rendered with HTML escaping of double-brace values. One registry
// lives for the process; any thread may read it. Reads take a snapshot under a shared lock
// and render outside it; the overlay edits serialise their whole read, write and reload on a
// lock of their own, taken before the state lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/loader.hpp"
#include "prompts/types.hpp"
#include "tavvels/template/template_engine.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::prompts {

class PromptRegistry {
  public:
    // Loads the defaults and the overlay at `overlay_path`.
    static Result<std::shared_ptr<PromptRegistry>> create(std::filesystem::path overlay_path);

    const std::filesystem::path& overlay_path() const { return overlay_path_; }

    // The effective prompt; "Prompt not found: {key}".
    Result<SystemPrompt> get(PromptId id) const;
    Result<SystemPrompt> get_by_key(std::string_view key) const;
    // The effective system text, unrendered.
    Result<std::string> get_raw(PromptId id) const;
    // The built-in prompt of the key, whatever the overlay holds; "Unknown prompt: {key}".
    static Result<SystemPrompt> bundled_default(std::string_view key);

    Result<std::string> render(PromptId id, const Json& data) const;
    // Nothing when the effective prompt has no user text.
    Result<std::optional<std::string>> render_user(PromptId id, const Json& data) const;
    // Renders `text` against `data`; warns, without failing, when a double-braced word is
    // left in the output.
    Result<std::string> render_template(std::string_view text, const Json& data) const;

    bool is_customized(std::string_view key) const;
    PromptsOverlayState overlay_state() const;
    std::size_t count() const;
    // Key strings, in no promised order.
    std::vector<std::string> list_ids() const;

    // Loads again and swaps the state; on failure the state in force stays.
    Status reload();

    // The first rule the override breaks.
    Status validate_override(std::string_view key, std::string_view system,
                             const std::optional<std::string>& user) const;
    // Validates, stores what differs from the defaults (nothing left removes the entry),
    // writes the overlay and reloads.
    Status set_override(std::string_view key, std::string_view system,
                        const std::optional<std::string>& user);
    Status remove_override(std::string_view key);
    // Removes the overlay (moving a broken one aside) and reloads.
    Status restore_defaults();

    // Whether `text` mentions `name` as {{name}}, {{{name}}} or {{#if name}}.
    static bool template_mentions(std::string_view text, std::string_view name);

  private:
    PromptRegistry(std::filesystem::path overlay_path, LoadedPrompts loaded);

    std::shared_ptr<const LoadedPrompts> snapshot() const;
    // The overlay's entries to start an edit from; a missing or broken file gives none.
    OverlayMap current_entries() const;
    Status write_and_reload(const OverlayMap& map);

    std::filesystem::path overlay_path_;
    tavvels::template_engine::TemplateEngine engine_{tavvels::template_engine::Escape::Html};
    mutable std::shared_mutex state_mu_;
    std::shared_ptr<const LoadedPrompts> state_;
    util::Mutex overlay_mu_;
};

}  // namespace tavvel_lib::prompts
