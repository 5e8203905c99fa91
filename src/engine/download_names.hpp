#pragma once
// How hub file and repository names become safe model ids, quant labels and display names on
// disk. Every download and every hub view names a model the same way through these.

#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::engine::downloader {

// Not empty, no '/', no '\\', no ".." anywhere, no NUL byte.
bool is_safe_component(std::string_view text);
// ASCII letters, digits, '-', '.', '_' kept, every other character one '_'; ".." runs
// collapsed; dots trimmed at both ends; "model" when nothing is left.
std::string sanitize_component(std::string_view text);
// Q4_K_M, IQ2_XS, F16, BF16, FP16, F32, F64 and the like.
bool is_quant_token(std::string_view text);
// The quant label named in a file name or repository path; the stem when it names none.
std::string quant_from_filename(std::string_view name);
// The name trimmed when it has text, else the repository's name without a "-GGUF" ending.
std::string hf_display_name(const std::optional<std::string>& name, std::string_view repo);

}  // namespace tavvel_lib::engine::downloader
