#pragma once
// Which link targets and picture sources an export writes as live ones. An exported page or
// PDF is opened outside the program, where no content policy of ours stands around it, so a
// link keeps only a scheme that runs nothing and reads no local file: http, https, mailto, or
// none at all (a relative path, a query, a "#" anchor). Targets are judged the way a browser
// reads them: surrounding control characters and spaces ignored, tabs and line feeds inside
// dropped, the scheme compared without case.

#include <string>
#include <string_view>

namespace tavvel_lib::services::export_links {

// Whether a link to `url` (already decoded, as the Markdown parser gives it) may stay a link.
// A scheme-relative target ("//host/…") is refused: beside a file it names a file share.
bool safe_link_target(std::string_view url);

// Whether a picture may be drawn from `url`: http, https, a relative path, or a data URL of a
// PNG, GIF, JPEG or WebP picture.
bool safe_image_source(std::string_view url);

// Raw HTML of a document with every URL attribute (href, src, action, xlink:href and the
// like) whose value, character references decoded, is not safe as above taken out of play.
// Such an attribute is renamed in place ("data-unsafe-" before its name), which adds letters
// only, so the markup keeps its shape however a browser tokenizes it. Every "<" followed by a
// letter is read as a tag start, so no tag a browser could see is missed, even inside a
// comment, a script or an attribute value. HTML that ends inside a tag (it would run on into
// the markup after it) or costs too much to scan is written as text instead.
std::string neutralize_raw_html(std::string_view html);

}  // namespace tavvel_lib::services::export_links
