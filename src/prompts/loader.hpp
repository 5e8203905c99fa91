#pragma once
// The two files behind the prompt registry: the built-in defaults compiled into the program,
// and the user's overlay `prompts.yaml`, which holds only the prompts the user customized
// and is laid over the defaults prompt by prompt.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "prompts/types.hpp"
#include "util/result.hpp"

namespace tavvel_lib::prompts {

struct PromptConfig {
    uint32_t version = 0;
    std::map<std::string, SystemPrompt> prompts;
};

using OverlayMap = std::map<std::string, PromptOverlayEntry>;

struct LoadedPrompts {
    std::map<std::string, SystemPrompt> prompts;  // effective, by key string
    std::set<std::string> customized;
    PromptsOverlayState overlay_state = PromptsOverlayState::None;
};

struct OverlayRead {
    enum class Kind { Entries, Missing, Invalid, Legacy };
    Kind kind = Kind::Missing;
    OverlayMap entries;  // Entries only
};

// The comment block every written overlay starts with: eight lines, 384 bytes.
extern const std::string_view kOverlayHeader;

// The defaults from `text` (UTF-8 YAML with `version` and `prompts`).
Result<PromptConfig> parse_prompt_config(std::string_view text);
// The defaults from the compiled-in resource.
Result<PromptConfig> parse_bundled();
// The compiled-in defaults, parsed once per process; a resource that does not parse is a
// build defect and ends the program.
const PromptConfig& bundled_config();

// Never fails: a file that cannot be read, parsed or has the wrong shape is Invalid, a full
// copy of the prompts from an older build is Legacy (both logged).
OverlayRead read_overlay(const std::filesystem::path& path);

// Persists the whole map. A broken (invalid or legacy) file is moved aside first, and when
// that cannot be done nothing is written, so the broken file is never lost. An empty map
// removes the file.
Status write_overlay_map(const std::filesystem::path& path, const OverlayMap& map);

// The defaults with the overlay at `path` laid over them.
Result<LoadedPrompts> load_prompts(const std::filesystem::path& path);
// The same over defaults given as text.
Result<LoadedPrompts> load_prompts_over(std::string_view bundled_text,
                                        const std::filesystem::path& path);

}  // namespace tavvel_lib::prompts
