// cjpeg-mod's removal of the Exif thumbnail, on TIFF blocks laid out here by
// hand in both byte orders and read back with a reader of the test's own.
#include "tools/cjpeg-mod/exif_thumbnail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- Writing TIFF blocks -------------------------------------------------------

enum class TiffOrder { Little, Big };

// Pieces go into a string that grows on demand, so they can be put down in any order at fixed
// offsets. The byte order takes effect in putTiff16 and putTiff32; raw bytes are stored as given.
struct TiffWriter {
    TiffOrder order;
    std::string bytes;
};

// It never shortens the block: a write at a low offset after one at a high offset must keep what
// already lies beyond it. Gaps between the pieces read as zeroes.
void growTo(TiffWriter& writer, std::size_t size) {
    if (writer.bytes.size() < size) writer.bytes.resize(size, '\0');
}

// Stores the low 16 bits of the value. 42 (0x002A) becomes 00 2A in a big-endian block and 2A 00
// in a little-endian one.
void putTiff16(TiffWriter& writer, std::size_t at, std::uint32_t value) {
    growTo(writer, at + 2);
    const bool big = writer.order == TiffOrder::Big;
    writer.bytes[at + (big ? 0 : 1)] = static_cast<char>(value >> 8);
    writer.bytes[at + (big ? 1 : 0)] = static_cast<char>(value);
}

// putTiff16 orders the bytes within each half, so only the place of the halves is chosen here. 336
// (0x00000150) comes out as 00 00 01 50 or as 50 01 00 00.
void putTiff32(TiffWriter& writer, std::size_t at, std::uint32_t value) {
    const bool big = writer.order == TiffOrder::Big;
    putTiff16(writer, at + (big ? 0 : 2), value >> 16);
    putTiff16(writer, at + (big ? 2 : 0), value & 0xFFFF);
}

void putTiffBytes(TiffWriter& writer, std::size_t at, std::string_view raw) {
    // Growing first puts the whole replaced range inside the string, so the same number of bytes
    // is overwritten and nothing behind them shifts.
    growTo(writer, at + raw.size());
    writer.bytes.replace(at, raw.size(), raw);
}

// One IFD entry. The value field holds, in this order of precedence: raw
// bytes (BYTE, ASCII), one SHORT, or a LONG (a number or an offset).
struct TiffEntrySpec {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value = 0;
    // At most four bytes, the size of the value field; more would run into the next entry. Longer
    // values are written elsewhere by the caller, with their offset in `value`.
    std::string raw = {};
    // Kept apart from `value` because a SHORT sits in the first two bytes of the field. A
    // big-endian LONG 6 is 00 00 00 06, which would read as the SHORT 0.
    std::optional<std::uint16_t> shortValue = std::nullopt;
};

constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7;

// Where an IFD at `at` with `entries` entries keeps its link to the next one.
std::size_t tiffLinkAt(std::size_t at, std::size_t entries) { return at + 2 + 12 * entries; }

// Lays down a two-byte count, twelve bytes for each entry and a four-byte link to the next IFD,
// where 0 means there is none. Values that do not fit in an entry are not written here: the caller
// puts them at the offset it gave.
void putTiffIfd(TiffWriter& writer, std::size_t at, const std::vector<TiffEntrySpec>& entries, std::uint32_t next) {
    putTiff16(writer, at, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TiffEntrySpec& entry = entries[i];
        // Start of the entry's four-byte value field. In IFD0 at 8, entry 3 has it at 8 + 2 + 36 +
        // 8 = 54.
        const std::size_t field = at + 2 + 12 * i + 8;
        putTiff16(writer, field - 8, entry.tag);
        putTiff16(writer, field - 6, entry.type);
        putTiff32(writer, field - 4, entry.count);
        // Written before the raw bytes or the SHORT, so that whatever those leave uncovered in the
        // field is already set, to zero by default.
        putTiff32(writer, field, entry.value);
        if (!entry.raw.empty()) putTiffBytes(writer, field, entry.raw);
        if (entry.shortValue) putTiff16(writer, field, *entry.shortValue);
    }
    putTiff32(writer, tiffLinkAt(at, entries.size()), next);
}

