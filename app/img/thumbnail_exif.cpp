/*
 * Walks an EXIF segment from its header through the TIFF byte order mark and the offset of the
 * first directory to that directory's entries, stopping at the first orientation entry. Reads
 * after the byte order mark go through one reader that yields nothing when out of range, and every
 * failure ends in kNormal.
 */
#include "app/img/thumbnail_exif.hpp"

#include <cstring>
#include <optional>

namespace img {

namespace {

constexpr std::uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kEntryBytes = 12;

enum class ByteOrder { kLittle, kBig };

// Bounds-checked reads from the TIFF structure; nothing when out of range.
class TiffReader {
public:
    TiffReader(std::span<const std::uint8_t> bytes, ByteOrder order) : bytes_(bytes), order_(order) {}

    // Builds the value from its most significant byte down, so little-endian bytes are taken last
    // to first: 12 01 (hex) gives 0x0112. The width must be at most 4 to fit the result.
    // Subtracting the offset from the size, once it is known not to exceed it, avoids a sum that
    // could wrap.
    std::optional<std::uint32_t> At(std::size_t offset, std::size_t width) const {
        if (offset > bytes_.size() || bytes_.size() - offset < width) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = order_ == ByteOrder::kBig ? i : width - 1 - i;
            value = (value << 8) | bytes_[offset + index];
        }
        return value;
    }
    std::optional<std::uint32_t> U16(std::size_t offset) const { return At(offset, 2); }
    std::optional<std::uint32_t> U32(std::size_t offset) const { return At(offset, 4); }

private:
    std::span<const std::uint8_t> bytes_;
    ByteOrder order_;
};

}  // namespace

Orientation ExifOrientation(std::span<const std::uint8_t> app1) {
    if (app1.size() < sizeof kExifHeader || std::memcmp(app1.data(), kExifHeader, sizeof kExifHeader) != 0) {
        return Orientation::kNormal;
    }
    const std::span<const std::uint8_t> tiff = app1.subspan(sizeof kExifHeader);
    if (tiff.size() < 8) return Orientation::kNormal;
    ByteOrder order;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        order = ByteOrder::kLittle;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        order = ByteOrder::kBig;
    } else {
        return Orientation::kNormal;
    }
    const TiffReader reader(tiff, order);
    // An empty optional compares unequal to 42, so a failed read is turned away here too.
    if (reader.U16(2) != 42u) return Orientation::kNormal;
    const std::optional<std::uint32_t> ifd = reader.U32(4);
    const std::optional<std::uint32_t> entries = ifd ? reader.U16(*ifd) : std::nullopt;
    if (!entries) return Orientation::kNormal;
    for (std::uint32_t i = 0; i < *entries; ++i) {
        // Entries follow the two-byte count: with the directory at offset 8, entry 0 starts at 10
        // and entry 1 at 22.
        const std::size_t entry = std::size_t{*ifd} + 2 + i * kEntryBytes;
        const std::optional<std::uint32_t> tag = reader.U16(entry);
        // An IFD that claims more entries than the segment holds ends here.
        if (!tag || !reader.U32(entry + 8)) return Orientation::kNormal;
        if (*tag != kOrientationTag) continue;
        const std::optional<std::uint32_t> type = reader.U16(entry + 2);
        const std::optional<std::uint32_t> count = reader.U32(entry + 4);
        // A SHORT fills the first two of the four value bytes in either byte order. Reading all
        // four from a big-endian file would turn 6 into 393216.
        const std::optional<std::uint32_t> value = reader.U16(entry + 8);
        // The range 1 to 8 matches the enumerators, so the cast below cannot produce an unnamed
        // orientation.
        if (type != kTypeShort || !count || *count < 1 || !value || *value < 1 || *value > 8) {
            return Orientation::kNormal;
        }
        return static_cast<Orientation>(*value);
    }
    return Orientation::kNormal;
}

}  // namespace img
