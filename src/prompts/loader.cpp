/*
 * Loads the system prompts: a complete set bundled with the app, with the user's overlay file laid
 * over it. The bundled text must parse, or loading fails; a broken or legacy overlay is logged and
 * skipped, leaving the bundled prompts in force. read_overlay sorts the file into one of four
 * kinds, and both loading and writing act on that kind. Loading does not change the file, while
 * write_overlay_map first moves a broken or legacy one aside and then replaces or removes the
 * overlay as a whole.
 */
#include "prompts/loader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "filesystem/atomic_write.hpp"
#include "filesystem/file_io.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/verify.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::prompts {

namespace fs = std::filesystem;
namespace yaml = util::yaml;

// Every line is a YAML comment or blank, so the text can stand before the emitted document and is
// ignored when the overlay is read again.
const std::string_view kOverlayHeader =
    "# Tavvel system prompts - USER OVERLAY.\n"
    "#\n"
    "# This file holds ONLY the prompts you customized (edit them in\n"
    "# Settings \u2192 Prompts). Every other prompt comes from the app's built-in\n"
    "# defaults, which update automatically with each release.\n"
    "# To get the defaults back, use Settings \u2192 Prompts \u2192 Reset / Restore\n"
    "# all defaults (removing entries here works too, after an app restart).\n"
    "\n";

namespace {

constexpr std::string_view kResourcePath = "prompts/prompts.yaml";

std::string debug_path(const fs::path& path) { return util::debug_quoted(path.string()); }

// An optional text member: absent and null are nothing, any other non-string is an error.
Result<std::optional<std::string>> optional_text(const yaml::Node& map, std::string_view key,
                                                 std::string_view where) {
    const yaml::Node* v = map.find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) {
        // The message names the full path of the member, as in "prompts.<key>.system must be a
        // string, not …".
        return fail(std::string(where) + "." + std::string(key) + " must be a string, not " +
                    std::string(v->kind_name()));
    }
    return std::optional<std::string>{v->as_string()};
}

// A missing or null version gives the caller's `absent` value. The range is checked before the
// cast, since 4294967296 would otherwise wrap to 0.
Result<uint32_t> read_version(const yaml::Node& root, uint32_t absent) {
    const yaml::Node* v = root.find("version");
    if (!v || v->is_null()) return absent;
    if (!v->is_int() || v->as_int() < 0 || v->as_int() > int64_t{UINT32_MAX}) {
        return fail("version must be an unsigned 32-bit integer");
    }
    return static_cast<uint32_t>(v->as_int());
}

// The returned pointer leads into `root`, so the root node must outlive it and stay unchanged
// while it is used.
Result<const yaml::Node*> prompts_mapping(const yaml::Node& root) {
    if (!root.is_mapping()) {
        return fail("the document must be a mapping, not " + std::string(root.kind_name()));
    }
    const yaml::Node* prompts = root.find("prompts");
    if (!prompts) return fail("missing field `prompts`");
    if (!prompts->is_mapping()) {
        return fail("prompts must be a mapping, not " + std::string(prompts->kind_name()));
    }
    return prompts;
}

// One bad entry fails the whole configuration. `system` is the one required text, though an empty
// string satisfies it; a missing description becomes "" and a missing language "en".
Result<PromptConfig> config_from(const yaml::Node& root) {
    PromptConfig config;
    const yaml::Node* prompts = TRY(prompts_mapping(root));
    config.version = TRY(read_version(root, 0));
    for (const auto& [key, node] : prompts->entries()) {
        const std::string where = "prompts." + key;
        if (!node.is_mapping()) return fail(where + " must be a mapping");
        SystemPrompt p;
        auto system = TRY(optional_text(node, "system", where));
        if (!system) return fail(where + " is missing field `system`");
        p.system = std::move(*system);
        p.description = TRY(optional_text(node, "description", where)).value_or("");
        p.language = TRY(optional_text(node, "language", where)).value_or("en");
        p.user = TRY(optional_text(node, "user", where));
        config.prompts.emplace(key, std::move(p));
    }
    return config;
}

// The version is read just to refuse a malformed one; its value is dropped. Unlike config_from,
// this accepts an entry without `system`, because an overlay may override the user text alone.
Result<OverlayMap> overlay_from(const yaml::Node& root) {
    const yaml::Node* prompts = TRY(prompts_mapping(root));
    (void)TRY(read_version(root, 1));
    OverlayMap map;
    for (const auto& [key, node] : prompts->entries()) {
        const std::string where = "prompts." + key;
        if (!node.is_mapping()) return fail(where + " must be a mapping");
        PromptOverlayEntry entry;
        entry.system = TRY(optional_text(node, "system", where));
        entry.user = TRY(optional_text(node, "user", where));
        map.emplace(key, std::move(entry));
    }
    return map;
}

