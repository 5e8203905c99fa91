#pragma once
// The pictures an import keeps, named by their content so equal bytes share one file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "convert/zip.hpp"

namespace tavvel_lib::convert::assets {

// One kept picture: its content name and its bytes exactly as found in the source file.
struct ExtractedAsset {
    std::string name;
    std::vector<uint8_t> bytes;
};

// "img-" + the first 12 lower-case hex digits of the bytes' SHA-256 + "." + extension.
std::string asset_file_name(const std::vector<uint8_t>& bytes, std::string_view extension);

// True only for "img-", 12 digits in 0-9a-f, ".", and one of png, jpg, gif, webp. Such a
// name has no separator and no dot segment, so it is safe as a file name in any folder.
bool is_asset_file_name(std::string_view name);

// Largest single picture kept; also the read limit of picture members.
inline constexpr uint64_t MAX_IMAGE_BYTES = uint64_t{25} << 20;
inline constexpr uint64_t MAX_IMAGES_PER_DOCUMENT = 500;
inline constexpr uint64_t MAX_IMAGE_BYTES_PER_DOCUMENT = uint64_t{200} << 20;
// Read limit of document parts and metadata members.
inline constexpr uint64_t MAX_PART_BYTES = uint64_t{64} << 20;

// What became of one offered picture.
struct AssetOutcome {
    struct Stored {
        std::string name;
    };
    struct Unsupported {
        std::string label;
    };
    struct TooLarge {};
    struct OverLimit {};
    struct Missing {};
    struct Linked {};
    std::variant<Stored, Unsupported, TooLarge, OverLimit, Missing, Linked> value;

    // The comment standing in the text where the picture was left out; empty for Stored.
    std::string marker() const;
    const Stored* stored() const { return std::get_if<Stored>(&value); }
};

// The pictures of one conversion: what is kept, and counts of what was not.
struct AssetCollector {
    std::vector<ExtractedAsset> assets;
    std::vector<std::string> unsupported;
    std::vector<std::string> notes;
    uint64_t total_bytes = 0;
    uint64_t too_large = 0;
    uint64_t over_limit = 0;
    uint64_t linked = 0;
    uint64_t missing = 0;

    // Keeps or drops the bytes; `name_hint` is the member or file name they came from.
    AssetOutcome add(std::vector<uint8_t> bytes, std::optional<std::string_view> name_hint);
    std::vector<std::string> warnings() const;
};

// "![alt](assets/name)", the alternative text on one line, escaped as file text.
std::string image_markdown(std::string_view alt, std::string_view name);

// "png", "jpg", "gif" or "webp" by the leading bytes.
std::optional<std::string_view> sniff_image_ext(const std::vector<uint8_t>& bytes);

// The format label of a picture sniffing did not recognise. Only ASCII letters and digits
// of a name hint survive, so a label cannot close the marker's comment.
std::string describe_unsupported(const std::vector<uint8_t>& bytes,
                                 std::optional<std::string_view> name_hint);

// The member's bytes when it holds at most `limit`; nothing when it holds more, inflates
// too steeply, the conversion's inflate budget is spent, or it cannot be read to its end.
std::optional<std::string> read_bounded(zip::Member member, uint64_t limit);
// A part the document cannot do without, named `name`: its bytes, or the sentence that names
// the bound it broke. A part that states a size over `limit` is refused before it is inflated;
// one the ZIP reader cannot read gives `unreadable`.
Result<std::string> read_required(zip::Member member, std::string_view name, uint64_t limit,
                                  std::string_view unreadable);

}  // namespace tavvel_lib::convert::assets
