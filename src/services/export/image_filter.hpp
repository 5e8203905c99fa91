#pragma once
// The last step before the PDF renderer: every image whose destination is not one of this
// export's staged files is replaced by the plain text of its description, so the renderer
// reads no picture from the web, from data URLs or from elsewhere on disk.

#include <set>
#include <string>
#include <string_view>

#include "markdown/document.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

// How the export reads Markdown, here and in the renderer alike (a front-matter block is read
// as Markdown too), so an image the filter sees is the image the renderer would draw.
markdown::ParseOptions export_parse_options();

// `text` with each image whose destination, trimmed of Unicode white space, is not in
// `allowed` replaced by its description's text and inline code (without their marks, their
// ASCII punctuation backslash-escaped so that they read as written and make no new image). Links,
// the images kept and all other text stay byte for byte; an image inside another image's
// description stays or goes with it. Fails when the text cannot be parsed, or when an image
// to remove has no exact place in the text (the parser gives none in a paragraph it splits
// off before a table, and not always the right one): the result is read again, and one
// that would still draw an image not allowed is refused, never passed on.
Result<std::string> filter_images(std::string_view text,
                                  const std::set<std::string, std::less<>>& allowed);

}  // namespace tavvel_lib::services::pdf_export