// A full copy of an older build's prompts: some entry carries the defaults' own keys.
bool is_legacy(const yaml::Node& root) {
    if (!root.is_mapping()) return false;
    const yaml::Node* prompts = root.find("prompts");
    if (!prompts || !prompts->is_mapping()) return false;
    for (const auto& [key, node] : prompts->entries()) {
        // The key's presence is enough, even with a null value, and one such entry marks the whole
        // file as legacy.
        if (node.is_mapping() && (node.find("description") || node.find("language"))) return true;
    }
    return false;
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing here, while the
// stat in read_overlay reports it as missing.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The overlay's name with its extension replaced: prompts.yaml.bak, prompts.<time>.yaml.bak.
fs::path sibling(const fs::path& path, const std::string& extension) {
    fs::path out = path;
    out.replace_extension(extension);
    return out;
}

std::string local_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32];
    // strftime returns 0 when the result does not fit, and the buffer's contents are then
    // unspecified, so the fixed text is used instead.
    if (!::localtime_r(&now, &tm) || std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm) == 0) {
        return "unknown-time";
    }
    return buf;
}

// Moves a broken overlay aside without replacing anything that is already there.
Status move_aside(const fs::path& path, OverlayRead::Kind kind) {
    const bool legacy = kind == OverlayRead::Kind::Legacy;
    const std::string suffix = legacy ? "yaml.legacy.bak" : "yaml.bak";
    fs::path target = sibling(path, "." + suffix);
    // The plain backup name is used first and the time is added when it is taken. The stamp counts
    // whole seconds, so a second backup within the same second can meet an existing name, and the
    // rename below then fails.
    if (exists_no_follow(target)) target = sibling(path, "." + local_time_stamp() + "." + suffix);
    // Refuses to replace a target that appeared after the check above, so an earlier backup is not
    // lost.
    const int err = filesystem::rename_no_replace(path, target);
    if (err != 0) {
        const std::string reason = err == EEXIST ? debug_path(target) + " already exists"
                                                 : filesystem::system_error_text(err);
        const std::string message =
            "Failed to back up prompts overlay " + debug_path(path) + ": " + reason;
        log::warn("{}", message);
        return fail(message);
    }
    log::warn("Prompts overlay {} was {} - moved aside to {} before writing", debug_path(path),
              legacy ? "a legacy full copy" : "unparsable", debug_path(target));
    return ok();
}

// Texts that are not set are left out rather than written as null. The version written here is 1,
// the same number overlay_from assumes when there is none.
yaml::Node overlay_document(const OverlayMap& map) {
    yaml::Node prompts = yaml::Node::mapping();
    for (const auto& [key, entry] : map) {
        yaml::Node e = yaml::Node::mapping();
        if (entry.system) e.set("system", yaml::Node::string(*entry.system));
        if (entry.user) e.set("user", yaml::Node::string(*entry.user));
        prompts.set(key, std::move(e));
    }
    yaml::Node root = yaml::Node::mapping();
    root.set("version", yaml::Node::integer(1));
    root.set("prompts", std::move(prompts));
    return root;
}

}  // namespace

Result<PromptConfig> parse_prompt_config(std::string_view text) {
    // Checked before parsing, so bad bytes get their own message instead of a YAML error.
    if (!util::valid_utf8(text)) return fail("Bundled prompts is not valid UTF-8");
    auto root = yaml::parse(text);
    if (!root) return fail("Failed to parse bundled prompts YAML", root.error());
    auto config = config_from(*root);
    if (!config) return fail("Failed to parse bundled prompts YAML", config.error());
    return config;
}

Result<PromptConfig> parse_bundled() {
    const auto bytes = resources::find(kResourcePath);
    if (!bytes) return fail("Failed to parse bundled prompts YAML: the resource is missing");
    return parse_prompt_config(*bytes);
}

const PromptConfig& bundled_config() {
    // A function-local static is initialized once, even with several threads calling, so the parse
    // runs a single time and the reference stays valid until static objects are destroyed at exit.
    static const PromptConfig config = [] {
        auto parsed = parse_bundled();
        TAVVEL_VERIFY(parsed.has_value(), "bundled prompts must parse");
        return std::move(*parsed);
    }();
    return config;
}

OverlayRead read_overlay(const fs::path& path) {
    // No metadata (nothing there, a dangling link, no access): no overlay.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {OverlayRead::Kind::Missing, {}};
    // Only a regular file of bounded size is read; a pipe or a device is never waited on.
    auto text = filesystem::read_whole_file(path, filesystem::kMaxAppFileBytes);
    // Turns bad UTF-8 into an error in the same result, so it shares the log line and the Invalid
    // outcome with a failed read.
    if (text && !util::valid_utf8(*text)) text = fail("the file is not valid UTF-8");
    if (!text) {
        log::warn("Failed to read prompts overlay {}: {}", debug_path(path),
                  text.error().message());
        return {OverlayRead::Kind::Invalid, {}};
    }
    auto root = yaml::parse(*text);
    if (!root) {
        log::warn("Failed to parse prompts overlay: {}", root.error().message());
        return {OverlayRead::Kind::Invalid, {}};
    }
    // Must come before overlay_from, which ignores `description` and `language`: a full copy would
    // otherwise pass as an overlay and pin all its prompts to old texts.
    if (is_legacy(*root)) return {OverlayRead::Kind::Legacy, {}};
    auto map = overlay_from(*root);
    if (!map) {
        log::warn("Prompts overlay has an unexpected shape: {}", map.error().message());
        return {OverlayRead::Kind::Invalid, {}};
    }
    return {OverlayRead::Kind::Entries, std::move(*map)};
}

