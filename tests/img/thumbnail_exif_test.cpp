/*
 * Checks that img::ExifOrientation finds the orientation in an Exif segment, and that img::Orient
 * moves the pixels to match one. The segments are built by adding byte vectors: the Exif marker, a
 * TIFF header, a two-byte entry count and 12-byte entries in either byte order, so a case can
 * spoil one piece and keep the rest valid. A segment that cannot be used must give kNormal. The
 * Orient tests use pictures of six and two pixels, with the expected bytes written out in full.
 */
#include "app/img/thumbnail_exif.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/img/thumbnail_orient.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The left side is taken by value, so in a chain of + the growing temporary is moved along and
// only the first operand is copied.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kExif = {'E', 'x', 'i', 'f', 0, 0};
// The last four bytes are the offset of the first IFD, counted from the first 'I' and not from the
// Exif marker in front. 8 puts the IFD right behind this header.
const Bytes kLittleHeader = {'I', 'I', 42, 0, 8, 0, 0, 0};
const Bytes kBigHeader = {'M', 'M', 0, 42, 0, 0, 0, 8};

// A 12-byte IFD entry: tag, type, count, value (SHORT values sit first).
Bytes entryLE(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint16_t value) {
    // Only the low byte of count is written, so it must stay below 256.
    return {static_cast<std::uint8_t>(tag),
            static_cast<std::uint8_t>(tag >> 8),
            static_cast<std::uint8_t>(type),
            0,
            static_cast<std::uint8_t>(count),
            0,
            0,
            0,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            0,
            0};
}
// The two value bytes come first in their four-byte field here too, so they are not where the low
// half of a big-endian 32-bit number would be.
Bytes entryBE(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint16_t value) {
    return {static_cast<std::uint8_t>(tag >> 8),
            static_cast<std::uint8_t>(tag),
            0,
            static_cast<std::uint8_t>(type),
            0,
            0,
            0,
            static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value),
            0,
            0};
}

TEST(ExifOrientation, ReadsIFD0InEitherByteOrder) {
    using img::Orientation;
    const Bytes nextIFD = {0, 0, 0, 0};
    // Some failing cases turn on exact bytes. "byte order swapped" puts a big-endian entry in a
    // little-endian segment, so its tag reads as 0x1201. "IFD offset one short" points at 9 in a
    // block of 8 + 1 bytes, which is exactly its end. "entry cut short" has 9 of the 12 bytes, the
    // 6 included, so a reader that checks only as far as the value would wrongly accept it.
    const struct {
        std::string_view name;
        Bytes segment;
        Orientation want;
    } cases[] = {
        {"little-endian 6", kExif + kLittleHeader + Bytes{1, 0} + entryLE(0x0112, 3, 1, 6) + nextIFD,
         Orientation::kRotate90},
        {"big-endian 8", kExif + kBigHeader + Bytes{0, 1} + entryBE(0x0112, 3, 1, 8) + nextIFD,
         Orientation::kRotate270},
        {"after other tags",
         kExif + kLittleHeader + Bytes{3, 0} + entryLE(0x010F, 2, 4, 0) + entryLE(0x0110, 2, 4, 0) +
             entryLE(0x0112, 3, 1, 3) + nextIFD,
         Orientation::kRotate180},
        {"IFD further on",
         kExif + Bytes{'I', 'I', 42, 0, 12, 0, 0, 0, 9, 9, 9, 9} + Bytes{1, 0} + entryLE(0x0112, 3, 1, 5) + nextIFD,
         Orientation::kTranspose},
        {"no orientation tag", kExif + kLittleHeader + Bytes{1, 0} + entryLE(0x010F, 2, 4, 0) + nextIFD,
         Orientation::kNormal},
        {"value 0", kExif + kLittleHeader + Bytes{1, 0} + entryLE(0x0112, 3, 1, 0) + nextIFD, Orientation::kNormal},
        {"value 9", kExif + kLittleHeader + Bytes{1, 0} + entryLE(0x0112, 3, 1, 9) + nextIFD, Orientation::kNormal},
        {"type LONG", kExif + kLittleHeader + Bytes{1, 0} + entryLE(0x0112, 4, 1, 6) + nextIFD, Orientation::kNormal},
        {"count 0", kExif + kLittleHeader + Bytes{1, 0} + entryLE(0x0112, 3, 0, 6) + nextIFD, Orientation::kNormal},
        {"byte order swapped", kExif + kLittleHeader + Bytes{1, 0} + entryBE(0x0112, 3, 1, 6) + nextIFD,
         Orientation::kNormal},
        {"not exif", Bytes{'h', 't', 't', 'p', ':', '/'} + kLittleHeader + Bytes{1, 0} + entryLE(0x0112, 3, 1, 6),
         Orientation::kNormal},
        {"unknown byte order", kExif + Bytes{'X', 'X', 42, 0, 8, 0, 0, 0} + Bytes{1, 0} + entryLE(0x0112, 3, 1, 6),
         Orientation::kNormal},
        {"wrong magic", kExif + Bytes{'I', 'I', 43, 0, 8, 0, 0, 0} + Bytes{1, 0} + entryLE(0x0112, 3, 1, 6),
         Orientation::kNormal},
        {"IFD offset past the end", kExif + Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF} + Bytes{1, 0},
         Orientation::kNormal},
        {"IFD offset one short", kExif + Bytes{'I', 'I', 42, 0, 9, 0, 0, 0} + Bytes{1}, Orientation::kNormal},
        {"entry cut short", kExif + kLittleHeader + Bytes{1, 0} + Bytes{0x12, 0x01, 3, 0, 1, 0, 0, 0, 6},
         Orientation::kNormal},
        {"more entries than bytes", kExif + kLittleHeader + Bytes{0xFF, 0xFF} + entryLE(0x010F, 2, 4, 0),
         Orientation::kNormal},
        {"header only", kExif, Orientation::kNormal},
        {"empty", Bytes{}, Orientation::kNormal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(img::ExifOrientation(c.segment), c.want);
    }
}

