// The front-matter finders and the id reader: the block and body they find lie inside the
// text, and the id read from a file is the one read from its text. The editor leaves a block
// it has nothing to change in as it was, and a change it makes reads back with the same body.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/lossy_text.hpp"
#include "text/trim.hpp"
#include "util/yaml.hpp"

namespace fm = tavvel_lib::filesystem::frontmatter;
namespace filesystem = tavvel_lib::filesystem;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The input as a file, kept in memory: the id reader takes a path.
const std::string& file_holding(std::string_view text) {
    static const int fd = memfd_create("frontmatter", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_REQUIRE(fd >= 0);
    FUZZ_REQUIRE(ftruncate(fd, 0) == 0);
    FUZZ_REQUIRE(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto bounds = fm::frontmatter_bounds(text);
    FUZZ_REQUIRE(bounds.has_value() <= fm::opens_frontmatter(text));
    if (bounds) {
        FUZZ_REQUIRE(inside(bounds->yaml, text) && inside(bounds->rest, text));
        FUZZ_REQUIRE(bounds->yaml.data() + bounds->yaml.size() <= bounds->rest.data());
        FUZZ_REQUIRE(bounds->rest.data() + bounds->rest.size() == text.data() + text.size());
    }

    const auto editor = fm::strip_frontmatter_matching_editor(text);
    FUZZ_REQUIRE(editor.offset <= text.size());
    FUZZ_REQUIRE(editor.body == text.substr(editor.offset));

    if (const auto body = fm::body_without_frontmatter(text)) {
        FUZZ_REQUIRE(body->size() < text.size());
        FUZZ_REQUIRE(text.substr(text.size() - body->size()) == *body);
    }

    // The id read from the file agrees with the block found in its text.
    std::optional<std::string> from_text;
    if (size < fm::kIdHeadBytes) {
        const std::string whole = filesystem::lossy_utf8(text);
        // A byte-order mark counts only as the file's very first bytes, before any space.
        constexpr std::string_view kMark = "\xEF\xBB\xBF";
        std::string_view start = whole;
        if (start.substr(0, kMark.size()) == kMark) start.remove_prefix(kMark.size());
        start = tavvel_lib::text::trim_start_space(start);
        if (start.substr(0, kMark.size()) != kMark)
            if (const auto b = fm::frontmatter_bounds(start))
                from_text = fm::read_id_from_yaml(tavvel_lib::text::trim_space(b->yaml));
    }
    // The reader that skips the parse answers as the parse does, whenever it answers.
    if (const auto b = fm::frontmatter_bounds(text)) {
        const std::string yaml = filesystem::lossy_utf8(tavvel_lib::text::trim_space(b->yaml));
        if (const auto simple = fm::read_id_from_simple_yaml(yaml))
            FUZZ_REQUIRE(*simple == fm::read_id_from_yaml(yaml));
    }
    const auto from_file = fm::read_frontmatter_id(file_holding(text));
    if (size < fm::kIdHeadBytes) FUZZ_REQUIRE(from_file == from_text);
    if (from_file) FUZZ_REQUIRE(!from_file->empty());

    if (const auto parsed = fm::parse_frontmatter(text)) {
        const auto& [record, body] = *parsed;
        const auto same = fm::edit_frontmatter_record(text, record, record);
        FUZZ_REQUIRE(same && *same == text);
        fm::DocumentFrontmatter changed = record;
        changed.summary = "Edited.";
        changed.tavvel = tavvel_lib::util::yaml::Node::mapping();
        changed.tavvel->set("tone", tavvel_lib::util::yaml::Node::string("plain"));
        // A change is written so that it reads back, or not at all.
        if (const auto edited = fm::edit_frontmatter_record(text, record, changed)) {
            const auto again = fm::parse_frontmatter(*edited);
            FUZZ_REQUIRE(again.has_value());
            FUZZ_REQUIRE(again->second == body && again->first.summary == changed.summary);
            FUZZ_REQUIRE(again->first.tavvel == changed.tavvel);
        }
    }
    return 0;
}
