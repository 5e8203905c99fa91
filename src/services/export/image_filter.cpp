#include "services/export/image_filter.hpp"

#include <cstdint>

#include "text/trim.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::pdf_export {

namespace md = tavvel_lib::markdown;

namespace {

// The description goes back into Markdown that is parsed again: every ASCII punctuation
// character is escaped, so its decoded text reads as the same characters and can form no
// new image, link, HTML tag, entity or block mark.
void append_literal(std::string& out, std::string_view text) {
    for (char c : text) {
        if ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
            (c >= '{' && c <= '~')) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

constexpr const char* kNotLocated = "An image of the document could not be located for the export.";

}  // namespace

md::ParseOptions export_parse_options() {
    md::ParseOptions options;
    options.mask_front_matter = false;
    options.alerts = false;
    return options;
}

namespace {

// Whether every image of `text` outside other images' descriptions is an allowed one.
bool only_allowed_images(std::string_view text, const std::set<std::string, std::less<>>& allowed) {
    auto doc = md::Document::parse(text, export_parse_options());
    if (!doc) return false;
    md::Walker walker(*doc);
    md::Event event;
    std::size_t depth = 0;
    while (walker.next(event)) {
        if (event.node.kind() != md::NodeKind::Image) continue;
        if (event.type == md::EventType::Start) {
            if (depth++ == 0 && !allowed.contains(text::trim_space(event.node.url()))) {
                return false;
            }
        } else if (event.type == md::EventType::End && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

Result<std::string> filter_images(std::string_view text,
                                  const std::set<std::string, std::less<>>& allowed) {
    const md::Document doc = TRY(md::Document::parse(text, export_parse_options()));
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t depth = 0;
    bool collecting = false;
    std::string description;
    md::Walker walker(doc);
    md::Event event;
    while (walker.next(event)) {
        const md::NodeKind kind = event.node.kind();
        if (kind == md::NodeKind::Image && event.type == md::EventType::Start) {
            if (depth == 0 && !allowed.contains(text::trim_space(event.node.url()))) {
                const md::ByteRange r = event.range;
                // An image whose range does not read as one cannot be cut out, and is never
                // passed on.
                if (r.begin < copied || r.end > text.size() || r.end < r.begin + 4 ||
                    text.compare(r.begin, 2, "![") != 0) {
                    return fail(kNotLocated);
                }
                out.append(text.substr(copied, r.begin - copied));
                copied = r.end;
                description.clear();
                collecting = true;
            }
            ++depth;
        } else if (kind == md::NodeKind::Image && event.type == md::EventType::End) {
            if (depth < 2 && collecting) {
                out.append(description);
                depth = 0;
                collecting = false;
            } else if (depth > 0) {
                --depth;
            }
        } else if (collecting && event.type == md::EventType::Leaf &&
                   (kind == md::NodeKind::Text || kind == md::NodeKind::Code)) {
            append_literal(description, event.text);
        }
    }
    out.append(text.substr(copied));
    // Read the result again, so that an image cut out at a wrong place is refused instead
    // of drawn.
    if (!only_allowed_images(out, allowed)) return fail(kNotLocated);
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
