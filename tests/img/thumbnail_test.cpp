/*
 * Runs the thumbnail code end to end on small images drawn here: pixel generators fill a sample
 * buffer, the shared builders encode it as PNG or JPEG, writeFixture puts the file in a temporary
 * folder, and MakeThumbnail reads it back by path. Most tests are tables whose rows pair an input
 * with the expected size, pixels or start of the error text, worked out separately from the
 * decoder. The size and scale rules are also checked directly, without files, and the PNG encoder
 * is checked by decoding its output again. Apart from the last test, which takes the process-wide
 * decode slots, tests share no state, since each makes its own folder.
 */
#include "app/img/thumbnail.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/img/decode_slots.hpp"
#include "app/img/jpeg_decode.hpp"
#include "app/img/thumbnail_size.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using RGB = std::array<std::uint8_t, 3>;
using testing_support::TempDir;

// ---- Fixtures: small images made with the shared builders, as bytes ----

using PNGPicture = testing_support::PngPicture;
using JPEGPicture = testing_support::JpegPicture;

Bytes pngFile(const PNGPicture& picture) { return testing_support::BytesOf(testing_support::EncodePng(picture)); }
Bytes jpegFile(const JPEGPicture& picture) { return testing_support::BytesOf(testing_support::EncodeJpeg(picture)); }

// Tables reuse one name for all their rows, so each row's file has to replace the one before it.
// The returned path lies inside dir and is of use only while that TempDir lives.
std::string writeFixture(const TempDir& dir, std::string_view name, const Bytes& bytes) {
    const std::string path = dir / name;
    testing_support::WriteFile(path, testing_support::TextOf(bytes));
    return path;
}

// The pixel argument is one whole pixel, so its length sets the channel count: {90, 128} makes
// grey with alpha, {5, 250, 128, 64} makes RGBA.
Bytes flat(std::uint32_t width, std::uint32_t height, const Bytes& pixel) {
    Bytes out;
    // Widening the first factor makes the whole product size_t; uint32_t times uint32_t would be
    // computed in 32 bits first.
    out.reserve(std::size_t{width} * height * pixel.size());
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// A picture with detail in both directions and exactly 64 colours, so that
// the same pixels can also be stored as a palette.
RGB patternColour(std::uint32_t x, std::uint32_t y) {
    // The remainder 0 to 3 times 85 gives 0, 85, 170 or 255, so three channels make 4 * 4 * 4 = 64
    // colours. patternAs relies on these exact levels when it divides by 85 to get a palette
    // index.
    const auto level = [](std::uint32_t v) { return static_cast<std::uint8_t>((v % 4) * 85); };
    // Red changes every 7 columns, green every 5 rows and blue along diagonals 11 wide. At x = 30,
    // y = 12 the steps are 4, 2 and 3, which gives (0, 170, 255).
    return {level(x / 7), level(y / 5), level((x + y) / 11)};
}

// Samples are interleaved, three bytes to a pixel, row by row from the top with no padding between
// rows.
Bytes rgbPattern(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const RGB c = patternColour(x, y);
            out.insert(out.end(), c.begin(), c.end());
        }
    }
    return out;
}

// Doubles 8-bit samples to 16 bits. Multiplying by 257 (0x0101) repeats the byte, so 0 stays 0,
// 255 becomes 65535 and 128 becomes 0x8080.
Bytes widen(const Bytes& samples) {
    Bytes out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint16_t value = static_cast<std::uint16_t>(samples[i] * 257);
        // The bytes go in host order, but both halves of the value are equal, so the result is the
        // same on any machine. Copying with memcpy avoids writing a uint16_t through a byte
        // buffer's pointer.
        std::memcpy(out.data() + 2 * i, &value, 2);
    }
    return out;
}

// Takes rows as packed without padding. In a 400 pixel wide, 8-bit RGB image, pixel (4, 2) starts
// at byte (2 * 400 + 4) * 3 = 2412. Nothing checks the range here, so the caller has to keep x and
// y inside the image.
const std::uint8_t* pixelAt(const img::Image& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (std::size_t{y} * image.width + x) * image.channels * (image.bitDepth / 8u);
}

// Largest difference of any sample between two 8-bit images of one shape.
int maxDifference(const img::Image& a, const img::Image& b) {
    int most = 0;
    // Stops at the end of the shorter buffer, so the result says nothing about surplus samples,
    // and an empty image gives 0. The shapes have to be compared separately for the figure to mean
    // anything.
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        most = std::max(most, std::abs(int{a.pixels[i]} - int{b.pixels[i]}));
    }
    return most;
}

img::Image thumbnailOf(const std::string& path) {
    util::Result<img::Image> result = img::MakeThumbnail(path);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty image goes back. The caller's own checks on width or channels then fail too.
    // The error text is only fetched when the check fails.
    EXPECT_TRUE(result) << result.Error().Text();
    if (!result) return {};
    return std::move(result).Value();
}

// ---- The size rule ----

TEST(ThumbnailSize, FollowsTheIntegerRule) {
    // Sides are scaled with integer division that drops the remainder: 401 x 400 gives 400 * 400 /
    // 401 = 399 for the height. A side that would come out as 0 is raised to 1, as for 5000 x 10,
    // where 10 * 400 / 5000 is below 1. The last row needs 64-bit products, since 4,000,000,000 *
    // 400 does not fit in 32 bits.
    const struct {
        std::string_view name;
        img::Size image;
        img::Size want;
    } cases[] = {
        {"landscape", {800, 600}, {400, 300}},
        {"portrait", {600, 800}, {300, 400}},
        {"fits exactly", {400, 400}, {400, 400}},
        {"fits flat", {400, 10}, {400, 10}},
        {"fits small", {10, 10}, {10, 10}},
        {"one pixel", {1, 1}, {1, 1}},
        {"both steps", {3000, 4000}, {300, 400}},
        {"second step only", {1000, 5000}, {80, 400}},
        {"second step only, narrow", {300, 1000}, {120, 400}},
        {"height raised to 1", {5000, 10}, {400, 1}},
        {"width raised to 1", {1, 1000}, {1, 400}},
        {"one over", {401, 401}, {400, 400}},
        {"remainder dropped", {401, 400}, {400, 399}},
        {"largest sides", {16384, 16384}, {400, 400}},
        {"product beyond 32 bits", {4'000'000'000u, 4'000'000'000u}, {400, 400}},
    };
    for (const auto& c : cases) {
        // All rows share the same check lines, so the row's name is attached to any failure raised
        // during this pass.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(img::ThumbnailSize(c.image, img::kThumbnailBox), c.want);
    }
}

