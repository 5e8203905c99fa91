/*
 * Turns an image file into a cairo surface the PDF renderer can draw. load_image reads the file
 * under a size cap and picks the route from its leading bytes, ignoring the extension. A PNG is
 * decoded into pixels, while a JPEG is only measured by jpeg_size and its bytes are attached to a
 * surface of that size. Both routes check the dimensions in the header before a surface is
 * allocated, and failures come back as errors.
 */
#include "services/export/pdf_images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "services/export/export_images.hpp"
#include "services/export/pdf_renderer.hpp"
#include "util/file_read.hpp"

namespace tavvel_lib::services::pdf_export {

namespace {

// A read position over borrowed bytes. `at` never passes bytes.size(), so the subtraction in
// read_png cannot wrap.
struct PngReader {
    std::string_view bytes;
    std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// Multiplies as size_t because an int product overflows early: 46341 x 46341 is already past
// 2147483647.
bool too_many_pixels(int w, int h) {
    return w <= 0 || h <= 0 ||
           static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > kMaxImagePixels;
}

Result<Surface> png_surface(std::string_view bytes, const std::string& name) {
    // The header's size first, so a huge picture is refused before it is decoded.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR")
        return fail("The image " + name + " is not a readable PNG file.");
    // Big-endian read; the bytes 00 00 02 80 give 640. The unsigned char casts stop bytes from
    // 0x80 up being sign-extended.
    auto be32 = [&](std::size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    const uint32_t w = be32(16), h = be32(20);
    // The 2^30 bounds come first so that the casts to int stay positive.
    if (w > 1u << 30 || h > 1u << 30 || too_many_pixels(static_cast<int>(w), static_cast<int>(h)))
        return fail("The image " + name + " has more pixels than an export draws.");
    PngReader reader{bytes};
    Surface s(cairo_image_surface_create_from_png_stream(read_png, &reader));
    // Cairo reports failure through an error surface, not a null pointer, so the status has to be
    // asked.
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
        return fail("The image " + name + " could not be decoded: " +
                    cairo_status_to_string(cairo_surface_status(s.get())) + ".");
    return s;
}

Result<Surface> jpeg_surface(std::string_view bytes, const std::string& name) {
    const JpegSize size = TRY(jpeg_size(bytes).map_error([&](const Error& e) {
        return Error("The image " + name + " is not a readable JPEG file: " + e.message());
    }));
    if (too_many_pixels(size.width, size.height))
        return fail("The image " + name + " has more pixels than an export draws.");
    // The PDF holds the JPEG bytes themselves; the surface's own pixels are never drawn.
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
        return fail("The image " + name + " could not be held in memory.");
    // Cairo keeps this pointer instead of copying the data, so the surface needs a heap copy that
    // outlives `bytes`; std::free runs when the surface lets go of it.
    auto* copy = static_cast<unsigned char*>(std::malloc(bytes.size()));
    if (!copy) return fail("The image " + name + " could not be held in memory.");
    std::memcpy(copy, bytes.data(), bytes.size());
    if (cairo_surface_set_mime_data(s.get(), CAIRO_MIME_TYPE_JPEG, copy, bytes.size(), std::free,
                                    copy) != CAIRO_STATUS_SUCCESS) {
        // A failed call has not taken ownership, so the copy is still ours to free.
        std::free(copy);
        return fail("The image " + name + " could not be held in memory.");
    }
    return s;
}

}  // namespace

Result<JpegSize> jpeg_size(std::string_view bytes) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    if (bytes.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8) return fail("no start marker.");
    std::size_t at = 2;
    // Each round needs four bytes: the marker's two and the length's two.
    while (at + 4 <= bytes.size()) {
        if (byte(at) != 0xFF) return fail("a segment does not start with a marker.");
        const unsigned char marker = byte(at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // Image end or start of scan: what follows a scan header is compressed data, not segments
        // to walk.
        if (marker == 0xD9 || marker == 0xDA) return fail("no frame header before the data.");
        // These markers stand alone; reading a length here would swallow the next marker.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker, so it is at least 2. A segment
        // at 2 with length 16 puts the next one at 20.
        const std::size_t length = (std::size_t{byte(at + 2)} << 8) | byte(at + 3);
        if (length < 2 || at + 2 + length > bytes.size()) return fail("a segment is cut short.");
        // C4, C8 and CC lie in the frame range but do not start a frame.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Eight bytes reach through the component count at `at + 9`, the last byte read below.
            if (length < 8) return fail("the frame header is cut short.");
            JpegSize size;
            // Height is stored before width: 01 E0 02 80 means 480 high, 640 wide.
            size.height = (byte(at + 5) << 8) | byte(at + 6);
            size.width = (byte(at + 7) << 8) | byte(at + 8);
            const int components = byte(at + 9);
            if (size.width == 0 || size.height == 0) return fail("the frame has no size.");
            if (components != 1 && components != 3 && components != 4)
                return fail("the frame has " + std::to_string(components) + " components.");
            return size;
        }
        at += 2 + length;
    }
    return fail("no frame header.");
}

Result<Surface> load_image(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(Error::from_errno(
            errno, "The image " + name + " could not be opened: " + std::strerror(errno)));
    auto bytes = util::read_regular_fd(fd, kMaxImageBytes);
    ::close(fd);
    if (!bytes) return fail(bytes.error().prefixed("The image " + name + " could not be read: "));
    // Both calls decode or copy the bytes before returning, so the surface does not depend on this
    // buffer.
    if (bytes->starts_with("\x89PNG\r\n\x1a\n")) return png_surface(*bytes, name);
    if (bytes->starts_with("\xFF\xD8\xFF")) return jpeg_surface(*bytes, name);
    return fail("The image " + name + " is neither PNG nor JPEG.");
}

}  // namespace tavvel_lib::services::pdf_export