// ---- A camera's block ------------------------------------------------------------

enum class Thumbnail { None, Jpeg, Strips };
// AfterThumbnail puts bytes that the Exif IFD needs behind the thumbnail, so the block can't
// simply end where IFD1 begins.
enum class MakerNotePlace { BeforeThumbnail, AfterThumbnail };

// Offsets in the TIFF block. Everything but the thumbnail ends at kKeptEnd;
// IFD1 and its image fill [kIfd1, kThumbnailEnd).
constexpr std::size_t kIfd0 = 8, kMake = 80, kResolution = 96, kExifIfd = 112, kDateTime = 160, kMakerNote = 192,
                      kInteropIfd = 240, kGpsIfd = 264, kLatitude = 300, kKeptEnd = 324;
// The largest IFD1 built here has four entries and takes 2 + 48 + 4 = 54 bytes, ending at 390,
// just short of its values at 392. Nothing uses the 12 bytes between kKeptEnd and kIfd1.
constexpr std::size_t kIfd1 = 336, kIfd1Values = 392, kThumbnailData = 400, kThumbnailEnd = 500;
constexpr std::size_t kMakerNoteAfterThumbnail = 512;
// Has to match the entries cameraTiff gives IFD0, because the tests work out the place of the link
// from it: 8 + 2 + 12 * 5 = 70.
constexpr std::size_t kIfd0Entries = 5;
constexpr std::uint16_t kExifPointer = 0x8769, kGpsPointer = 0x8825, kInteropPointer = 0xA005;

// The defaults make a big-endian block with a JPEG thumbnail at its end, so a test names only what
// it varies.
struct CameraBlock {
    TiffOrder order = TiffOrder::Big;
    Thumbnail thumbnail = Thumbnail::Jpeg;
    MakerNotePlace makerNote = MakerNotePlace::BeforeThumbnail;
};

