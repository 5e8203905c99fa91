#pragma once
// The `view_image` tool: the pixels of an image that the open document embeds, read from the
// document's workspace folder and handed to the model beside a short text. Only raster images
// the document itself references, inside the workspace, of a known type whose bytes agree,
// and at most kViewImageLimit bytes; one image is not sent twice in a turn while the earlier
// copy is still in the conversation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/records.hpp"
#include "services/chat_types/tool_outcome.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::chat::view_image {

// A file of exactly this many bytes is still shown.
inline constexpr std::size_t kViewImageLimit = 3'145'728;

// Resolved image path -> id of the tool call that showed it in this turn.
using ShownImages = std::map<std::string, std::string>;
// Whether the result of a tool call, its image included, is still in the conversation.
using StillVisible = std::function<bool(const std::string& tool_call_id)>;

struct ViewImageResult {
    std::string output;
    std::optional<providers::ToolResultImage> image;
    bool is_error = false;
    types::ToolFailure failure = types::ToolFailure::Internal;  // read with `is_error`
    bool operator==(const ViewImageResult&) const = default;
};

// For tests: runs once the candidate has passed every check, just before it is opened.
struct ViewImageHooks {
    std::function<void(const std::filesystem::path& checked)> before_read;
};

ViewImageResult execute_view_image(const Json& args, std::string_view document_text,
                                   const std::optional<std::filesystem::path>& document_path,
                                   const std::vector<std::filesystem::path>& workspace_roots,
                                   ShownImages& shown, const std::string& tool_call_id,
                                   const StillVisible& still_visible,
                                   const ViewImageHooks& hooks = {});

// The destination of every image of the text parsed as plain CommonMark, trimmed; reference
// images count, HTML img tags do not. Empty for a text that does not parse.
std::set<std::string> referenced_image_targets(std::string_view document_text);

// "%XX" sequences decoded; the text unchanged when any "%" is not followed by two hex digits
// or the result is not UTF-8. "+" stays "+".
std::string percent_decode(std::string_view text);

// The root owning the document, as configured, and its canonical form.
struct ResolvedRoot {
    std::filesystem::path configured;
    std::filesystem::path canonical;
};
// Nothing with the message to show when no root owns the document or the root cannot be
// resolved.
std::pair<std::optional<ResolvedRoot>, std::string> resolve_view_image_path(
    const std::filesystem::path& document_path,
    const std::vector<std::filesystem::path>& workspace_roots);

// Whether the leading bytes are those of the media type.
bool bytes_match_mime(std::string_view bytes, std::string_view media_type);

// Width and height from a PNG or GIF header; nothing for the other types.
std::optional<std::pair<uint32_t, uint32_t>> sniff_dimensions(std::string_view bytes,
                                                              std::string_view media_type);

}  // namespace tavvel_lib::services::chat::view_image