// The scale is the smallest number of eighths at which both decoded sides are still at least twice
// the target, which leaves the later filter enough detail. For 1200 x 900 and a target of 400 x
// 300, 5/8 gives a width of 750, short of 800, while 6/8 gives 900 x 675, so the answer is 6.
TEST(JPEGScale, LeavesTwiceTheTargetAtTheSmallestScale) {
    const struct {
        std::string_view name;
        img::Size stored;
        img::Size target;
        // Counted in eighths, so 8 means full size. Scaled sides round up: 6393 / 8 and 4793 / 8
        // become 800 and 600, just enough for 1, while 6392 / 8 is exactly 799 and forces 2.
        unsigned want;
    } cases[] = {
        {"24 megapixel photo", {6000, 4000}, {400, 266}, 2},
        {"just twice at 1/8", {6400, 4800}, {400, 300}, 1},
        {"one short of twice at 1/8", {6392, 4800}, {400, 300}, 2},
        {"half size", {1600, 1200}, {400, 300}, 4},
        {"needs 6/8", {1200, 900}, {400, 300}, 6},
        {"too small to scale", {800, 600}, {400, 300}, 8},
        {"tall strip", {1000, 5000}, {80, 400}, 2},
        {"wide strip", {5000, 10}, {400, 1}, 2},
        {"rounded up by libjpeg", {6393, 4793}, {400, 300}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(img::JPEGScale(c.stored, c.target), c.want);
    }
}

TEST(MakeThumbnail, DecodedSizesFollowTheRule) {
    TempDir dir;
    // Repeats the size rule with real files, to show that the decoders end up at the size the rule
    // promises. For 1700 x 1000 the height is 1000 * 400 / 1700 = 235.3, cut to 235; for 600 x
    // 1300 the width is 600 * 400 / 1300 = 184.6, cut to 184.
    const struct {
        std::string_view name;
        bool jpeg;
        img::Size image;
        img::Size want;
    } cases[] = {
        {"png landscape", false, {800, 600}, {400, 300}},
        {"png portrait", false, {600, 800}, {300, 400}},
        {"png wide strip", false, {5000, 10}, {400, 1}},
        {"png one column", false, {1, 1000}, {1, 400}},
        {"png fits", false, {400, 10}, {400, 10}},
        {"jpeg landscape", true, {800, 600}, {400, 300}},
        {"jpeg scaled while decoding", true, {1700, 1000}, {400, 235}},
        {"jpeg portrait", true, {600, 1300}, {184, 400}},
        {"jpeg wide strip", true, {5000, 10}, {400, 1}},
        {"jpeg one column", true, {1, 1000}, {1, 400}},
        {"jpeg fits", true, {10, 400}, {10, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pixels = rgbPattern(c.image.width, c.image.height);
        const Bytes file = c.jpeg ? jpegFile({.width = c.image.width, .height = c.image.height, .samples = pixels})
                                  : pngFile({.width = c.image.width, .height = c.image.height, .samples = pixels});
        // The file is called plain "image" for both formats, so no extension can help in picking
        // the decoder.
        const img::Image thumbnail = thumbnailOf(writeFixture(dir, "image", file));
        // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
        // comma into two macro arguments.
        EXPECT_EQ((img::Size{thumbnail.width, thumbnail.height}), c.want);
        EXPECT_EQ(thumbnail.channels, 3);
        EXPECT_EQ(thumbnail.bitDepth, 8);
        EXPECT_TRUE(thumbnail.Consistent());
    }
}

TEST(MakeThumbnail, FitsTheBoxAskedFor) {
    TempDir dir;
    const struct {
        std::string_view name;
        bool jpeg;
        img::Size image;
        // Requests outside 16 to 400 are pulled into that range: asking for 1 gives the same 16 x
        // 12 as asking for 16, and asking for 4000 turns 1000 x 500 into 400 x 200.
        std::uint32_t box;
        img::Size want;
        // The two flags have defaults so that rows with neither feature can leave them out. In
        // this table interlaced is used by the PNG builder and turned by the JPEG one.
        bool interlaced = false;
        bool turned = false;
    } cases[] = {
        {"png landscape", false, {800, 600}, 48, {48, 36}},
        {"png interlaced", false, {600, 800}, 96, {72, 96}, true},
        {"png that fits the box", false, {40, 30}, 48, {40, 30}},
        {"png at the smallest box", false, {800, 600}, 16, {16, 12}},
        {"png below the smallest box", false, {800, 600}, 1, {16, 12}},
        {"png above the largest box", false, {1000, 500}, 4000, {400, 200}},
        {"jpeg scaled while decoding", true, {1700, 1000}, 96, {96, 56}},
        {"jpeg far smaller than an eighth", true, {3000, 2000}, 48, {48, 32}},
        {"jpeg turned", true, {600, 400}, 48, {32, 48}, false, true},
        {"jpeg that fits the box", true, {40, 30}, 48, {40, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pixels = rgbPattern(c.image.width, c.image.height);
        std::vector<testing_support::JpegMarker> markers;
        // EXIF data travels in the APP1 segment. Orientation 6 swaps the sides, so the stored 600
        // x 400 is shown as 400 x 600, and a box of 48 gives 32 x 48 rather than 48 x 32.
        if (c.turned) markers.push_back({JPEG_APP0 + 1, testing_support::ExifWithOrientation(6)});
        const Bytes file =
            c.jpeg ? jpegFile({.width = c.image.width, .height = c.image.height, .samples = pixels, .markers = markers})
                   : pngFile({.width = c.image.width,
                              .height = c.image.height,
                              .interlaced = c.interlaced,
                              .samples = pixels});
        const util::Result<img::Image> thumbnail = img::MakeThumbnail(writeFixture(dir, "image", file), c.box);
        // Has to stop the test on failure, because the lines below read through the result.
        ASSERT_TRUE(thumbnail) << thumbnail.Error().Text();
        EXPECT_EQ((img::Size{thumbnail->width, thumbnail->height}), c.want);
        EXPECT_TRUE(thumbnail->Consistent());
    }
}

// ---- Images that fit are passed on as decoded ----

TEST(MakeThumbnail, ImageThatFitsKeepsItsPixels) {
    TempDir dir;
    // An image inside the box keeps the channel count and bit depth of its file, so the 16-bit row
    // stays at 16 bits. Images that are reduced come out with 8 bits, as the flat colour test
    // checks.
    const struct {
        std::string_view name;
        PNGPicture picture;
        std::uint8_t channels;
    } cases[] = {
        {"rgb 400x400", {.width = 400, .height = 400, .samples = rgbPattern(400, 400)}, 3},
        {"rgb 400x10", {.width = 400, .height = 10, .samples = rgbPattern(400, 10)}, 3},
        {"rgba 16 bit",
         {.width = 10,
          .height = 10,
          .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
          .bitDepth = 16,
          .samples = widen(flat(10, 10, {1, 2, 3, 4}))},
         4},
        {"grey",
         {.width = 7,
          .height = 3,
          .colourType = SPNG_COLOR_TYPE_GRAYSCALE,
          .samples = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200}},
         1},
        {"grey + alpha",
         {.width = 2, .height = 1, .colourType = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, .samples = {9, 0, 200, 255}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const img::Image thumbnail = thumbnailOf(writeFixture(dir, "small.png", pngFile(c.picture)));
        EXPECT_EQ(thumbnail.width, c.picture.width);
        EXPECT_EQ(thumbnail.height, c.picture.height);
        EXPECT_EQ(thumbnail.channels, c.channels);
        EXPECT_EQ(thumbnail.bitDepth, c.picture.bitDepth);
        // Equality can be exact because PNG is lossless and nothing is resampled. The 16-bit
        // samples come from widen and have two equal bytes each, so this comparison does not tell
        // one byte order from the other.
        EXPECT_EQ(thumbnail.pixels, c.picture.samples);
    }
}

TEST(MakeThumbnail, OneBitGreyIsWidenedToFullRange) {
    TempDir dir;
    // One byte holds the whole row, with the leftmost pixel in the highest bit. The bits 1, 0, 1,
    // 0, 0, 1, 0, 1 therefore become 255 for each 1 and 0 for each 0, in that order.
    const PNGPicture picture{
        .width = 8, .height = 1, .colourType = SPNG_COLOR_TYPE_GRAYSCALE, .bitDepth = 1, .samples = {0b10100101}};
    const img::Image thumbnail = thumbnailOf(writeFixture(dir, "bits.png", pngFile(picture)));
    EXPECT_EQ(thumbnail.pixels, (Bytes{255, 0, 255, 0, 0, 255, 0, 255}));
}

// ---- Formats are told apart by content ----

TEST(MakeThumbnail, OtherContentIsAnUnknownFormat) {
    TempDir dir;
    const struct {
        std::string_view name;
        std::string_view file;
        // Binary rows give their length explicitly, because a string built from a plain literal
        // would end at the first zero byte. The PNG signature ends in 0x0A, so the row ending its
        // signature with 0x0B matches seven of the eight bytes and still has to be refused.
        std::string content;
    } cases[] = {
        {"gif", "a.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13)},
        {"bmp", "a.bmp", std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14)},
        {"text named png", "a.png", "hello, world"},
        {"empty", "empty.jpg", ""},
        {"half a png signature", "half.png", std::string("\x89PNG", 4)},
        {"png signature with one byte wrong", "wrong.png", std::string("\x89PNG\r\n\x1a\x0b rest", 13)},
        {"two jpeg bytes", "two.jpg", std::string("\xff\xd8", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.file;
        testing_support::WriteFile(path, c.content);
        const util::Result<img::Image> result = img::MakeThumbnail(path);
        // The whole text is compared, so the message may not carry the path or the extension.
        EXPECT_EQ(result.Error().Text(), "image: unknown format");
    }
}

// The extensions are swapped: PNG data sits in photo.jpg and JPEG data in drawing.png. A decoder
// chosen by name would be handed the wrong format both times.
TEST(MakeThumbnail, NameDoesNotChooseTheDecoder) {
    TempDir dir;
    const Bytes pixels = flat(500, 500, {10, 200, 30});
    const img::Image fromPNG =
        thumbnailOf(writeFixture(dir, "photo.jpg", pngFile({.width = 500, .height = 500, .samples = pixels})));
    const img::Image fromJPEG =
        thumbnailOf(writeFixture(dir, "drawing.png", jpegFile({.width = 500, .height = 500, .samples = pixels})));
    EXPECT_EQ(fromPNG.width, 400u);
    EXPECT_EQ(fromJPEG.width, 400u);
    // A flat colour has no edges for JPEG to blur, so what remains is rounding in its colour
    // conversion and quantisation. A few steps of 255 are allowed for that.
    EXPECT_LE(maxDifference(fromPNG, fromJPEG), 4);
}

// The message begins with the step that failed. A missing file fails at open, while a folder and a
// pipe are reported by the read step, each with its own reason.
TEST(MakeThumbnail, APathThatIsNoReadableFileGivesTheStepThatFailed) {
    TempDir dir;
    // A pipe must not hold the thumbnail up until someone writes to it.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    const struct {
        std::string_view name;
        std::string path;
        std::string error;
        // Empty where only the text is checked. Two error codes are equal only if their categories
        // match as well as their numbers, so generic_category is part of what is expected.
        std::optional<std::error_code> code;
    } cases[] = {
        {"missing", dir / "missing.png", "open " + (dir / "missing.png") + ": no such file or directory",
         std::error_code(ENOENT, std::generic_category())},
        {"folder", dir.Path().string(), "read " + dir.Path().string() + ": is a directory", std::nullopt},
        {"named pipe", dir / "pipe.png", "read " + (dir / "pipe.png") + ": not a regular file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<img::Image> result = img::MakeThumbnail(c.path);
        EXPECT_EQ(result.Error().Text(), c.error);
        if (c.code) {
            EXPECT_EQ(result.Error().Code(), *c.code);
        }
    }
}

// ---- Damaged and hostile files ----

TEST(MakeThumbnail, TruncatedFileFails) {
    TempDir dir;
    // Small images are decoded whole, large ones streamed: both paths are cut.
    // endMarker is the length of the format's closing segment (IEND, EOI).
    const struct {
        std::string_view name;
        Bytes file;
        // An IEND chunk has no data, which leaves 4 bytes of length, 4 of type and 4 of CRC, 12 in
        // all. EOI is the two bytes FF D9. Cutting just that much leaves the image data whole, and
        // the file must still be refused.
        std::size_t endMarker;
        // Only the start of the message. Rows with a bare "png: " check that the PNG side reported
        // the failure and leave its wording open; the JPEG rows fix the reason too.
        std::string_view error;
    } images[] = {
        {"small png", pngFile({.width = 300, .height = 200, .samples = rgbPattern(300, 200)}), 12, "png: "},
        {"large png", pngFile({.width = 900, .height = 700, .samples = rgbPattern(900, 700)}), 12, "png: "},
        {"interlaced png", pngFile({.width = 900, .height = 700, .interlaced = true, .samples = rgbPattern(900, 700)}),
         12, "png: "},
        {"small jpeg", jpegFile({.width = 300, .height = 200, .samples = rgbPattern(300, 200)}), 2,
         "jpeg: premature end of input file"},
        {"large jpeg", jpegFile({.width = 1700, .height = 1100, .samples = rgbPattern(1700, 1100)}), 2,
         "jpeg: premature end of input file"},
        {"progressive jpeg",
         jpegFile({.width = 900, .height = 700, .samples = rgbPattern(900, 700), .progressive = true}), 2,
         "jpeg: premature end of input file"},
    };
    for (const auto& image : images) {
        // Built anew for each image, because two of the cuts depend on the length of its file.
        const struct {
            std::string_view name;
            // Number of bytes left from the start. In a PNG the signature takes 8 bytes and the
            // IHDR chunk 25, so keeping 40 leaves a whole header and only 7 bytes of the next
            // chunk.
            std::size_t keep;
        } cuts[] = {
            {"header only", 40},
            {"half", image.file.size() / 2},
            {"end marker missing", image.file.size() - image.endMarker},
        };
        for (const auto& cut : cuts) {
            // Names both the image and the cut, since the nested loops reach the same checks many
            // times.
            SCOPED_TRACE(std::string(image.name) + ", " + std::string(cut.name));
            const Bytes damaged(image.file.begin(), image.file.begin() + static_cast<std::ptrdiff_t>(cut.keep));
            const util::Result<img::Image> result = img::MakeThumbnail(writeFixture(dir, "cut", damaged));
            EXPECT_FALSE(result);
            // The full text is streamed as well, because the comparison itself would print only
            // the shortened start.
            EXPECT_EQ(result.Error().Text().substr(0, image.error.size()), image.error) << result.Error().Text();
        }
    }
}

// Overwrites width bytes in place, highest byte first, the order in which PNG and JPEG store their
// numbers. For 16385 (0x4001) and a width of 4 the bytes are 00 00 40 01. With a width of 2 only
// the low 16 bits are kept, so a JPEG side can be at most 65535. The buffer must already reach
// offset + width.
void putBigEndian(Bytes& bytes, std::size_t offset, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// A PNG that declares width x height in an otherwise valid IHDR (good CRC)
// and carries a little image data.
Bytes pngDeclaring(std::uint32_t width, std::uint32_t height, bool interlaced = false) {
    Bytes file = pngFile({.width = 16, .height = 16, .interlaced = interlaced, .samples = rgbPattern(16, 16)});
    // The signature takes bytes 0 to 7 and the chunk's length and type bytes 8 to 15, so the IHDR
    // data starts at 16 with the width, and the height follows at 20.
    putBigEndian(file, 16, width, 4);
    putBigEndian(file, 20, height, 4);
    // The CRC covers the chunk type and its 13 data bytes, so it has to be computed after both
    // sides are written. It is stored right behind them, at 16 + 13 = 29. With the old CRC the
    // file would be refused for its checksum and the declared size would go untested.
    putBigEndian(file, 29, testing_support::PngCrc("IHDR", testing_support::TextOf(std::span(file).subspan(16, 13))),
                 4);
    return file;
}

// A JPEG whose frame header (SOF0, or SOF2 when progressive) declares width x height.
Bytes jpegDeclaring(std::uint32_t width, std::uint32_t height, bool progressive = false) {
    Bytes file = jpegFile({.width = 16, .height = 16, .samples = rgbPattern(16, 16), .progressive = progressive});
    const std::uint8_t marker = progressive ? 0xC2 : 0xC0;
    // Starts behind the two bytes of the start marker. The last byte written below is i + 8, so
    // the bound keeps both writes inside the file.
    for (std::size_t i = 2; i + 9 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == marker) {
            // After the two marker bytes come two bytes of segment length and one of sample
            // precision, which puts the height at i + 5 and the width at i + 7. JPEG stores the
            // height first, the reverse of PNG.
            putBigEndian(file, i + 5, height, 2);
            putBigEndian(file, i + 7, width, 2);
            return file;
        }
    }
    // The test is marked as failed, but the function still has to return something, so the
    // unpatched file goes back.
    ADD_FAILURE() << "no SOF0 segment";
    return file;
}

TEST(MakeThumbnail, HostileHeaderFailsBeforeDecoding) {
    TempDir dir;
    // A side may be 16384 but not 16385. Streaming needs only part of the image at a time, but
    // interlaced passes and progressive scans each spread over the whole picture, so those files
    // are bound by memory too: 16384 * 16384 * 3 bytes are 768 MiB, above the 512 MiB the message
    // names.
    const struct {
        std::string_view name;
        Bytes file;
        std::string_view error;
    } cases[] = {
        {"png 100000 x 100000", pngDeclaring(100000, 100000), "png: "},
        {"png wider than the limit", pngDeclaring(16385, 1), "png: "},
        {"png taller than the limit", pngDeclaring(1, 16385), "png: "},
        {"jpeg 60000 x 60000", jpegDeclaring(60000, 60000), "jpeg: image too large: 60000x60000 pixels"},
        {"jpeg wider than the limit", jpegDeclaring(16385, 16), "jpeg: image too large: 16385x16 pixels"},
        {"jpeg of no width", jpegDeclaring(0, 16), "jpeg: "},
        // Within the pixel limits but far larger than the data: streamed
        // through, these fail on the missing data.
        {"png 16384 x 16384", pngDeclaring(16384, 16384), "png: "},
        {"jpeg 16384 x 16384", jpegDeclaring(16384, 16384), "jpeg: corrupt JPEG data: premature end of data segment"},
        // These would need the whole image in memory first.
        {"interlaced png 16384 x 16384", pngDeclaring(16384, 16384, true),
         "png: interlaced image needs more than 512 MiB to decode"},
        {"progressive jpeg 16384 x 16384", jpegDeclaring(16384, 16384, true),
         "jpeg: image needs more than 512 MiB to decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<img::Image> result = img::MakeThumbnail(writeFixture(dir, "hostile", c.file));
        // Checked apart from the text, so that a file accepted by mistake is reported as such.
        EXPECT_FALSE(result);
        EXPECT_EQ(result.Error().Text().substr(0, c.error.size()), c.error) << result.Error().Text();
    }
}

TEST(MakeThumbnail, DamagedDataGivesTheDecodersError) {
    TempDir dir;
    Bytes badCRC = pngFile({.width = 16, .height = 16, .samples = rgbPattern(16, 16)});
    // Byte 29 is the first byte of the IHDR checksum. The header's own fields stay intact, so the
    // mismatch is the only thing wrong with the file.
    badCRC[29] ^= 0xFF;
    Bytes badIDAT = pngFile({.width = 600, .height = 600, .samples = rgbPattern(600, 600)});
    // Flip bytes inside the compressed data, past the zlib header (and fix nothing).
    for (std::size_t i = 60; i < 90; ++i) badIDAT[i] ^= 0x5A;
    Bytes lossless = jpegFile({.width = 16, .height = 16, .samples = rgbPattern(16, 16)});
    for (std::size_t i = 2; i + 1 < lossless.size(); ++i) {
        // Changes the frame marker from baseline (SOF0) to lossless (SOF3) and leaves the
        // segment's content alone. Only the first match is changed, and the search stops there.
        if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
            lossless[i + 1] = 0xC3;
            break;
        }
    }
    // Scan data cut in the middle, yet the file ends with a proper end marker.
    Bytes shortScan = jpegFile({.width = 600, .height = 600, .samples = rgbPattern(600, 600)});
    // Half the file still holds the headers and part of the scan. With the end marker put back,
    // the decoder meets a marker where it expects more scan data, which gives "premature end of
    // data segment" instead of the "premature end of input file" of a plain cut.
    shortScan.resize(shortScan.size() / 2);
    shortScan.insert(shortScan.end(), {0xFF, 0xD9});
    Bytes noEndMarker = jpegFile({.width = 16, .height = 16, .samples = rgbPattern(16, 16)});
    // Takes off the two bytes of the end marker. The comment segment put in their place is
    // complete: its length of 4 counts the two length bytes and the two letters. The file
    // therefore ends cleanly between segments, and the missing end marker is the only fault.
    noEndMarker.resize(noEndMarker.size() - 2);
    noEndMarker.insert(noEndMarker.end(), {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'});
    Bytes shortProgressive =
        jpegFile({.width = 600, .height = 600, .samples = rgbPattern(600, 600), .progressive = true});
    // Same cut as for shortScan. A progressive file is spread over several scans, so it takes
    // another path through the decoder and needs its own row.
    shortProgressive.resize(shortProgressive.size() / 2);
    shortProgressive.insert(shortProgressive.end(), {0xFF, 0xD9});
    const struct {
        std::string_view name;
        Bytes file;
        std::string_view error;
    } cases[] = {
        {"png header crc", badCRC, "png: "},
        {"png image data", badIDAT, "png: "},
        {"jpeg with a comment where its end marker should be", noEndMarker, "jpeg: premature end of input file"},
        {"jpeg of an unsupported process", lossless, "jpeg: unsupported JPEG process: SOF type 0xc3"},
        {"jpeg scan cut short", shortScan, "jpeg: corrupt JPEG data: premature end of data segment"},
        {"progressive jpeg scan cut short", shortProgressive, "jpeg: corrupt JPEG data: premature end of data segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<img::Image> result = img::MakeThumbnail(writeFixture(dir, "damaged", c.file));
        EXPECT_EQ(result.Error().Text().substr(0, c.error.size()), c.error) << result.Error().Text();
    }
}

// ---- Every colour model comes out right ----

// The same 64-colour picture, 900 x 700, in the ways a PNG can hold it.
PNGPicture patternAs(std::string_view form) {
    // A name that matches no branch below, such as "rgb", gets the plain 8-bit RGB picture. A
    // misspelt form would therefore be compared with itself and pass, so names used by tests have
    // to match the strings here exactly.
    constexpr std::uint32_t width = 900;
    constexpr std::uint32_t height = 700;
    PNGPicture picture{.width = width, .height = height, .samples = rgbPattern(width, height)};
    if (form == "rgb 16 bit") {
        picture.bitDepth = 16;
        picture.samples = widen(picture.samples);
    } else if (form == "interlaced") {
        picture.interlaced = true;
    } else if (form == "rgba opaque") {
        picture.colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        Bytes rgba;
        // Walks the samples three at a time and adds an alpha of 255 after each pixel. The result
        // is built in a separate buffer because the loop is still reading the old samples.
        for (std::size_t i = 0; i < picture.samples.size(); i += 3) {
            rgba.insert(rgba.end(), picture.samples.begin() + static_cast<std::ptrdiff_t>(i),
                        picture.samples.begin() + static_cast<std::ptrdiff_t>(i + 3));
            rgba.push_back(255);
        }
        picture.samples = rgba;
    } else if (form == "palette" || form == "palette interlaced") {
        picture.colourType = SPNG_COLOR_TYPE_INDEXED;
        picture.interlaced = form == "palette interlaced";
        Bytes indices;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const RGB c = patternColour(x, y);
                // Reads the three levels as digits in base 4, red first. The colour (170, 85, 255)
                // has the digits 2, 1 and 3, so its index is 2 * 16 + 1 * 4 + 3 = 39.
                indices.push_back(static_cast<std::uint8_t>(c[0] / 85 * 16 + c[1] / 85 * 4 + c[2] / 85));
            }
        }
        for (int i = 0; i < 64; ++i) {
            // Undoes the index formula above, and the two have to change together. Entry 39 gives
            // 39 / 16 = 2, 39 / 4 % 4 = 1 and 39 % 4 = 3, which times 85 is (170, 85, 255) again.
            picture.palette.push_back({static_cast<std::uint8_t>(i / 16 * 85),
                                       static_cast<std::uint8_t>(i / 4 % 4 * 85), static_cast<std::uint8_t>(i % 4 * 85),
                                       255});
        }
        picture.samples = indices;
    }
    return picture;
}

TEST(MakeThumbnail, SamePictureInAnyPNGFormGivesTheSameThumbnail) {
    TempDir dir;
    // The 8-bit RGB form serves as the reference for the others. Its height is 700 * 400 / 900 =
    // 311.1, cut to 311.
    const img::Image reference = thumbnailOf(writeFixture(dir, "rgb.png", pngFile(patternAs("rgb"))));
    ASSERT_EQ(reference.width, 400u);
    ASSERT_EQ(reference.height, 311u);
    for (const std::string_view form : {"rgb 16 bit", "interlaced", "rgba opaque", "palette", "palette interlaced"}) {
        SCOPED_TRACE(form);
        const img::Image thumbnail = thumbnailOf(writeFixture(dir, "form.png", pngFile(patternAs(form))));
        ASSERT_EQ(thumbnail.width, reference.width);
        ASSERT_EQ(thumbnail.height, reference.height);
        ASSERT_EQ(thumbnail.bitDepth, 8);
        // A source with alpha may keep it in the thumbnail. The samples then no longer line up
        // byte for byte, so maxDifference cannot be used and each pixel is matched by hand, 4 * p
        // in one buffer against 3 * p in the other.
        if (thumbnail.channels == 4) {
            // Same colours, every pixel opaque.
            for (std::size_t p = 0; p < std::size_t{thumbnail.width} * thumbnail.height; ++p) {
                ASSERT_EQ(thumbnail.pixels[4 * p + 3], 255);
                for (std::size_t c = 0; c < 3; ++c) {
                    ASSERT_LE(std::abs(thumbnail.pixels[4 * p + c] - reference.pixels[3 * p + c]), 1) << p;
                }
            }
        } else {
            // Forms such as 16-bit samples may round differently on the way to 8 bits, so a
            // difference of one step is allowed.
            EXPECT_LE(maxDifference(thumbnail, reference), 1);
        }
    }
}

// Averaging equal pixels must give the same pixel back, so any shift in the result points to the
// colour conversion and not to the filter.
TEST(MakeThumbnail, FlatColourStaysThatColour) {
    TempDir dir;
    const std::uint32_t w = 800;
    const std::uint32_t h = 600;
    const struct {
        std::string_view name;
        Bytes file;
        // One expected pixel, whose length is also the expected channel count. The palette row
        // expects four channels because its palette carries transparency, while CMYK files have to
        // come out as RGB.
        Bytes want;
    } cases[] = {
        {"png rgb 16 bit",
         pngFile({.width = w, .height = h, .bitDepth = 16, .samples = widen(flat(w, h, {18, 128, 250}))}),
         {18, 128, 250}},
        {"png grey",
         pngFile({.width = w, .height = h, .colourType = SPNG_COLOR_TYPE_GRAYSCALE, .samples = flat(w, h, {77})}),
         {77}},
        {"png grey 16 bit",
         pngFile({.width = w,
                  .height = h,
                  .colourType = SPNG_COLOR_TYPE_GRAYSCALE,
                  .bitDepth = 16,
                  .samples = widen(flat(w, h, {201}))}),
         {201}},
        {"png grey + alpha",
         pngFile({.width = w,
                  .height = h,
                  .colourType = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                  .samples = flat(w, h, {90, 128})}),
         {90, 128}},
        {"png palette + tRNS",
         pngFile({.width = w,
                  .height = h,
                  .colourType = SPNG_COLOR_TYPE_INDEXED,
                  .samples = flat(w, h, {1}),
                  .palette = {{0, 0, 0, 0}, {200, 100, 50, 160}}}),
         {200, 100, 50, 160}},
        {"png rgba 16 bit",
         pngFile({.width = w,
                  .height = h,
                  .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                  .bitDepth = 16,
                  .samples = widen(flat(w, h, {5, 250, 128, 64}))}),
         {5, 250, 128, 64}},
        {"jpeg grey", jpegFile({.width = w, .height = h, .space = JCS_GRAYSCALE, .samples = flat(w, h, {128})}), {128}},
        {"jpeg rgb", jpegFile({.width = w, .height = h, .samples = flat(w, h, {40, 90, 200})}), {40, 90, 200}},
        // Adobe's inverted CMYK: 255 is no ink, so (255, 0, 0, 255) is full magenta and yellow: red.
        {"jpeg adobe cmyk",
         jpegFile({.width = w, .height = h, .space = JCS_CMYK, .samples = flat(w, h, {255, 0, 0, 255})}),
         {255, 0, 0}},
        {"jpeg plain cmyk",
         jpegFile({.width = w, .height = h, .space = JCS_CMYK, .samples = flat(w, h, {0, 0, 255, 0}), .adobe = false}),
         {255, 255, 0}},
        {"jpeg half-tone cmyk",
         jpegFile({.width = w, .height = h, .space = JCS_CMYK, .samples = flat(w, h, {255, 255, 255, 128})}),
         {128, 128, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const img::Image thumbnail = thumbnailOf(writeFixture(dir, "flat", c.file));
        ASSERT_EQ(thumbnail.width, 400u);
        ASSERT_EQ(thumbnail.height, 300u);
        ASSERT_EQ(thumbnail.channels, c.want.size());
        ASSERT_EQ(thumbnail.bitDepth, 8);
        int most = 0;
        for (std::size_t i = 0; i < thumbnail.pixels.size(); ++i) {
            // The index modulo the channel count picks the channel, so one expected pixel is
            // compared with the whole thumbnail.
            most = std::max(most, std::abs(thumbnail.pixels[i] - c.want[i % c.want.size()]));
        }
        EXPECT_LE(most, 2);
    }
}

// Opaque colour on the left, fully transparent pixels of another colour on the
// right. Filtering with straight alpha lets the hidden colour bleed into the
// soft edge (a dark or tinted fringe); premultiplied filtering does not.
TEST(MakeThumbnail, TransparentPixelsLendNoColourToTheEdge) {
    TempDir dir;
    const std::uint32_t w = 1000;
    const std::uint32_t h = 500;
    // Captures w and h by reference and repeats the chosen pixel as flat does, so both arguments
    // must have the same number of channels.
    const auto split = [&](const Bytes& opaque, const Bytes& clear) {
        Bytes out;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Addition binds tighter than the comparison, so the border lies at column 500,
                // 501 or 502 depending on the row. At 2.5 source pixels per thumbnail pixel, a
                // straight border at 500 would fall exactly between columns 199 and 200 and might
                // leave no partly covered pixel to look at.
                const Bytes& pixel = x < w / 2 + y % 3 ? opaque : clear;
                out.insert(out.end(), pixel.begin(), pixel.end());
            }
        }
        return out;
    };
    const struct {
        std::string_view name;
        PNGPicture picture;
        // Colour of the opaque half, without alpha. Any pixel of the thumbnail that is at all
        // visible has to show it.
        Bytes colour;
    } cases[] = {
        {"rgba over black",
         {.width = w,
          .height = h,
          .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
          .samples = split({255, 0, 0, 255}, {0, 0, 0, 0})},
         {255, 0, 0}},
        {"rgba over blue",
         {.width = w,
          .height = h,
          .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
          .samples = split({255, 0, 0, 255}, {0, 0, 255, 0})},
         {255, 0, 0}},
        {"rgba 16 bit over white",
         {.width = w,
          .height = h,
          .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
          .bitDepth = 16,
          .samples = widen(split({0, 90, 0, 255}, {255, 255, 255, 0}))},
         {0, 90, 0}},
        {"grey + alpha over black",
         {.width = w, .height = h, .colourType = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, .samples = split({255, 255}, {0, 0})},
         {255}},
        {"grey + alpha over white",
         {.width = w, .height = h, .colourType = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, .samples = split({0, 255}, {255, 0})},
         {0}},
        {"palette + tRNS",
         {.width = w,
          .height = h,
          .colourType = SPNG_COLOR_TYPE_INDEXED,
          .samples = split({1}, {0}),
          .palette = {{0, 255, 0, 0}, {255, 0, 0, 255}}},
         {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const img::Image thumbnail = thumbnailOf(writeFixture(dir, "edge.png", pngFile(c.picture)));
        ASSERT_EQ(thumbnail.width, 400u);
        ASSERT_EQ(thumbnail.channels, c.colour.size() + 1);
        // Counts the pixels the test is really about. With none of them the colour check would
        // only see the opaque half and pass without proving anything.
        int partial = 0;
        for (std::uint32_t y = 0; y < thumbnail.height; ++y) {
            for (std::uint32_t x = 0; x < thumbnail.width; ++x) {
                const std::uint8_t* pixel = pixelAt(thumbnail, x, y);
                // Alpha follows the colour samples, so its position equals their number: 3 for
                // RGBA and 1 for grey with alpha.
                const std::uint8_t alpha = pixel[c.colour.size()];
                // At zero alpha nothing is visible, so the colour stored there is left unchecked.
                if (alpha == 0) continue;
                if (alpha < 255) ++partial;
                for (std::size_t i = 0; i < c.colour.size(); ++i) {
                    // The thumbnail holds straight alpha, so the colour must not be darkened by
                    // its coverage: red at alpha 128 still has to read 255 and not 128.
                    ASSERT_LE(std::abs(pixel[i] - c.colour[i]), 2) << x << "," << y << " alpha " << int{alpha};
                }
            }
        }
        // The edge is soft: some pixels are partly covered.
        EXPECT_GT(partial, 0);
    }
}

// ---- EXIF orientation ----

enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

// Stored image: four quadrants of clearly different colours.
constexpr RGB kQuadrant[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

Bytes quadrants(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The lower half adds 2 and the right half adds 1, which gives the values of Corner in
            // order. In an 80 x 40 image the pixel (60, 10) has index 0 + 1, the top right, which
            // is green.
            const RGB c = kQuadrant[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
            out.insert(out.end(), c.begin(), c.end());
        }
    }
    return out;
}

TEST(MakeThumbnail, ExifOrientationIsApplied) {
    TempDir dir;
    // Which stored corner a viewer shows at the top left, top right, bottom
    // left and bottom right, per the EXIF definition of each value.
    const struct {
        std::uint16_t orientation;
        // Position in the array is the corner as shown, the value is the corner as stored. For
        // orientation 6, a quarter turn clockwise, the top left shows the stored bottom left,
        // which is blue.
        std::array<Corner, 4> shows;
    } cases[] = {
        {1, {kTopLeft, kTopRight, kBottomLeft, kBottomRight}}, {2, {kTopRight, kTopLeft, kBottomRight, kBottomLeft}},
        {3, {kBottomRight, kBottomLeft, kTopRight, kTopLeft}}, {4, {kBottomLeft, kBottomRight, kTopLeft, kTopRight}},
        {5, {kTopLeft, kBottomLeft, kTopRight, kBottomRight}}, {6, {kBottomLeft, kTopLeft, kBottomRight, kTopRight}},
        {7, {kBottomRight, kTopRight, kBottomLeft, kTopLeft}}, {8, {kTopRight, kBottomRight, kTopLeft, kBottomLeft}},
    };
    // Small images are only turned; large ones are reduced first, to the
    // size rule applied to the turned size.
    const struct {
        std::string_view name;
        img::Size stored;
        img::Size shown;
        // Size for orientations 5 to 8, which swap the sides. The stored 1000 x 600 is shown as
        // 600 x 1000, and the size rule then gives 600 * 400 / 1000 = 240 by 400.
        img::Size turnedShown;
    } sizes[] = {
        {"small", {80, 40}, {80, 40}, {40, 80}},
        {"large", {1000, 600}, {400, 240}, {240, 400}},
    };
    for (const auto& size : sizes) {
        const Bytes pixels = quadrants(size.stored.width, size.stored.height);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(size.name) + ", orientation " + std::to_string(c.orientation));
            const Bytes file =
                jpegFile({.width = size.stored.width,
                          .height = size.stored.height,
                          .samples = pixels,
                          .markers = {{JPEG_APP0 + 1, testing_support::ExifWithOrientation(c.orientation)}}});
            const img::Image thumbnail = thumbnailOf(writeFixture(dir, "turned.jpg", file));
            const img::Size wantSize = c.orientation >= 5 ? size.turnedShown : size.shown;
            // Also guards the unsigned arithmetic below: an empty image from a failed decode would
            // make width - 1 - inset wrap around to a huge coordinate.
            ASSERT_EQ((img::Size{thumbnail.width, thumbnail.height}), wantSize);
            // Sample a little inside each corner, away from JPEG edge blur.
            const std::uint32_t inset = 4;
            const std::uint32_t right = thumbnail.width - 1 - inset;
            const std::uint32_t bottom = thumbnail.height - 1 - inset;
            // Listed in the order of Corner, so the same index picks the point here and the
            // expected corner in shows.
            const std::array<std::array<std::uint32_t, 2>, 4> at = {
                {{inset, inset}, {right, inset}, {inset, bottom}, {right, bottom}}};
            for (std::size_t corner = 0; corner < 4; ++corner) {
                const std::uint8_t* pixel = pixelAt(thumbnail, at[corner][0], at[corner][1]);
                const RGB want = kQuadrant[c.shows[corner]];
                for (std::size_t i = 0; i < 3; ++i) {
                    // The margin covers JPEG loss, which is larger here than in a flat image. It
                    // cannot hide a mix-up, because any two of the four colours differ by 255 in
                    // at least one channel.
                    EXPECT_LE(std::abs(pixel[i] - want[i]), 24) << "corner " << corner << " channel " << i;
                }
            }
        }
    }
}

// ---- PNG encoding ----

std::optional<img::Image> decodePNG(const Bytes& file, std::uint8_t channels, std::uint8_t bitDepth) {
    // SPNG_FMT_PNG keeps the samples in the file's own format, so nothing is converted before the
    // comparison. The sides come from the file, but channels and bit depth are simply what the
    // caller passes in; a file written in another format shows up through its pixels only.
    auto decoded = testing_support::DecodePng(testing_support::TextOf(file), SPNG_FMT_PNG);
    if (!decoded) return std::nullopt;
    img::Image image;
    image.width = decoded->header.width;
    image.height = decoded->header.height;
    image.channels = channels;
    image.bitDepth = bitDepth;
    image.pixels = std::move(decoded->pixels);
    return image;
}

TEST(PNGImageToBytes, DecodesBackToTheSamePixels) {
    const auto image = [](std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth) {
        img::Image out;
        out.width = w;
        out.height = h;
        out.channels = channels;
        out.bitDepth = depth;
        // RowBytes is computed from the other fields, so they have to be set before this line.
        out.pixels.resize(out.RowBytes() * h);
        // The cast keeps the low 8 bits: for i = 100 the sum is 700 + 7 = 707, stored as 195. The
        // i / 13 term keeps the bytes from repeating every 256, so a shifted or swapped row would
        // not go unnoticed.
        for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
        return out;
    };
    const struct {
        std::string_view name;
        img::Image image;
    } cases[] = {
        {"rgb", image(400, 300, 3, 8)},      {"rgba", image(33, 17, 4, 8)},        {"grey", image(5, 9, 1, 8)},
        {"grey + alpha", image(9, 5, 2, 8)}, {"rgb 16 bit", image(20, 10, 3, 16)}, {"one pixel", image(1, 1, 4, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<std::vector<std::uint8_t>> result = img::PNGImageToBytes(c.image);
        ASSERT_TRUE(result) << result.Error().Text();
        // Stops before the next check would read eight bytes from a shorter result.
        ASSERT_GE((*result).size(), 8u);
        EXPECT_EQ(Bytes((*result).begin(), (*result).begin() + 8),
                  (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
        const std::optional<img::Image> back = decodePNG((*result), c.image.channels, c.image.bitDepth);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->width, c.image.width);
        EXPECT_EQ(back->height, c.image.height);
        EXPECT_EQ(back->pixels, c.image.pixels);
    }
}

TEST(PNGImageToBytes, ThumbnailRoundTrips) {
    TempDir dir;
    // Feeds the encoder a real thumbnail, made from a 1200 x 900 JPEG. The loss from JPEG happens
    // before encoding, so the decoded PNG can still be required to match the thumbnail exactly.
    const img::Image thumbnail = thumbnailOf(
        writeFixture(dir, "p.jpg", jpegFile({.width = 1200, .height = 900, .samples = rgbPattern(1200, 900)})));
    const util::Result<std::vector<std::uint8_t>> result = img::PNGImageToBytes(thumbnail);
    ASSERT_TRUE(result);
    const std::optional<img::Image> back = decodePNG((*result), 3, 8);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 400u);
    EXPECT_EQ(back->height, 300u);
    EXPECT_EQ(back->pixels, thumbnail.pixels);
}

TEST(PNGImageToBytes, InconsistentImageGivesNoBytes) {
    img::Image good;
    good.width = 2;
    good.height = 2;
    good.channels = 3;
    // Two by two pixels with three channels of one byte each make 12 bytes, which has to agree
    // with the fields above.
    good.pixels.resize(12);
    const struct {
        std::string_view name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*spoil)(img::Image&);
    } cases[] = {
        {"empty", [](img::Image& i) { i = img::Image(); }},
        {"too few bytes", [](img::Image& i) { i.pixels.pop_back(); }},
        {"too many bytes", [](img::Image& i) { i.pixels.push_back(0); }},
        {"five channels", [](img::Image& i) { i.channels = 5; }},
        {"bit depth 4", [](img::Image& i) { i.bitDepth = 4; }},
        {"no width", [](img::Image& i) { i.width = 0; }},
    };
    // Shows that the unspoilt image encodes, so each failure below comes from the one change its
    // row makes.
    ASSERT_TRUE(img::PNGImageToBytes(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps the changes from adding up.
        img::Image spoilt = good;
        c.spoil(spoilt);
        const util::Result<std::vector<std::uint8_t>> result = img::PNGImageToBytes(spoilt);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.Error().Text().substr(0, 5), "png: ");
    }
}

// ---- No shared state ----

TEST(MakeThumbnail, ThreadsGetTheSameResultAsOne) {
    TempDir dir;
    const std::string png = writeFixture(dir, "a.png", pngFile(patternAs("rgb")));
    const std::string jpeg =
        writeFixture(dir, "b.jpg", jpegFile({.width = 900, .height = 700, .samples = rgbPattern(900, 700)}));
    // Both references are made before the threads start, so they show what a decode gives with
    // nothing running beside it.
    const img::Image pngAlone = thumbnailOf(png);
    const img::Image jpegAlone = thumbnailOf(jpeg);
    // Sized up front so that each thread writes only to its own element. No lock is needed, and
    // the vectors never grow while threads hold references to them.
    std::vector<img::Image> results(8);
    std::vector<Bytes> encoded(8);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all eight. The
        // results may only be read after it.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The index is captured by value because the loop goes on changing its own copy while
            // the threads run. Even indices decode the PNG and odd ones the JPEG, so both decoders
            // run side by side.
            threads.emplace_back([&, i] {
                results[i] = img::MakeThumbnail(i % 2 == 0 ? png : jpeg).Value();
                encoded[i] = img::PNGImageToBytes(results[i]).Value();
            });
        }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].pixels, (i % 2 == 0 ? pngAlone : jpegAlone).pixels) << i;
        EXPECT_EQ(encoded[i], img::PNGImageToBytes(results[i]).Value()) << i;
    }
}

TEST(MakeThumbnail, WaitsForADecodeSlotWhenAllAreTaken) {
    TempDir dir;
    const std::string png = writeFixture(dir, "a.png", pngFile(patternAs("rgb")));
    // Declared outside the block on purpose. The future of std::async waits for its task when
    // destroyed; declared after held in the same block, it would be destroyed first and wait for a
    // decode that cannot start until held lets go of its slots.
    std::future<util::Result<img::Image>> waiting;
    {
        // Every slot taken, as by long decodes of crafted files.
        std::vector<std::unique_ptr<img::DecodeSlot>> held;
        // Each DecodeSlot holds one slot for as long as it lives, so after this loop the next
        // decode has to wait.
        for (std::ptrdiff_t i = 0; i < img::kDecodeSlots; ++i) held.push_back(std::make_unique<img::DecodeSlot>());
        // Passing launch::async forces a thread of its own. A deferred task would not start until
        // get was called, and nothing would ever be seen waiting.
        waiting = std::async(std::launch::async, [&png] { return img::MakeThumbnail(png); });
        // It waits for a slot, or it has decoded without one.
        EXPECT_TRUE(testing_support::WaitUntil([&waiting] {
            return img::DecodeSlot::Waiting() == 1 ||
                   waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        // Tells the two outcomes of the wait apart: a timeout means the decode is still blocked,
        // ready means it went ahead without a slot.
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "decoded beside every slot's holder";
        EXPECT_EQ(img::DecodeSlot::Waiting(), 1);
    }
    // The block above has ended and given all slots back, so the decode can finish now. The limit
    // turns a slot that is never passed on into a failed check.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

}  // namespace