// Offsets are fixed, so a piece that grows must still end before the next one starts. The Exif IFD
// has three entries and fills 112 to 154; a fourth would take it to 166, over the date at 160.
TiffWriter cameraTiff(const CameraBlock& shape) {
    TiffWriter writer{shape.order, {}};
    putTiffBytes(writer, 0, shape.order == TiffOrder::Big ? "MM" : "II");
    putTiff16(writer, 2, 42);
    putTiff32(writer, 4, kIfd0);
    // A zero link is how TIFF says that no IFD follows, so without a thumbnail the block ends at
    // kKeptEnd.
    const std::uint32_t ifd1 = shape.thumbnail == Thumbnail::None ? 0 : kIfd1;
    putTiffIfd(writer, kIfd0,
               {{.tag = 0x010F, .type = kAscii, .count = 12, .value = kMake},
                {.tag = 0x0112, .type = kShort, .count = 1, .shortValue = 6},
                {.tag = 0x011A, .type = kRational, .count = 1, .value = kResolution},
                {.tag = kExifPointer, .type = kLong, .count = 1, .value = kExifIfd},
                {.tag = kGpsPointer, .type = kLong, .count = 1, .value = kGpsIfd}},
               ifd1);
    // The explicit length makes the closing NUL part of the value: 11 letters and the NUL are the
    // 12 bytes the entry counts.
    putTiffBytes(writer, kMake, std::string_view("CameraMaker\0", 12));
    // A RATIONAL is two LONGs, numerator before denominator, here 72/1.
    putTiff32(writer, kResolution, 72);
    putTiff32(writer, kResolution + 4, 1);
    const std::size_t makerNote =
        shape.makerNote == MakerNotePlace::BeforeThumbnail ? kMakerNote : kMakerNoteAfterThumbnail;
    putTiffIfd(writer, kExifIfd,
               {{.tag = 0x9003, .type = kAscii, .count = 20, .value = kDateTime},
                {.tag = 0x927C, .type = kUndefined, .count = 48, .value = static_cast<std::uint32_t>(makerNote)},
                {.tag = kInteropPointer, .type = kLong, .count = 1, .value = kInteropIfd}},
               0);
    putTiffBytes(writer, kDateTime, std::string_view("2024:01:02 03:04:05\0", 20));
    // A MakerNote that points at its own bytes by absolute offset, as many do.
    putTiffBytes(writer, makerNote, std::string_view("Maker\0\0\0", 8));
    // Counted from the start of the TIFF block: 208 for a note at 192. Were the note moved with
    // its bytes unchanged, this number would point at the wrong place. The note's parts, 8 + 4 +
    // 36 bytes, add up to the 48 its entry counts.
    putTiff32(writer, makerNote + 8, static_cast<std::uint32_t>(makerNote + 16));
    putTiffBytes(writer, makerNote + 12, std::string(36, '\x5A'));
    putTiffIfd(writer, kInteropIfd, {{.tag = 0x0001, .type = kAscii, .count = 4, .raw = std::string("R98\0", 4)}}, 0);
    putTiffIfd(writer, kGpsIfd,
               {{.tag = 0x0000, .type = kByte, .count = 4, .raw = std::string("\x02\x03\0\0", 4)},
                {.tag = 0x0002, .type = kRational, .count = 3, .value = kLatitude}},
               0);
    // Three RATIONALs, 51/1, 53/1 and 55/1. The numerators differ, so values read from the wrong
    // place do not pass for each other.
    for (std::uint32_t i = 0; i < 6; ++i) putTiff32(writer, kLatitude + 4 * i, i % 2 == 0 ? 51 + i : 1);
    growTo(writer, kKeptEnd);

    if (shape.thumbnail == Thumbnail::Jpeg) {
        putTiffIfd(writer, kIfd1,
                   {{.tag = 0x0103, .type = kShort, .count = 1, .shortValue = 6},
                    {.tag = 0x011A, .type = kRational, .count = 1, .value = kIfd1Values},
                    {.tag = 0x0201, .type = kLong, .count = 1, .value = kThumbnailData},
                    {.tag = 0x0202, .type = kLong, .count = 1, .value = kThumbnailEnd - kThumbnailData}},
                   0);
        putTiff32(writer, kIfd1Values, 72);
        putTiff32(writer, kIfd1Values + 4, 1);
        // Two marker bytes at each end and 96 between them make 100, exactly the length IFD1
        // gives.
        putTiffBytes(writer, kThumbnailData, "\xFF\xD8" + std::string(96, '\x33') + "\xFF\xD9");
    } else if (shape.thumbnail == Thumbnail::Strips) {
        // The two strip lengths are SHORTs packed into one value field. Written as a LONG they
        // keep their meaning in both byte orders only because the two halves are equal, 50 and 50.
        putTiffIfd(writer, kIfd1,
                   {{.tag = 0x0103, .type = kShort, .count = 1, .shortValue = 1},
                    {.tag = 0x0111, .type = kLong, .count = 2, .value = kIfd1Values},
                    {.tag = 0x0117, .type = kShort, .count = 2, .value = 50u << 16 | 50u}},
                   0);
        // Two strips of 50 bytes, at 400 and 450, cover the same range as the JPEG thumbnail, so
        // the tests can expect one cut for both kinds.
        putTiff32(writer, kIfd1Values, kThumbnailData);
        putTiff32(writer, kIfd1Values + 4, kThumbnailData + 50);
        putTiffBytes(writer, kThumbnailData, std::string(100, '\x44'));
    }
    if (shape.makerNote == MakerNotePlace::AfterThumbnail) growTo(writer, kMakerNoteAfterThumbnail + 48);
    return writer;
}

// The length has to be given: built from the literal alone, the string would stop at the first NUL
// and hold four bytes instead of six.
const std::string kExifHead("Exif\0\0", 6);

// Puts the TIFF block behind the six-byte head, so offset n in the block is byte n + 6 of the
// segment.
std::string segmentOf(const TiffWriter& writer) { return kExifHead + writer.bytes; }

std::string dropThumbnail(const std::string& segment) {
    const auto out =
        cjpeg::DropExifThumbnail(std::span(reinterpret_cast<const unsigned char*>(segment.data()), segment.size()));
    return std::string(out.begin(), out.end());
}

// ---- Reading them back, independently of the code under test ------------------------

struct TiffReaderView {
    // Starts after the Exif head, so offsets found in the block index it directly. It doesn't own
    // the bytes, and the segment must outlive it.
    std::string_view tiff;
    bool big;
};

