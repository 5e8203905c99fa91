#pragma once
// The export font families and the private folder their files are written to, where the PDF
// renderer finds a family's regular face and, beside it, its bold and italic faces.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/export/embedded_fonts.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::export_fonts {

struct Face {
    std::string_view suffix;  // "" for the regular face, "-Bold", "-Italic"
    EmbeddedFont font;
};

struct Family {
    std::string_view key;
    std::string_view stem;
    std::string_view extension;
    std::span<const Face> faces;  // the regular face first
};

// The family of an export font key, compared exactly; any other key and none give Liberation
// Sans.
const Family& family_for(std::optional<std::string_view> key);

// stem + suffix + "." + extension.
std::string face_file_name(const Family& family, const Face& face);

// Writes the faces of the key's family into `dir` and gives the path of its regular face.
// The folder is made 0700 when missing and refused unless it is a real folder of this user
// that no one else may use. A face is kept only when its bytes are the embedded file's;
// otherwise it is written again through a temporary file, synchronised and renamed into
// place, so exports preparing one family at once all succeed.
Result<std::filesystem::path> prepare_fonts(const std::filesystem::path& dir,
                                            std::optional<std::string_view> key);

// The faces a PDF export adds to any family, written into `dir` the same way: Liberation
// Sans for the characters the family lacks, Liberation Mono for code.
struct ExtraFaces {
    std::filesystem::path fallback;  // the regular face; bold and italic stand beside it
    std::filesystem::path mono;
};
Result<ExtraFaces> prepare_extra_faces(const std::filesystem::path& dir);

}  // namespace tavvel_lib::services::export_fonts
