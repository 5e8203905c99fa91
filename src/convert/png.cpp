/*
 * Turns a buffer of RGBA pixels into a complete PNG held in memory. The encoder checks the buffer
 * against the stated size, drops the alpha channel when no pixel needs it, filters the rows from
 * top to bottom into one buffer, deflates that buffer in a single call and wraps the result in
 * chunks. Rows must be taken in order, because each is filtered against the unfiltered row above
 * it. Failures come back as a result with a message.
 */
#include "convert/png.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavvel_lib::convert::png {

namespace {

// Appends the value with its highest byte first, the order PNG uses for its integers: 258 becomes
// 0, 0, 1, 2.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Appends length, type, data and checksum. The type must have at least four characters, of which
// four are copied; with a length of 0 the data may be null.
void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, std::size_t n) {
    put32(out, static_cast<uint32_t>(n));
    // Taken after the length is written, because the checksum covers the type and the data but not
    // the length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    uLong crc = crc32(0L, Z_NULL, 0);
    // crc32 takes a 32-bit length; a chunk past that is fed in pieces.
    for (std::size_t at = start; at < out.size();) {
        const std::size_t piece = std::min<std::size_t>(out.size() - at, 1u << 30);
        crc = crc32(crc, out.data() + at, static_cast<uInt>(piece));
        at += piece;
    }
    put32(out, static_cast<uint32_t>(crc));
}

// The PNG filter types of the candidates filter_row writes: None, Sub, Up, Paeth.
constexpr std::array<uint8_t, 4> kFilterType = {0, 1, 2, 4};

// Predicts a byte from its left (a), upper (b) and upper left (c) neighbours, taking the one
// nearest to a + b - c. For 10, 20 and 15 the estimate is 15, so c is chosen. Ties go to a, then
// b; decoders use the same order, so changing it would corrupt pictures.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Distance from zero of a byte read as signed: 255 stands for -1 and counts 1, while 128 counts
// 128.
uint64_t signed_size(uint8_t v) { return v < 128 ? v : 256u - v; }

// Writes the row under the filter whose bytes, read as signed, sum smallest (the usual
// heuristic) and returns its index in kFilterType: rendered pictures then pack smaller at
// deflate's fastest level than unfiltered ones do at its default. One plain loop per filter,
// so that the compiler can run them wide.
std::size_t filter_row(const uint8_t* row, const uint8_t* prior, std::size_t n, std::size_t bpp,
                       uint8_t* out) {
    // The first pixel has no left neighbour, so its missing neighbours count as zero. Sub then
    // leaves its bytes as they are, and Paeth reduces to subtracting the byte above.
    const std::size_t lead = std::min(bpp, n);
    std::array<uint64_t, 4> cost{};
    for (std::size_t i = 0; i < n; ++i) cost[0] += signed_size(row[i]);
    for (std::size_t i = 0; i < lead; ++i) cost[1] += signed_size(row[i]);
    for (std::size_t i = lead; i < n; ++i)
        cost[1] += signed_size(static_cast<uint8_t>(row[i] - row[i - bpp]));
    for (std::size_t i = 0; i < n; ++i)
        cost[2] += signed_size(static_cast<uint8_t>(row[i] - prior[i]));
    for (std::size_t i = 0; i < lead; ++i)
        cost[3] += signed_size(static_cast<uint8_t>(row[i] - prior[i]));
    for (std::size_t i = lead; i < n; ++i)
        cost[3] += signed_size(
            static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp])));
    // On a tie the first candidate wins, so a row of zeros under a row of zeros stays unfiltered.
    const auto kind =
        static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    switch (kind) {
        case 0:
            std::memcpy(out, row, n);
            break;
        case 1:
            std::memcpy(out, row, lead);
            for (std::size_t i = lead; i < n; ++i)
                out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prior[i]);
            break;
        default:
            for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - prior[i]);
            for (std::size_t i = lead; i < n; ++i)
                out[i] =
                    static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
            break;
    }
    return kind;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const std::vector<uint8_t>& rgba, uint32_t width,
                                        uint32_t height) {
    const uint64_t pixels = uint64_t{width} * height;
    // Dividing the buffer size, rather than multiplying the pixel count by 4, keeps huge
    // dimensions from overflowing 64 bits.
    if (width == 0 || height == 0 || rgba.size() / 4 != pixels || rgba.size() % 4 != 0)
        return fail("rgba buffer does not match " + std::to_string(width) + "x" +
                    std::to_string(height));
    bool opaque = true;
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        if (rgba[i] != 255) {
            opaque = false;
            break;
        }
    // The channel count is also the distance in bytes between a byte and its left neighbour in the
    // filters.
    const std::size_t channels = opaque ? 3 : 4;
    // One deflate call takes at most 4 GiB in; no rendered page comes near that.
    if (pixels * channels + height > 0xFFFFFFFFull / 2)
        return fail("rgba buffer of " + std::to_string(width) + "x" + std::to_string(height) +
                    " is too large to encode");
    const std::size_t row_bytes = std::size_t{width} * channels;
    // Each row is preceded by one byte naming its filter: an opaque 2x2 picture takes 2 * (1 + 6)
    // = 14 bytes.
    std::vector<uint8_t> raw(static_cast<std::size_t>(height) * (1 + row_bytes));
    // The row above the first one counts as all zeros.
    std::vector<uint8_t> prior(row_bytes, 0), current(row_bytes);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * width * 4;
        if (opaque) {
            for (uint32_t x = 0; x < width; ++x) {
                current[x * 3] = row[x * 4];
                current[x * 3 + 1] = row[x * 4 + 1];
                current[x * 3 + 2] = row[x * 4 + 2];
            }
        } else {
            std::memcpy(current.data(), row, row_bytes);
        }
        uint8_t* out = raw.data() + static_cast<std::size_t>(y) * (1 + row_bytes);
        out[0] =
            kFilterType[filter_row(current.data(), prior.data(), row_bytes, channels, out + 1)];
        // The unfiltered row becomes the reference for the next one; the old reference is
        // overwritten in full on the next turn.
        std::swap(prior, current);
    }

    z_stream z{};
    if (const int rc = deflateInit(&z, Z_BEST_SPEED); rc != Z_OK)
        return fail(std::string(z.msg ? z.msg : zError(rc)));
    // Room for the worst case, so that one call with Z_FINISH can complete the stream.
    std::vector<uint8_t> packed(deflateBound(&z, static_cast<uLong>(raw.size())));
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    const int rc = deflate(&z, Z_FINISH);
    // The message and the output size are taken from the stream before it is closed.
    const std::string msg = z.msg ? z.msg : zError(rc);
    packed.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return fail(msg);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Eight bits per channel, colour type 2 for RGB or 6 for RGBA, then the standard compression
    // and filter methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(opaque ? 2 : 6), 0, 0, 0});
    chunk(out, "IHDR", ihdr.data(), ihdr.size());
    chunk(out, "IDAT", packed.data(), packed.size());
    chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace tavvel_lib::convert::png