// The unsigned casts keep bytes above 0x7F from turning negative where char is signed. at() throws
// past the end, so a bad offset fails the test instead of reading stray memory.
std::uint32_t getTiff16(const TiffReaderView& view, std::size_t at) {
    const auto a = static_cast<unsigned char>(view.tiff.at(at));
    const auto b = static_cast<unsigned char>(view.tiff.at(at + 1));
    return view.big ? (a << 8 | b) : (b << 8 | a);
}

std::uint32_t getTiff32(const TiffReaderView& view, std::size_t at) {
    const std::uint32_t first = getTiff16(view, at);
    const std::uint32_t second = getTiff16(view, at + 2);
    return view.big ? (first << 16 | second) : (second << 16 | first);
}

// The value bytes of `tag` in the IFD reached from IFD0 through the pointer
// tags of `path`; nullopt when the tag is not there. Throws past the end.
std::optional<std::string> tiffValue(const std::string& segment, const std::vector<std::uint16_t>& path,
                                     std::uint16_t tag) {
    // substr on the string_view copies nothing. Byte 6 is the first of the two byte order letters,
    // and anything but M is read as little-endian.
    const TiffReaderView view{std::string_view(segment).substr(6), segment.at(6) == 'M'};
    std::size_t ifd = getTiff32(view, 4);
    // Holds `ifd` by reference, so the same search serves each IFD that the walk below moves on
    // to. It gives the offset of the first entry with the tag.
    const auto find = [&](std::uint16_t wanted) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < getTiff16(view, ifd); ++i) {
            if (getTiff16(view, ifd + 2 + 12 * i) == wanted) return ifd + 2 + 12 * i;
        }
        return std::nullopt;
    };
    // For the Interop field the path goes from IFD0 at 8 to the Exif IFD at 112 and on to 240. A
    // pointer tag that is missing on the way ends the search with nullopt.
    for (const std::uint16_t pointer : path) {
        const auto entry = find(pointer);
        if (!entry) return std::nullopt;
        ifd = getTiff32(view, *entry + 8);
    }
    const auto entry = find(tag);
    if (!entry) return std::nullopt;
    const std::uint32_t type = getTiff16(view, *entry + 2);
    // BYTE, ASCII and UNDEFINED all fall through to one byte per value.
    const std::size_t unit = type == kShort ? 2 : type == kLong ? 4 : type == kRational ? 8 : 1;
    const std::size_t size = unit * getTiff32(view, *entry + 4);
    // Up to four bytes lie in the entry itself; anything longer lies at the offset held there. The
    // GPS version (4 bytes) is read in place, the latitude (3 * 8 = 24) at 300.
    const std::size_t at = size <= 4 ? *entry + 8 : getTiff32(view, *entry + 8);
    // Without this check substr would quietly return a shortened value when only its tail is
    // missing.
    if (at + size > view.tiff.size()) throw std::out_of_range("value past the end of the block");
    return std::string(view.tiff.substr(at, size));
}

// Finds the link from the IFD0 offset and entry count in the segment itself: offset 8 and 5
// entries lead to byte 70 of the block.
std::uint32_t ifd0Link(const std::string& segment) {
    const TiffReaderView view{std::string_view(segment).substr(6), segment.at(6) == 'M'};
    return getTiff32(view, tiffLinkAt(getTiff32(view, 4), getTiff16(view, getTiff32(view, 4))));
}

// Gives 0 when the tag is missing, which can't be mistaken for the 6 that cameraTiff writes.
// tiffValue returns undecoded bytes, so the byte order is applied here.
int orientationOf(const std::string& segment) {
    const auto value = tiffValue(segment, {}, 0x0112);
    if (!value) return 0;
    return static_cast<int>(getTiff16({*value, segment.at(6) == 'M'}, 0));
}

