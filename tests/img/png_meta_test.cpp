/*
 * Tests the search for colour information in a PNG and the chunk records it rests on. Small
 * helpers build files byte by byte, whole or damaged on purpose, and walk() splits them into
 * records the way the search does. A record is a view into the file's buffer, so each test keeps
 * that buffer alive while it uses the records. Offsets start at 8, after the signature, and a
 * chunk takes 12 bytes more than its data: length, type and CRC.
 */
#include "app/img/png_meta.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/png_toolkit.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::BytesOf;

// Writes the highest byte first, as PNG stores its numbers: 45455 is 0xB18F and becomes 0, 0,
// 0xB1, 0x8F. The shift has to be signed, since the loop ends when it falls to -8.
void appendBigEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes bigEndian(std::uint32_t value) {
    Bytes out;
    appendBigEndian(out, value);
    return out;
}

// The result points into the vector, so it may be used only while that vector lives.
std::string_view text(const Bytes& bytes) { return testing_support::TextOf(bytes); }

// One chunk in file layout with a correct CRC.
Bytes chunk(std::string_view type, const Bytes& data = {}) {
    return testing_support::BytesOf(testing_support::PngChunk(type, text(data)));
}

Bytes signature() { return testing_support::BytesOf(testing_support::kPngSignature); }

// 400 x 200, eight-bit RGBA.
Bytes ihdrData() { return {0, 0, 1, 144, 0, 0, 0, 200, 8, 6, 0, 0, 0}; }

// Nothing is checked or repaired while joining, which lets the cases below put together files that
// no encoder would write.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes gammaData() { return bigEndian(45455); }

// Signature, IHDR, IDAT (arbitrary bytes; nobody inflates them here), IEND.
Bytes plainFile() {
    return join({signature(), chunk("IHDR", ihdrData()), chunk("IDAT", {1, 2, 3, 4, 5}), chunk("IEND")});
}

// A length field followed by a type, with no room for what the length promises.
Bytes brokenChunkHead(std::uint32_t length, std::string_view type) {
    // Whatever a case joins after this head falls within the data that the length promises.
    Bytes out = bigEndian(length);
    out.insert(out.end(), type.begin(), type.end());
    return out;
}

// The chunks of a file in order, as the probe would view them.
std::vector<img::PNGChunk> walk(std::span<const std::uint8_t> file) {
    // The walk stops at the first offset where no whole chunk fits, be it the end of the file or a
    // damaged chunk, so a short result can mean either. The records view the span's bytes and must
    // not outlive them.
    std::vector<img::PNGChunk> chunks;
    std::size_t offset = 8;
    while (auto next = img::PNGChunk::At(file, offset)) {
        offset += next->Length();
        chunks.push_back(*next);
    }
    return chunks;
}

