#include "app/img/thumbnail.hpp"

#include <libdeflate.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace img {

namespace {

// libdeflate's fastest level after the Up filter on every row: on thumbnails
// of real photos and screenshots about four times faster than zlib's
// run-length matching after a per-row choice of all five filters, for files
// about 8% larger, which a thumbnail read from a local cache can afford.
constexpr int kCompressionLevel = 1;
constexpr std::uint8_t kFilterUp = 2;
constexpr std::uint8_t kFilterNone = 0;

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

std::uint8_t colourType(std::uint8_t channels) {
    switch (channels) {
        case 1: return 0;   // grey
        case 2: return 4;   // grey + alpha
        case 3: return 2;   // truecolour
        default: return 6;  // truecolour + alpha
    }
}

void putBigEndian(std::uint8_t* to, std::uint32_t value) {
    to[0] = static_cast<std::uint8_t>(value >> 24);
    to[1] = static_cast<std::uint8_t>(value >> 16);
    to[2] = static_cast<std::uint8_t>(value >> 8);
    to[3] = static_cast<std::uint8_t>(value);
}

// Completes the chunk at start, whose length bytes of data follow the room
// left for its length and type: fills both in and appends the CRC.
void closeChunk(std::vector<std::uint8_t>& file, std::size_t start, const char (&type)[5], std::size_t length) {
    std::uint8_t* chunk = file.data() + start;
    putBigEndian(chunk, static_cast<std::uint32_t>(length));
    std::memcpy(chunk + 4, type, 4);
    const std::uint32_t crc = libdeflate_crc32(0, chunk + 4, 4 + length);
    file.resize(start + 8 + length + 4);
    putBigEndian(file.data() + start + 8 + length, crc);
}

// Sixteen bytes a step, written out: g++ -O2 vectorises no loop of unknown
// length on its own.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

void filterUp(std::uint8_t* target, const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes) {
    std::size_t i = 0;
    for (; i + 16 <= rowBytes; i += 16) {
        Bytes16 value;
        Bytes16 up;
        std::memcpy(&value, row + i, 16);
        std::memcpy(&up, above + i, 16);
        value -= up;
        std::memcpy(target + i, &value, 16);
    }
    for (; i < rowBytes; ++i) target[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

// The rows as PNG's filter stage gives them to deflate: a filter byte, then
// the row less the one above it, samples big-endian.
std::vector<std::uint8_t> filteredRows(const Image& image) {
    const std::size_t rowBytes = image.RowBytes();
    std::vector<std::uint8_t> out((rowBytes + 1) * image.height);
    std::vector<std::uint8_t> previous(rowBytes, 0);
    std::vector<std::uint8_t> current(rowBytes);
    std::uint8_t* target = out.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + rowBytes * y;
        if (image.bitDepth == 16 && std::endian::native == std::endian::little) {
            for (std::size_t i = 0; i + 1 < rowBytes; i += 2) {
                current[i] = row[i + 1];
                current[i + 1] = row[i];
            }
            row = current.data();
        }
        // The first row has nothing above it: Up would only copy it.
        *target++ = y == 0 ? kFilterNone : kFilterUp;
        filterUp(target, row, previous.data(), rowBytes);
        std::memcpy(previous.data(), row, rowBytes);
        target += rowBytes;
    }
    return out;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image) {
    if (!image.Consistent()) {
        return util::Error(fmt::format("png: cannot encode a {}x{} image of {} channels, {} bit, {} bytes", image.width,
                                       image.height, image.channels, image.bitDepth, image.pixels.size()));
    }
    const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(kCompressionLevel));
    if (!compressor) return util::Error("png: out of memory");
    const std::vector<std::uint8_t> rows = filteredRows(image);
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rows.size());
    // A chunk's length is 31 bits; more would need the data split over IDATs,
    // which no image within the thumbnail box comes near.
    if (bound > 0x7FFFFFFFu) return util::Error("png: image too large to encode");

    constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    constexpr std::size_t kHeaderBytes = 13;
    std::vector<std::uint8_t> file;
    file.reserve(kSignature.size() + (12 + kHeaderBytes) + (12 + bound) + 12);
    file.resize(kSignature.size() + 8 + kHeaderBytes);
    std::memcpy(file.data(), kSignature.data(), kSignature.size());
    std::size_t at = kSignature.size();
    std::uint8_t* header = file.data() + at + 8;
    putBigEndian(header, image.width);
    putBigEndian(header + 4, image.height);
    header[8] = image.bitDepth;
    header[9] = colourType(image.channels);
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering
    header[12] = 0;  // not interlaced
    closeChunk(file, at, "IHDR", kHeaderBytes);
    at = file.size();
    file.resize(at + 8 + bound);
    const std::size_t compressed =
        libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(), file.data() + at + 8, bound);
    if (compressed == 0) return util::Error("png: image data did not compress");
    closeChunk(file, at, "IDAT", compressed);
    at = file.size();
    file.resize(at + 8);
    closeChunk(file, at, "IEND", 0);
    return file;
}

}  // namespace img
