// FrontmatterDto::from_full, apart from the other records so that only it depends on the
// front-matter record.

#include "database/models.hpp"
#include "filesystem/frontmatter_record.hpp"
#include "util/time.hpp"

namespace tavvel_lib::database::models {

namespace {

// Swaps the closing Z for a numeric offset: "2024-05-01T08:00:00Z" comes out as
// "2024-05-01T08:00:00+00:00". Text that is empty or ends otherwise is returned unchanged.
std::string utc_with_offset(util::SystemTime t) {
    std::string text = util::format_rfc3339_precise(t);
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

}  // namespace

FrontmatterDto FrontmatterDto::from_full(const filesystem::frontmatter::DocumentFrontmatter& fm) {
    FrontmatterDto dto;
    dto.id = fm.id;
    dto.title = fm.title;
    dto.created = utc_with_offset(fm.created);
    dto.modified = utc_with_offset(fm.modified);
    dto.category = fm.category;
    // An untagged document leaves dto.tags at nullopt, so its JSON holds null rather than an empty
    // array.
    if (!fm.tags.empty()) dto.tags = fm.tags;
    dto.status = std::string(filesystem::frontmatter::status_name(fm.status));
    dto.source = fm.source;
    dto.summary = fm.summary;
    dto.source_file = fm.source_file;
    // Unlike created and modified, this time may be missing, and it must be tested before it is
    // dereferenced.
    if (fm.converted) dto.converted = utc_with_offset(*fm.converted);
    return dto;
}

}  // namespace tavvel_lib::database::models
