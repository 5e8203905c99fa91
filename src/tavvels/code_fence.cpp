/*
 * Reduces a model's answer to its content by looking for a fence at the very start and the very
 * end.
 */
#include "tavvels/code_fence.hpp"

#include "text/trim.hpp"

namespace tavvel_lib::tavvels {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::string strip_code_fence(std::string_view text) {
    const std::string_view trimmed = text::trim_space(text);
    // Without an opening fence nothing more is cut, so a fence further down stays.
    if (trimmed.substr(0, kFence.size()) != kFence) return std::string(trimmed);
    // The opening fence line goes whole, whatever language name it carries.
    const std::size_t line_end = trimmed.find('\n', kFence.size());
    // A fence line with no line after it leaves nothing.
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view{} : trimmed.substr(line_end + 1);
    rest = text::trim_end_space(rest);
    // The size test keeps the subtraction from wrapping.
    if (rest.size() >= kFence.size() && rest.substr(rest.size() - kFence.size()) == kFence)
        rest.remove_suffix(kFence.size());
    return std::string(text::trim_space(rest));
}

}  // namespace tavvel_lib::tavvels
