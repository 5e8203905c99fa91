// FrontmatterDto made from a parsed front matter: the fields the front end sees.

#include <gtest/gtest.h>

#include "database/models.hpp"
#include "filesystem/frontmatter_record.hpp"
#include "util/time.hpp"

namespace {

using tavvel_lib::database::models::FrontmatterDto;
using tavvel_lib::filesystem::frontmatter::DocumentFrontmatter;
using tavvel_lib::filesystem::frontmatter::DocumentStatus;

// Converts one hand-filled front matter twice: first with few fields set, comparing the whole JSON
// text, then with tags, a conversion time and another status, comparing single fields of the
// result.
TEST(FrontmatterDtoFromFull, CarriesTheShownFields) {
    DocumentFrontmatter fm;
    fm.id = "doc_0123456789ab";
    fm.title = "Lease";
    // 10:00 at +02:00 is expected back as 08:00:00+00:00, so the conversion moves times to UTC.
    fm.created = *tavvel_lib::util::parse_rfc3339("2026-03-01T10:00:00+02:00");
    // The .250 fraction stays in the output, while the whole second above prints none.
    fm.modified = *tavvel_lib::util::parse_rfc3339("2026-03-02T08:30:15.250Z");
    fm.status = DocumentStatus::Draft;
    fm.source_file = "lease.docx";
    fm.parent = "doc_ffffffffffff";  // not carried
    // Comparing the text pins key order, the camelCase sourceFile, and that unset fields appear as
    // null instead of being left out.
    EXPECT_EQ(tavvel_lib::Json(FrontmatterDto::from_full(fm)).dump(),
              R"({"id":"doc_0123456789ab","title":"Lease","created":"2026-03-01T08:00:00+00:00",)"
              R"("modified":"2026-03-02T08:30:15.250+00:00","category":null,"tags":null,)"
              R"("status":"draft","source":null,"summary":null,"sourceFile":"lease.docx",)"
              R"("converted":null})");

    fm.tags = {"a", "b"};
    fm.converted = *tavvel_lib::util::parse_rfc3339("2026-03-03T00:00:00Z");
    fm.status = DocumentStatus::Active;
    auto dto = FrontmatterDto::from_full(fm);
    EXPECT_EQ(dto.tags, (std::optional<std::vector<std::string>>({"a", "b"})));
    EXPECT_EQ(dto.converted, std::optional<std::string>("2026-03-03T00:00:00+00:00"));
    EXPECT_EQ(dto.status, std::optional<std::string>("active"));
}

}  // namespace