Bytes toVector(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

// Only the type decides, letter case included, and a chunk counts wherever it stands, even after
// IEND. Neither the signature nor the CRC is examined: the stray sRGB chunk carries four zero
// bytes, which is not its CRC, and counts all the same.
TEST(PNGExistColorProfile, AnswersFromTheChunkTypes) {
    const Bytes ihdr = chunk("IHDR", ihdrData());
    const Bytes idat = chunk("IDAT", {1, 2, 3});
    const Bytes iend = chunk("IEND");
    // Twelve bytes of a counting chunk: no data, a CRC of four bytes.
    const Bytes strayRGB = join({bigEndian(0), BytesOf("sRGB"), {0, 0, 0, 0}});
    // Eleven bytes, one fewer than the smallest chunk, so the search must end before it reads the
    // type.
    const Bytes strayRGBShort(strayRGB.begin(), strayRGB.end() - 1);

    // Several rows sit one byte from the limit. A file of 19 bytes leaves 11 after the signature
    // and holds no chunk, while 20 leaves 12 and holds an empty one. An sRGB chunk with one byte
    // of data needs 13, so the rows that give it 12 are false although its type can be read.
    const struct {
        std::string_view name;
        Bytes file;
        bool want;
    } cases[] = {
        {"empty", {}, false},
        {"signature only", signature(), false},
        {"nineteen bytes", join({signature(), Bytes(11, 0)}), false},
        {"twenty bytes holding an empty sRGB chunk", join({signature(), chunk("sRGB")}), true},
        {"IHDR IDAT IEND", plainFile(), false},
        {"gAMA before IDAT", join({signature(), ihdr, chunk("gAMA", gammaData()), idat, iend}), true},
        {"sRGB after the last IDAT", join({signature(), ihdr, idat, idat, chunk("sRGB", {0}), iend}), true},
        {"iCCP", join({signature(), ihdr, chunk("iCCP", BytesOf(std::string("p\0\0xyz", 6))), idat, iend}), true},
        {"sRGB after IEND", join({signature(), ihdr, idat, iend, chunk("sRGB", {0})}), true},
        {"SRGB does not count", join({signature(), ihdr, chunk("SRGB", {0}), idat, iend}), false},
        {"srgb does not count", join({signature(), ihdr, chunk("srgb", {0}), idat, iend}), false},
        {"GAMA does not count", join({signature(), ihdr, chunk("GAMA", gammaData()), idat, iend}), false},
        {"cHRM alone counts", join({signature(), ihdr, chunk("cHRM", Bytes(32, 1)), idat, iend}), true},
        {"CHRM does not count", join({signature(), ihdr, chunk("CHRM", Bytes(32, 1)), idat, iend}), false},
        {"names inside data are not chunks", join({signature(), ihdr, chunk("IDAT", BytesOf("gAMAsRGBiCCP")), iend}),
         false},
        {"signature is not examined", join({BytesOf("notapng!"), chunk("gAMA", gammaData())}), true},
        {"eleven stray bytes after IEND", join({plainFile(), strayRGBShort}), false},
        {"twelve stray bytes after IEND form an sRGB chunk", join({plainFile(), strayRGB}), true},
        {"twelve stray zero bytes after IEND", join({plainFile(), Bytes(12, 0)}), false},
        {"stray sRGB head whose data does not fit", join({plainFile(), bigEndian(1), BytesOf("sRGB"), Bytes(4, 0)}),
         false},
        // The damaged chunk's bytes hide a whole sRGB chunk that a scan would find.
        {"truncated, no counting chunk first",
         join({signature(), ihdr, brokenChunkHead(1000, "IDAT"), chunk("sRGB", {0})}), false},
        {"truncated after an iCCP chunk",
         join({signature(), ihdr, chunk("iCCP", {'p', 0, 0}), brokenChunkHead(1000, "IDAT")}), true},
        {"truncated in the middle of the CRC", join({signature(), ihdr, {0, 0, 0, 1, 's', 'R', 'G', 'B', 0, 0, 0, 0}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(img::PNGExistColorProfile(c.file), c.want);
    }
}

TEST(PNGExistColorProfile, LengthsNearTwoToThe32DoNotFit) {
    // 12 + L wraps to 0..11 in 32 bits for the largest of these, and offset +
    // 12 + L wraps in 64 bits only for larger offsets; none may be taken as fitting.
    const std::uint32_t lengths[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF8u, 0xFFFFFFF4u,
                                     0xFFFFFFF3u, 0x80000000u, 0x7FFFFFFFu};
    // For example, 0xFFFFFFFF + 12 is 11 in 32 bits and 0xFFFFFFF4 + 12 is 0, both small enough to
    // seem to fit. 0xFFFFFFF3 + 12 is the largest sum that does not wrap, and the last two lengths
    // lie on either side of the signed limit.
    for (const std::uint32_t length : lengths) {
        SCOPED_TRACE(length);
        // Whatever a wrapped extent would land on, an sRGB chunk waits there.
        const Bytes file = join({signature(), chunk("IHDR", ihdrData()), brokenChunkHead(length, "IDAT"),
                                 chunk("sRGB", {0}), chunk("sRGB", {0}), chunk("IEND")});
        EXPECT_FALSE(img::PNGExistColorProfile(file));
        // Offset 33 is where the broken chunk begins: 8 bytes of signature and 25 of IHDR, which
        // are its 13 bytes of data and the 12 around them. Asking there directly shows that the
        // record itself is refused, not just passed over by the search.
        EXPECT_FALSE(img::PNGChunk::At(file, 8 + 25).has_value());
    }
}

TEST(PNGChunkAt, ViewsTheFileAndGivesItsBytesBack) {
    const Bytes file = join(
        {signature(), chunk("IHDR", ihdrData()), chunk("gAMA", gammaData()), chunk("IDAT", {9, 8, 7}), chunk("IEND")});
    const auto chunks = walk(file);
    ASSERT_EQ(chunks.size(), 4u);

    // Offsets are worked out again here, so the records are compared with the file itself and not
    // with what walk() assumed.
    std::size_t offset = 8;
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.TypeName());
        const Bytes slice(file.begin() + static_cast<std::ptrdiff_t>(offset),
                          file.begin() + static_cast<std::ptrdiff_t>(offset + c.Length()));
        EXPECT_EQ(c.Bytes(), slice);
        EXPECT_TRUE(c.IsValid());
        // A view, not a copy: the data lies inside the file's buffer.
        EXPECT_EQ(c.Data().data(), file.data() + offset + 8);
        offset += c.Length();
    }
    // The chunks cover the file without gap or overlap: 8 + 25 + 16 + 15 + 12 = 76 bytes.
    EXPECT_EQ(offset, file.size());
    EXPECT_EQ(chunks[0].TypeName(), "IHDR");
    EXPECT_EQ(toVector(chunks[1].Data()), gammaData());
    EXPECT_EQ(chunks[3].TypeName(), "IEND");
}

// The file has 20 bytes, so offset 8 leaves exactly 12 and offset 9 only 11. The last offset lies
// past the end, where an unsigned size minus offset would wrap to a huge number and seem to leave
// room.
TEST(PNGChunkAt, RefusesOffsetsWithoutTwelveBytes) {
    const Bytes file = join({signature(), chunk("IEND")});
    EXPECT_TRUE(img::PNGChunk::At(file, 8).has_value());
    EXPECT_FALSE(img::PNGChunk::At(file, 9).has_value());
    EXPECT_FALSE(img::PNGChunk::At(file, file.size()).has_value());
    EXPECT_FALSE(img::PNGChunk::At(file, file.size() + 5).has_value());
}

TEST(PNGChunk, IsValidFailsOnADamagedFile) {
    const struct {
        std::string_view name;
        // A chunk has its length at 0 to 3 and its type at 4 to 7; for IHDR the data follows at 8
        // to 20 and the CRC at 21 to 24. The three rows hit one byte in each part but the length,
        // whose damage could keep At from giving a record.
        std::size_t damagedByte;  // offset inside the IHDR chunk
    } cases[] = {{"type", 5}, {"data", 12}, {"crc", 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = join({signature(), chunk("IHDR", ihdrData())});
        // One flipped bit is enough to break the match between the CRC and the bytes it covers.
        file[8 + c.damagedByte] ^= 0x01;
        const auto ihdr = img::PNGChunk::At(file, 8);
        ASSERT_TRUE(ihdr.has_value());
        EXPECT_FALSE(ihdr->IsValid());
    }
}

// The empty record still has length 12, the frame alone, although the next test shows that it has
// no bytes to give. Length is thus no measure of what Bytes returns for such a record.
TEST(PNGChunk, LengthCountsTheFrame) {
    const Bytes file = join({signature(), chunk("IHDR", ihdrData()), chunk("IEND")});
    const auto chunks = walk(file);
    ASSERT_EQ(chunks.size(), 2u);
    const struct {
        std::string_view name;
        img::PNGChunk record;
        std::size_t length;  // with length, type and CRC
    } cases[] = {
        {"IHDR", chunks[0], 25},
        {"IEND", chunks[1], 12},
        {"empty record", img::PNGChunk(), 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.Length(), c.length);
    }
}

TEST(PNGChunk, AnEmptyRecordHasNothing) {
    img::PNGChunk empty;
    EXPECT_EQ(empty.TypeName(), "");
    EXPECT_TRUE(empty.Data().empty());
    // No CRC field at all: never valid, and nothing is read past it.
    EXPECT_FALSE(empty.IsValid());
    EXPECT_TRUE(empty.Bytes().empty());
}

// Copying a record copies the view and not the data: both point at the same address in the file's
// buffer. A copy therefore depends on that buffer just as the first record does.
TEST(PNGChunk, CopiesOfViewsStillViewTheFile) {
    const Bytes file = join({signature(), chunk("IHDR", ihdrData())});
    const auto record = img::PNGChunk::At(file, 8);
    ASSERT_TRUE(record.has_value());
    const img::PNGChunk copied(*record);
    EXPECT_EQ(copied.Data().data(), record->Data().data());
    EXPECT_EQ(copied.Bytes(), chunk("IHDR", ihdrData()));
}