// The map is the complete new set of overrides, not a change to the current one: an override on
// disk that is missing from the map is gone afterwards.
Status write_overlay_map(const fs::path& path, const OverlayMap& map) {
    const auto current = read_overlay(path);
    if (current.kind == OverlayRead::Kind::Invalid || current.kind == OverlayRead::Kind::Legacy) {
        // Returns on failure, so a file that could not be backed up is not overwritten or removed.
        TRY(move_aside(path, current.kind));
    }
    if (map.empty()) {
        // After a move aside nothing is left at the path, so this returns early. Testing without
        // following links lets a dangling link be removed too; fs::remove deletes the link, not
        // its target.
        if (!exists_no_follow(path)) return ok();
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            return fail("Failed to remove prompts overlay " + debug_path(path),
                        Error(ec.message()));
        }
        return ok();
    }
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent and needs no directory. For a directory that already
    // exists, create_directories reports no error.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return fail("Failed to create prompts directory: " + debug_path(parent),
                        Error(ec.message()));
        }
    }
    std::string text(kOverlayHeader);
    text += yaml::emit(overlay_document(map));
    // A file the next load could not read back would put every override out of force.
    if (text.size() > filesystem::kMaxAppFileBytes) {
        // The size tested includes the comment header. The shift by 20 turns bytes into whole MiB
        // for the message. The current overlay is still in place at this point, unless it was
        // broken or legacy and has been moved aside.
        return fail("The prompt overrides together are larger than the " +
                    std::to_string(filesystem::kMaxAppFileBytes >> 20) +
                    " MiB the prompts overlay may hold; shorten or reset one of them.");
    }
    if (auto written = filesystem::atomic_write(path, text); !written) {
        return fail("Failed to write prompts overlay " + debug_path(path), written.error());
    }
    return ok();
}

// Taking the bundled text as a parameter lets the merge run over any prompt set; load_prompts
// passes in the built-in resource.
Result<LoadedPrompts> load_prompts_over(std::string_view bundled_text, const fs::path& path) {
    auto config = parse_prompt_config(bundled_text);
    if (!config) return fail("Bundled prompts must parse", config.error());
    LoadedPrompts loaded;
    loaded.prompts = std::move(config->prompts);
    auto overlay = read_overlay(path);
    // The three kinds other than Entries leave the bundled prompts as they are and differ in the
    // log line and the state reported to the caller.
    switch (overlay.kind) {
        case OverlayRead::Kind::Missing:
            log::debug("Loaded prompts: bundled only (no overlay at {})", debug_path(path));
            loaded.overlay_state = PromptsOverlayState::None;
            break;
        case OverlayRead::Kind::Invalid:
            log::warn(
                "User prompts overlay at {} is invalid \u2014 running on bundled defaults. The "
                "file was left untouched; fix it or remove it to silence this warning.",
                debug_path(path));
            loaded.overlay_state = PromptsOverlayState::Invalid;
            break;
        case OverlayRead::Kind::Legacy:
            log::warn(
                "Prompts overlay at {} is a full copy from an older build and is ignored "
                "\u2014 running on bundled defaults. Restore all defaults in Settings \u2192 "
                "Prompts archives it as prompts.yaml.legacy.bak.",
                debug_path(path));
            loaded.overlay_state = PromptsOverlayState::Legacy;
            break;
        case OverlayRead::Kind::Entries:
            for (const auto& [key, entry] : overlay.entries) {
                // An unknown key is skipped with a warning, so one stale entry does not disable
                // the other overrides.
                if (!prompt_id_from_str(key)) {
                    log::warn("Ignoring unknown prompt {} in overlay {}", util::debug_quoted(key),
                              debug_path(path));
                    continue;
                }
                const auto it = loaded.prompts.find(key);
                // A known id without a bundled prompt is skipped as well: the overlay changes
                // prompts but does not add any.
                if (it == loaded.prompts.end()) continue;
                // The bundled prompt is moved into apply_to and the result goes back to the same
                // slot, so the map's keys do not change during the loop.
                it->second = entry.apply_to(std::move(it->second));
                // Marks the prompt as customized because an entry was applied; the texts are not
                // compared with the defaults.
                loaded.customized.insert(key);
            }
            log::debug("Loaded prompts: bundled base + {} overridden from {}",
                       loaded.customized.size(), debug_path(path));
            loaded.overlay_state = PromptsOverlayState::Ok;
            break;
    }
    return loaded;
}

// Parses the bundled resource again on each call instead of copying bundled_config, and so returns
// an error where that function would fail its check.
Result<LoadedPrompts> load_prompts(const fs::path& path) {
    const auto bytes = resources::find(kResourcePath);
    if (!bytes) {
        return fail("Bundled prompts must parse",
                    Error("Failed to parse bundled prompts YAML: the resource is missing"));
    }
    return load_prompts_over(*bytes, path);
}

}  // namespace tavvel_lib::prompts
