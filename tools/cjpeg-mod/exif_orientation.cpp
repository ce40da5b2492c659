/*
 * Finds the orientation by stepping through the entries of IFD0 in the segment's TIFF block, and
 * builds a fixed 32-byte segment that carries only that value. TiffReader's number readers check
 * no bounds themselves, so ExifOrientation first proves with a size test or has() that the bytes
 * are there. The first Orientation entry decides: if it is malformed, the search ends without a
 * result.
 */
#include "tools/cjpeg-mod/exif_orientation.hpp"

#include <cstdint>

#include "tools/cjpeg-mod/exif_thumbnail.hpp"

namespace cjpeg {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;
constexpr std::size_t kTiffHeaderSize = 8;
constexpr std::size_t kEntrySize = 12;

// The TIFF block after the prefix, read in its own byte order.
struct TiffReader {
    std::span<const unsigned char> bytes;
    bool bigEndian = false;

    // Subtracting after the first test keeps the sum at + count from wrapping round for a huge
    // offset.
    bool has(std::size_t at, std::size_t count) const { return at <= bytes.size() && count <= bytes.size() - at; }
    std::uint16_t u16(std::size_t at) const {
        return bigEndian ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
                         : static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
    }
    std::uint32_t u32(std::size_t at) const {
        return bigEndian ? (std::uint32_t{u16(at)} << 16 | u16(at + 2)) : (std::uint32_t{u16(at + 2)} << 16 | u16(at));
    }
};

}  // namespace

std::optional<int> ExifOrientation(std::span<const unsigned char> segment) {
    // This covers the reads of the byte order, the 42 and the IFD offset below, which all lie in
    // the eight header bytes.
    if (segment.size() < kExifSegmentPrefix.size() + kTiffHeaderSize) return std::nullopt;
    TiffReader tiff{segment.subspan(kExifSegmentPrefix.size())};
    if (tiff.bytes[0] == 'M' && tiff.bytes[1] == 'M') {
        tiff.bigEndian = true;
    } else if (tiff.bytes[0] != 'I' || tiff.bytes[1] != 'I') {
        return std::nullopt;
    }
    if (tiff.u16(2) != 42) return std::nullopt;
    const std::size_t ifd = tiff.u32(4);
    if (!tiff.has(ifd, 2)) return std::nullopt;
    const std::size_t entries = tiff.u16(ifd);
    for (std::size_t index = 0; index < entries; ++index) {
        // Entries follow the two-byte count: with the IFD at 8, entry 1 starts at 8 + 2 + 12 = 22.
        const std::size_t entry = ifd + 2 + index * kEntrySize;
        if (!tiff.has(entry, kEntrySize)) return std::nullopt;
        if (tiff.u16(entry) != kOrientationTag) continue;
        if (tiff.u16(entry + 2) != kShortType || tiff.u32(entry + 4) != 1) return std::nullopt;
        // A single SHORT sits in the first two of the four value bytes, in either byte order.
        const int value = tiff.u16(entry + 8);
        if (value < 1 || value > 8) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The value is narrowed to a byte and not checked, so the caller must pass 1 to 8.
std::vector<unsigned char> OrientationOnlyExif(int orientation) {
    const auto value = static_cast<unsigned char>(orientation);
    // "Exif\0\0"; "MM", 42, IFD0 at 8; one entry: Orientation, SHORT, count
    // 1, the value left-justified in the four value bytes; no next IFD.
    return {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42,    0, 0, 0, 8, 0, 1,
            0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, value, 0, 0, 0, 0, 0, 0};
}

}  // namespace cjpeg