// Every field of the camera block but the thumbnail's.
const struct {
    // Pointer tags to follow from IFD0; an empty path means IFD0 itself.
    std::vector<std::uint16_t> path;
    std::uint16_t tag;
} kCameraFields[] = {
    {{}, 0x010F},
    {{}, 0x0112},
    {{}, 0x011A},
    {{kExifPointer}, 0x9003},
    {{kExifPointer}, 0x927C},
    {{kExifPointer, kInteropPointer}, 0x0001},
    {{kGpsPointer}, 0x0000},
    {{kGpsPointer}, 0x0002},
};

// ---- Tests ----------------------------------------------------------------------------

TEST(DropExifThumbnail, CutsAThumbnailThatEndsTheBlock) {
    const struct {
        std::string_view name;
        CameraBlock shape;
        // Bytes after the thumbnail that nothing points at.
        std::size_t trailing;
    } cases[] = {
        {"II, JPEG thumbnail", {.order = TiffOrder::Little}, 0},
        {"MM, JPEG thumbnail", {.order = TiffOrder::Big}, 0},
        {"II, strips", {.order = TiffOrder::Little, .thumbnail = Thumbnail::Strips}, 0},
        {"MM, strips", {.order = TiffOrder::Big, .thumbnail = Thumbnail::Strips}, 0},
        {"MM, junk after the thumbnail", {.order = TiffOrder::Big}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter writer = cameraTiff(c.shape);
        growTo(writer, writer.bytes.size() + c.trailing);
        const std::string before = segmentOf(writer);
        // Makes sure the input really links to IFD1; otherwise the zero link expected below would
        // prove nothing.
        ASSERT_EQ(ifd0Link(before), kIfd1);
        const std::string after = dropThumbnail(before);

        // 6 + 324 = 330 bytes, whatever the trailing junk: the gap before IFD1 goes along with the
        // thumbnail.
        ASSERT_EQ(after.size(), kExifHead.size() + kKeptEnd);
        EXPECT_EQ(ifd0Link(after), 0u);
        // Not a byte moves: only the link to IFD1 changes.
        const std::size_t link = kExifHead.size() + tiffLinkAt(kIfd0, kIfd0Entries);
        // The link sits at 6 + 70 = 76, so this compares the first 76 bytes, and the next line the
        // 250 from byte 80 to the end.
        EXPECT_EQ(after.substr(0, link), before.substr(0, link));
        EXPECT_EQ(after.substr(link + 4), before.substr(link + 4, after.size() - link - 4));
        EXPECT_EQ(orientationOf(after), 6);
        for (const auto& field : kCameraFields) {
            SCOPED_TRACE(field.tag);
            const auto value = tiffValue(after, field.path, field.tag);
            // Needed before the comparison, since two missing values would compare equal.
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(value, tiffValue(before, field.path, field.tag));
        }
        // Done once, there is nothing left to do.
        EXPECT_EQ(dropThumbnail(after), after);
    }
}

// Either the link is already zero, or the MakerNote lies at 512 to 560 and cutting at IFD1 would
// leave the Exif IFD pointing past the end. Both must come back byte for byte.
TEST(DropExifThumbnail, KeepsABlockWithNoThumbnailThatCanGo) {
    const struct {
        std::string_view name;
        CameraBlock shape;
    } cases[] = {
        {"II, no thumbnail", {.order = TiffOrder::Little, .thumbnail = Thumbnail::None}},
        {"MM, no thumbnail", {.order = TiffOrder::Big, .thumbnail = Thumbnail::None}},
        {"II, MakerNote after the thumbnail",
         {.order = TiffOrder::Little, .makerNote = MakerNotePlace::AfterThumbnail}},
        {"MM, MakerNote after the strips",
         {.order = TiffOrder::Big, .thumbnail = Thumbnail::Strips, .makerNote = MakerNotePlace::AfterThumbnail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = segmentOf(cameraTiff(c.shape));
        const std::string after = dropThumbnail(before);
        EXPECT_EQ(after, before);
        EXPECT_EQ(orientationOf(after), 6);
    }
}

TEST(DropExifThumbnail, KeepsBlocksItCannotFullyReadAsTheyAre) {
    // Value field of IFD0's Exif pointer, entry 3 counting from zero. These offsets repeat the
    // entry order in cameraTiff and must change with it.
    const std::size_t exifField = kIfd0 + 2 + 12 * 3 + 8;
    const std::size_t interopField = kExifIfd + 2 + 12 * 2 + 8;
    const std::size_t ifd0LinkAt = tiffLinkAt(kIfd0, kIfd0Entries);
    // Start of the entry with the thumbnail's length, at 336 + 2 + 36 = 374. Its tag is here and
    // its value 8 bytes on, at 382.
    const std::size_t thumbnailLengthEntry = kIfd1 + 2 + 12 * 3;
    const struct {
        std::string_view name;
        // Changes a finished block in place. It is a std::function because some of the lambdas
        // capture the offsets above, which a plain function pointer could not hold.
        std::function<void(TiffWriter&)> damage;
    } cases[] = {
        {"cut inside IFD0", [](TiffWriter& w) { w.bytes.resize(40); }},
        {"cut inside the MakerNote", [](TiffWriter& w) { w.bytes.resize(kMakerNote + 20); }},
        {"cut inside IFD1", [](TiffWriter& w) { w.bytes.resize(kIfd1 + 20); }},
        {"cut inside the thumbnail", [](TiffWriter& w) { w.bytes.resize(kThumbnailData + 50); }},
        {"IFD0 says it has 65535 entries", [](TiffWriter& w) { putTiff16(w, kIfd0, 0xFFFF); }},
        {"Exif IFD pointer loops to IFD0", [=](TiffWriter& w) { putTiff32(w, exifField, kIfd0); }},
        {"Interop pointer loops to the Exif IFD", [=](TiffWriter& w) { putTiff32(w, interopField, kExifIfd); }},
        {"IFD1 is IFD0", [=](TiffWriter& w) { putTiff32(w, ifd0LinkAt, kIfd0); }},
        {"IFD1 is the GPS IFD", [=](TiffWriter& w) { putTiff32(w, ifd0LinkAt, kGpsIfd); }},
        {"IFD1 beyond the block", [=](TiffWriter& w) { putTiff32(w, ifd0LinkAt, 70000); }},
        {"IFD1 links on to IFD0", [](TiffWriter& w) { putTiff32(w, tiffLinkAt(kIfd1, 4), kIfd0); }},
        {"a value beyond the block", [](TiffWriter& w) { putTiff32(w, kIfd0 + 2 + 8, 4000); }},
        {"a value type nobody knows", [](TiffWriter& w) { putTiff16(w, kIfd0 + 2 + 2, 99); }},
        {"thumbnail longer than the block", [=](TiffWriter& w) { putTiff32(w, thumbnailLengthEntry + 8, 1000); }},
        {"thumbnail offset without its length", [=](TiffWriter& w) { putTiff16(w, thumbnailLengthEntry, 0x0203); }},
        {"not TIFF's magic number", [](TiffWriter& w) { putTiff16(w, 2, 43); }},
        {"unknown byte order", [](TiffWriter& w) { putTiffBytes(w, 0, "MI"); }},
    };
    for (const TiffOrder order : {TiffOrder::Little, TiffOrder::Big}) {
        SCOPED_TRACE(order == TiffOrder::Big ? "MM" : "II");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Built anew for each case, so one case's damage never carries over into the next.
            TiffWriter writer = cameraTiff({.order = order});
            c.damage(writer);
            // Taken after the damage: the expected output is the damaged block itself, not a
            // repaired one.
            const std::string before = segmentOf(writer);
            EXPECT_EQ(dropThumbnail(before), before);
        }
    }
}

// Covers heads that are cut short, a head with little or nothing behind it, and complete data
// under another name. Each must come back unchanged, the empty segment included.
TEST(DropExifThumbnail, PassesOverSegmentsThatAreNotExif) {
    const std::string cases[] = {
        "",
        std::string("Exif\0", 5),
        kExifHead,
        kExifHead + "MM",
        std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>",
        // A whole camera block behind the wrong name.
        std::string("Exig\0\0", 6) + cameraTiff({}).bytes,
    };
    for (const std::string& segment : cases) {
        // The segments hold NUL bytes and have no names, but their lengths all differ, so the size
        // is enough to tell which one failed.
        SCOPED_TRACE(segment.size());
        EXPECT_EQ(dropThumbnail(segment), segment);
    }
}

}  // namespace