TEST(Orient, MovesEveryPixelWhereAViewerShowsIt) {
    // A 3 x 2 grey image whose pixels are their own stored index:
    //   0 1 2
    //   3 4 5
    img::Image stored;
    stored.width = 3;
    stored.height = 2;
    stored.channels = 1;
    stored.pixels = {0, 1, 2, 3, 4, 5};
    using img::Orientation;
    // For kRotate90 the left column read upwards, 3 then 0, becomes the top row, which is a
    // clockwise turn. The last four orientations swap the sides, so their width is 2.
    const struct {
        Orientation orientation;
        std::uint32_t width;
        Bytes want;
    } cases[] = {
        {Orientation::kNormal, 3, {0, 1, 2, 3, 4, 5}},     {Orientation::kMirrorHorizontal, 3, {2, 1, 0, 5, 4, 3}},
        {Orientation::kRotate180, 3, {5, 4, 3, 2, 1, 0}},  {Orientation::kMirrorVertical, 3, {3, 4, 5, 0, 1, 2}},
        {Orientation::kTranspose, 2, {0, 3, 1, 4, 2, 5}},  {Orientation::kRotate90, 2, {3, 0, 4, 1, 5, 2}},
        {Orientation::kTransverse, 2, {5, 2, 4, 1, 3, 0}}, {Orientation::kRotate270, 2, {2, 5, 1, 4, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.orientation));
        const img::Image shown = img::Orient(stored, c.orientation);
        EXPECT_EQ(shown.width, c.width);
        // Turning keeps the six pixels, so a width of 2 must go with a height of 3.
        EXPECT_EQ(shown.height, 6 / c.width);
        EXPECT_EQ(shown.pixels, c.want);
    }
}

TEST(Orient, KeepsMultiByteSamplesTogether) {
    img::Image stored;
    stored.width = 2;
    stored.height = 1;
    stored.channels = 2;
    stored.bitDepth = 16;
    // Two 16-bit channels make four bytes a pixel: 1 to 4 is the left one, 5 to 8 the right.
    stored.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    const img::Image shown = img::Orient(stored, img::Orientation::kRotate90);
    EXPECT_EQ(shown.width, 1u);
    EXPECT_EQ(shown.height, 2u);
    // A clockwise turn puts the left pixel on top, so the bytes keep their order and only the
    // sides change.
    EXPECT_EQ(shown.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(img::Orient(stored, img::Orientation::kMirrorHorizontal).pixels, (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
}

}  // namespace
