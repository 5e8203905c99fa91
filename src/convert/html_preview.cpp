#include "convert/html_preview.hpp"

#include "convert/char_class.hpp"
#include "convert/dispatch.hpp"
#include "convert/odt_preview.hpp"
#include "convert/rtf.hpp"

namespace tavvel_lib::convert {

Result<std::string> convert_to_html(const std::filesystem::path& path) {
    const auto raw = file_extension(path);
    if (!raw) return fail(std::string(kNoExtension));
    const std::string ext = char_class::lower(*raw);
    if (ext == "rtf") return rtf::convert_to_html(path);
    if (ext == "odt") return odt::preview_page(path);
    return fail("HTML preview not supported for " + ext + " files");
}

}  // namespace tavvel_lib::convert
