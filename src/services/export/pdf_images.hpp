#pragma once
// The pictures a PDF render draws: a staged PNG decoded, a staged JPEG passed through to the
// file as it is (the surface only carries its size and the original bytes).

#include <cairo.h>

#include <filesystem>
#include <memory>

#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// Reads the regular file at `path` (no link followed) and gives its picture. Fails, with a
// sentence naming the file, on a file that cannot be read, a type other than PNG or JPEG,
// data that cannot be decoded, or more than kMaxImagePixels pixels.
Result<Surface> load_image(const std::filesystem::path& path);

// Width and height of a baseline or progressive JPEG, read from its frame header.
struct JpegSize {
    int width = 0;
    int height = 0;
};
Result<JpegSize> jpeg_size(std::string_view bytes);

}  // namespace tavvel_lib::services::pdf_export
