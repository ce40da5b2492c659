// The check of a tool's result against its original: whole files, a whole
// picture, and the original's picture.
#include "app/img/verify.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/picture_sample.hpp"
#include "app/img/png_walk.hpp"
#include "app/img/ssim.hpp"
#include "app/util/fd.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using img::ImageFormat;
using testing_support::TempDir;

// Reduced to half for the sample (128x80), as small pictures are; still
// small enough to be instant.
constexpr std::uint32_t kWidth = 256;
// Both sizes are also written out as plain numbers further down: 256x160 and 256x161 in expected
// error texts, 128 and 80 for the reduced sample. Changing either constant means changing those
// too.
constexpr std::uint32_t kHeight = 160;

// ---- Pictures and files ----

img::Image photo() { return testing_support::PhotoLike(kWidth, kHeight); }

// Starts from photo() so that size and layout match the original; a check against it then gets as
// far as comparing pixels instead of stopping at the size.
img::Image filled(std::uint8_t value) {
    img::Image image = photo();
    std::fill(image.pixels.begin(), image.pixels.end(), value);
    return image;
}

// Moved right by a tenth of its width, what leaves on the right coming back on the left.
img::Image shifted(const img::Image& image) {
    img::Image out = image;
    // Whole columns, rounded down: 256 / 10 gives 25.
    const std::uint32_t by = image.width / 10;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // The width is added before the subtraction because x is unsigned and x - by would
            // wrap below zero. With width 256 and by 25, x = 0 reads column 231 and x = 25 reads
            // column 0. The factor 3 is the bytes per RGB pixel.
            const std::size_t from = (std::size_t{y} * image.width + (x + image.width - by) % image.width) * 3;
            std::copy_n(image.pixels.data() + from, 3, out.pixels.data() + (std::size_t{y} * image.width + x) * 3);
        }
    }
    return out;
}

img::Image upsideDown(const img::Image& image) {
    img::Image out = image;
    const std::size_t row = image.RowBytes();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Row 0 lands in row 159 and row 159 in row 0. Reading from image and writing to out keeps
        // a row from being overwritten before it has been copied.
        std::copy_n(image.pixels.data() + row * y, row, out.pixels.data() + row * (image.height - 1 - y));
    }
    return out;
}

std::string png(const img::Image& rgb) {
    return testing_support::EncodePng({.width = rgb.width, .height = rgb.height, .samples = rgb.pixels});
}

std::string jpeg(const img::Image& rgb, int quality, const std::string& exif = {}) {
    testing_support::JpegPicture picture{
        .width = rgb.width, .height = rgb.height, .samples = rgb.pixels, .quality = quality};
    // EXIF lives in the APP1 segment, which is JPEG_APP0 + 1. With an empty string no such segment
    // is added, so the file carries no orientation at all.
    if (!exif.empty()) picture.markers.push_back({JPEG_APP0 + 1, exif});
    return testing_support::EncodeJpeg(picture);
}

// The photo in 256 colours (8 x 8 x 4 levels of red, green and blue) with
// Floyd-Steinberg dithering, stored as a palette: what a quantiser makes of it.
std::string requantisedPng() {
    const img::Image rgb = photo();
    testing_support::PngPicture picture{.width = kWidth, .height = kHeight, .colourType = SPNG_COLOR_TYPE_INDEXED};
    // The product of the levels must stay at 256, the most a one-byte palette index can address.
    constexpr std::array<int, 3> kLevels = {8, 8, 4};
    for (int index = 0; index < 256; ++index) {
        // Splits the index into red, green and blue levels: 157 gives 157 / 32 = 4, 39 % 8 = 7 and
        // 157 % 4 = 1. The index built for each pixel below must be the exact inverse: 4 * 32 + 7
        // * 4 + 1 = 157.
        const std::array<int, 3> level = {index / 32, index / 4 % 8, index % 4};
        std::array<std::uint8_t, 4> entry{0, 0, 0, 255};
        // Spreads the levels over 0 to 255 so that the top level is full brightness: red level 4
        // of 0..7 becomes 4 * 255 / 7 = 145, blue level 3 of 0..3 becomes 255.
        for (std::size_t c = 0; c < 3; ++c) entry[c] = static_cast<std::uint8_t>(level[c] * 255 / (kLevels[c] - 1));
        picture.palette.push_back(entry);
    }
    // A working copy holding each sample plus the error handed on to it so far. It is float
    // because shares are fractions and the sums can leave the range 0 to 255.
    std::vector<float> error(rgb.pixels.begin(), rgb.pixels.end());
    const auto spread = [&](std::uint32_t x, std::uint32_t y, std::size_t c, float amount) {
        // Drops shares that fall outside the picture. At the left edge x - 1 wraps to the largest
        // unsigned value, which fails x < kWidth as well, so nothing spills into the end of
        // another row.
        if (x < kWidth && y < kHeight) error[(std::size_t{y} * kWidth + x) * 3 + c] += amount;
    };
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::array<int, 3> level{};
            for (std::size_t c = 0; c < 3; ++c) {
                // Has to be read after the earlier pixels were handled, since it includes their
                // shares. Left to right and top to bottom is the order in which shares only go to
                // pixels not yet visited.
                const float wanted = error[(std::size_t{y} * kWidth + x) * 3 + c];
                const float step = 255.0f / static_cast<float>(kLevels[c] - 1);
                // Adding 0.5 rounds to the nearest level: for red 100 the step is 36.43, 100 /
                // 36.43 + 0.5 = 3.24, so level 3. The clamp is needed because carried error can
                // push the wanted value below 0 or above 255.
                level[c] = std::clamp(static_cast<int>(wanted / step + 0.5f), 0, kLevels[c] - 1);
                // What the chosen level misses, with its sign. Red 100 at level 3 is 109.29,
                // leaving -9.29, of which 7/16, about -4.06, goes to the right neighbour. The four
                // shares add up to 16/16, so away from the edges the average brightness is kept.
                const float left = wanted - static_cast<float>(level[c]) * step;
                spread(x + 1, y, c, left * 7 / 16);
                spread(x - 1, y + 1, c, left * 3 / 16);
                spread(x, y + 1, c, left * 5 / 16);
                spread(x + 1, y + 1, c, left * 1 / 16);
            }
            // One byte per pixel, in row order: the index of the palette entry built from the same
            // three levels above.
            picture.samples.push_back(static_cast<std::uint8_t>(level[0] * 32 + level[1] * 4 + level[2]));
        }
    }
    return testing_support::EncodePng(picture);
}

// Same input as jpeg() takes, but the coefficients are stored in several scans, so a decoder meets
// a differently ordered file with an equivalent picture.
std::string progressiveJpeg(const img::Image& rgb, int quality) {
    return testing_support::EncodeJpeg(
        {.width = rgb.width, .height = rgb.height, .samples = rgb.pixels, .quality = quality, .progressive = true});
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // PNG stores its lengths with the highest byte first, so 00 00 00 0D reads as 13. The cast
    // matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended and
    // set all the higher bits. The caller must make sure that four bytes exist at the offset.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The offset of the named chunk's CRC, found by its length fields.
std::size_t crcOffset(std::string_view file, std::string_view type) {
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so 12 bytes are the least
    // that can follow. The condition also guarantees that the length and type can be read.
    for (std::size_t at = testing_support::kPngSignature.size(); at + 12 <= file.size();) {
        const std::uint32_t length = bigEndian(file, at);
        // Past length, type and data. For IHDR, which starts at 8 and has 13 bytes of data, this
        // gives 8 + 8 + 13 = 29. The first chunk of that type wins if there are several.
        if (file.substr(at + 4, 4) == type) return at + 8 + length;
        // Widened first, so that 12 plus a length near the 32-bit maximum does not wrap where
        // size_t is 64 bits.
        at += 12 + std::size_t{length};
    }
    throw std::runtime_error("no chunk " + std::string(type));
}

std::string withBadCRC(std::string file, std::string_view type) {
    // Flips one bit in the last of the four CRC bytes. Length, type and data stay as they were, so
    // the chunks can still be walked and only the checksum disagrees. The string is taken by
    // value, which leaves the caller's file intact.
    file[crcOffset(file, type) + 3] ^= 0x01;
    return file;
}

util::Fd openFixture(const TempDir& dir, std::string_view name, const std::string& bytes) {
    const std::string path = dir / name;
    testing_support::WriteFile(path, bytes);
    return util::OpenFile(path.c_str(), O_RDONLY);
}

// What the check says of result made from original.
util::Error verify(const std::string& original, const std::string& result, ImageFormat format) {
    // Declared before the two handles, so that it is destroyed after them.
    const TempDir dir;
    const util::Fd originalFile = openFixture(dir, "original", original);
    const util::Fd resultFile = openFixture(dir, "result", result);
    // The size comes from the original alone and is handed to the check. That is why a result of
    // 256x161 is reported against the original's 256x160.
    const util::Result<img::ImageSize> size = img::ReadImageSize(originalFile.Get(), format);
    // Thrown rather than returned, so that an unreadable fixture is not mistaken for an error
    // found by the check, which some cases expect.
    if (!size) throw std::runtime_error("fixture: " + size.Error().Text());
    return img::VerifyResult(originalFile.Get(), resultFile.Get(), format, *size);
}

util::Result<img::PictureSample> sample(const std::string& bytes, ImageFormat format,
                                        img::Damage damage = img::Damage::Fatal) {
    const TempDir dir;
    const util::Fd file = openFixture(dir, "image", bytes);
    return img::SamplePicture(file.Get(), format, {damage});
}

// ---- The check ----

TEST(VerifyResult, PassesTheSamePictureAndNamesWhatIsWrongWithAnother) {
    const std::string photoPng = png(photo());
    const std::string photoJpeg = jpeg(photo(), 92);
    const std::string interlaced =
        testing_support::EncodePng({.width = kWidth, .height = kHeight, .interlaced = true, .samples = photo().pixels});
    // The lengths of this text are counted on below: it has 14 bytes, "camera" is its first 6 and
    // "trailer" its last 7. Bytes after the end pass when they are a beginning of the original's,
    // including none or all of them. Otherwise the error counts all the bytes after the end, so
    // one added byte is reported as 15, not 1.
    const std::string trailer = "camera trailer";
    // The black, white, flipped and shifted pictures keep the original's size, so they must fail
    // on content. Among the EXIF cases, orientation 3 is a half turn and keeps 256x160, while 6 is
    // a quarter turn and swaps the sides. Turning both files alike passes; turning only the result
    // does not, though the stored pixels are upright.
    const struct {
        std::string name;
        ImageFormat format;
        std::string original;
        std::string result;
        std::string error;  // a part of the error's text; empty: passes
    } cases[] = {
        {"png: the same file", ImageFormat::Png, photoPng, photoPng, ""},
        {"png: re-quantised to a dithered palette", ImageFormat::Png, photoPng, requantisedPng(), ""},
        {"png: the same pixels interlaced", ImageFormat::Png, photoPng, interlaced, ""},
        {"png: IEND with a bad CRC", ImageFormat::Png, photoPng, withBadCRC(photoPng, "IEND"),
         "PNG chunk IEND: bad CRC"},
        {"png: IEND without its CRC", ImageFormat::Png, photoPng, photoPng.substr(0, photoPng.size() - 4),
         "PNG ends before IEND"},
        {"png: IDAT with a bad CRC", ImageFormat::Png, photoPng, withBadCRC(photoPng, "IDAT"),
         "PNG chunk IDAT: bad CRC"},
        {"png: bytes after IEND", ImageFormat::Png, photoPng, photoPng + "junk",
         "4 bytes after IEND that the original does not have"},
        {"png: the original's bytes after IEND", ImageFormat::Png, photoPng + trailer, photoPng + trailer, ""},
        {"png: the original's bytes after IEND left out", ImageFormat::Png, photoPng + trailer, photoPng, ""},
        {"png: other bytes after IEND than the original's", ImageFormat::Png, photoPng + trailer,
         photoPng + "camera trailex", "14 bytes after IEND that the original does not have"},
        {"png: the start of the original's bytes after IEND", ImageFormat::Png, photoPng + trailer,
         photoPng + trailer.substr(0, 6), ""},
        {"png: more bytes after IEND than the original's", ImageFormat::Png, photoPng + trailer,
         photoPng + trailer + "!", "15 bytes after IEND that the original does not have"},
        {"png: the end of the original's bytes after IEND", ImageFormat::Png, photoPng + trailer,
         photoPng + trailer.substr(7), "7 bytes after IEND that the original does not have"},
        {"png: all black", ImageFormat::Png, photoPng, png(filled(0)), "picture differs from the original"},
        {"png: all white", ImageFormat::Png, photoPng, png(filled(255)), "picture differs from the original"},
        {"png: upside down", ImageFormat::Png, photoPng, png(upsideDown(photo())), "picture differs from the original"},
        {"png: shifted by a tenth", ImageFormat::Png, photoPng, png(shifted(photo())),
         "picture differs from the original"},
        {"png: another size", ImageFormat::Png, photoPng, png(testing_support::PhotoLike(kWidth, kHeight + 1)),
         "picture is 256x161, the original 256x160"},
        {"jpeg: re-encoded at a lower quality", ImageFormat::Jpg, photoJpeg, jpeg(photo(), 60), ""},
        {"jpeg: re-encoded progressive", ImageFormat::Jpg, photoJpeg, progressiveJpeg(photo(), 67), ""},
        {"jpeg: junk after EOI", ImageFormat::Jpg, photoJpeg, photoJpeg + "junk",
         "4 bytes after EOI that the original does not have"},
        {"jpeg: the original's bytes after EOI", ImageFormat::Jpg, photoJpeg + trailer, jpeg(photo(), 60) + trailer,
         ""},
        {"jpeg: all black", ImageFormat::Jpg, photoJpeg, jpeg(filled(0), 92), "picture differs from the original"},
        {"jpeg: all white", ImageFormat::Jpg, photoJpeg, jpeg(filled(255), 92), "picture differs from the original"},
        {"jpeg: upside down", ImageFormat::Jpg, photoJpeg, jpeg(upsideDown(photo()), 92),
         "picture differs from the original"},
        {"jpeg: both turned alike", ImageFormat::Jpg, jpeg(photo(), 92, testing_support::ExifWithOrientation(6)),
         jpeg(photo(), 60, testing_support::ExifWithOrientation(6)), ""},
        {"jpeg: shown upside down by its EXIF", ImageFormat::Jpg, photoJpeg,
         jpeg(photo(), 92, testing_support::ExifWithOrientation(3)), "picture differs from the original"},
        {"jpeg: shown on its side by its EXIF", ImageFormat::Jpg, photoJpeg,
         jpeg(photo(), 92, testing_support::ExifWithOrientation(6)),
         "picture differs from the original (turned by its EXIF orientation)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Error error = verify(c.original, c.result, c.format);
        if (c.error.empty()) {
            EXPECT_FALSE(error) << error.Text();
        } else {
            // Looks for a part of the text, because messages about a differing picture go on with
            // numbers the table does not fix.
            EXPECT_NE(error.Text().find(c.error), std::string::npos) << error.Text();
        }
    }
}

TEST(VerifyResult, AWrongPictureIsReportedWithItsSimilarityAndTheFloor) {
    const util::Error error = verify(png(photo()), png(filled(0)), ImageFormat::Png);
    // "picture differs from the original (similarity 0.001, floor 0.995)"
    const std::string floor = std::to_string(img::kSimilarityFloor).substr(0, 5);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The digits after "0." are left open, but a similarity of 1 would fail.
    EXPECT_EQ(error.Text().rfind("picture differs from the original (similarity 0.", 0), 0u) << error.Text();
    // std::to_string writes six decimals, and the first five characters keep three of them:
    // 0.995000 becomes 0.995. A floor with more decimals would be cut here, not rounded.
    EXPECT_NE(error.Text().find(", floor " + floor + ")"), std::string::npos) << error.Text();
}

TEST(VerifyResult, TakesAnOriginalWithSmallDamageButNotAResult) {
    const std::string clean = jpeg(photo(), 92);
    // Stray bytes before the marker after the header's first segment: libjpeg warns and reads on.
    const std::string damaged = clean.substr(0, 20) + std::string(2, '\0') + clean.substr(20);
    // The first 20 bytes are the start marker (2) and the JFIF segment (2 for its marker, 16 for
    // its body), so the two zero bytes sit between segments and no picture data is touched. This
    // relies on the encoder writing the JFIF segment first.
    EXPECT_FALSE(verify(damaged, clean, ImageFormat::Jpg)) << "a damaged original";
    EXPECT_TRUE(verify(clean, damaged, ImageFormat::Jpg)) << "a damaged result";
    // A bad CRC in an ancillary chunk of the original is skipped over.
    const std::string photoPng = png(photo());
    // 33 is the 8-byte signature plus the whole IHDR chunk of 4 + 4 + 13 + 4 bytes, so the text
    // chunk goes right behind IHDR. The explicit length 3 keeps the zero byte that separates
    // keyword and text; without it the string would end after "a".
    const std::string withText =
        photoPng.substr(0, 33) + testing_support::PngChunk("tEXt", std::string("a\0b", 3)) + photoPng.substr(33);
    EXPECT_FALSE(verify(withBadCRC(withText, "tEXt"), photoPng, ImageFormat::Png));
    // The same damaged file in the other role: what is forgiven in an original is an error in a
    // result.
    EXPECT_TRUE(verify(photoPng, withBadCRC(withText, "tEXt"), ImageFormat::Png));
}

// ---- What it is made of ----

TEST(SamplePicture, EveryWayOfStoringAPictureGivesOneSample) {
    const img::Image rgb = photo();
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> wide;
    for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
        // Alpha 255 is fully opaque, so blending over any background must leave the colour as it
        // is.
        rgba.insert(rgba.end(), {rgb.pixels[i], rgb.pixels[i + 1], rgb.pixels[i + 2], 255});
    }
    // Multiplying by 257 repeats the byte in both halves, 90 (0x5A) becoming 0x5A5A, and maps 0 to
    // 0 and 255 to 65535. Scaled back to 8 bits, every sample is exactly the one it came from.
    for (const std::uint8_t value : rgb.pixels) {
        // 16-bit samples in host order, as the encoder takes them.
        const std::uint16_t sample = static_cast<std::uint16_t>(value * 257);
        std::array<std::uint8_t, 2> bytes{};
        std::memcpy(bytes.data(), &sample, 2);
        wide.insert(wide.end(), bytes.begin(), bytes.end());
    }
    // The plain 8-bit RGB file is the reference that the other ways of storing are held against.
    const util::Result<img::PictureSample> want = sample(png(rgb), ImageFormat::Png);
    ASSERT_TRUE(want) << want.Error().Text();
    EXPECT_EQ(want->luma.width, 128u);
    EXPECT_EQ(want->luma.height, 80u);
    const struct {
        std::string name;
        testing_support::PngPicture picture;
    } cases[] = {
        {"interlaced", {.width = kWidth, .height = kHeight, .interlaced = true, .samples = rgb.pixels}},
        {"opaque alpha",
         {.width = kWidth, .height = kHeight, .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .samples = rgba}},
        {"opaque alpha, interlaced",
         {.width = kWidth,
          .height = kHeight,
          .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
          .interlaced = true,
          .samples = rgba}},
        {"16 bit", {.width = kWidth, .height = kHeight, .bitDepth = 16, .samples = wide}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<img::PictureSample> got = sample(testing_support::EncodePng(c.picture), ImageFormat::Png);
        ASSERT_TRUE(got) << got.Error().Text();
        // Equality without tolerance: neither the order in which interlaced rows arrive nor the
        // sample depth may change a single value of the reduced picture.
        EXPECT_EQ(got->luma.pixels, want->luma.pixels);
    }
}

TEST(SamplePicture, TransparencyShowsOverMidGrey) {
    // Fully transparent pixels with a colour each, and half-covering white.
    std::vector<std::uint8_t> clear;
    std::vector<std::uint8_t> halfWhite;
    for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
        // The casts keep the low byte, so the hidden colours vary from pixel to pixel: i = 300
        // gives red 44 and green 2100 % 256 = 52. If any of that colour came through at alpha 0,
        // the sample would not be uniform.
        clear.insert(clear.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), 0, 0});
        halfWhite.insert(halfWhite.end(), {255, 255, 255, 128});
    }
    const struct {
        std::string name;
        std::vector<std::uint8_t> samples;
        // The one value that every pixel of the sample must have. Half-covering white comes to
        // 48896 / 255 = 191.75, which has to be rounded up to 192, not cut to 191.
        std::uint8_t want;
    } cases[] = {
        {"transparent", clear, 128},
        // (255 * 128 + 128 * 127) / 255
        {"half white", halfWhite, 192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<img::PictureSample> got =
            sample(testing_support::EncodePng({.width = kWidth,
                                               .height = kHeight,
                                               .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                                               .samples = c.samples}),
                   ImageFormat::Png);
        ASSERT_TRUE(got) << got.Error().Text();
        EXPECT_TRUE(std::all_of(got->luma.pixels.begin(), got->luma.pixels.end(),
                                [&](std::uint8_t value) { return value == c.want; }));
    }
}

TEST(SamplePicture, EveryColourSpaceGivesItsLuma) {
    // Rec. 601 luma of (40, 90, 200) is 87.6.
    const auto flat = [](std::vector<std::uint8_t> pixel) {
        std::vector<std::uint8_t> samples;
        // Takes a pixel of any number of channels, as the grey, RGB and CMYK cases need. With all
        // pixels alike, reducing the picture cannot change the value.
        for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) samples.insert(samples.end(), pixel.begin(), pixel.end());
        return samples;
    };
    using testing_support::EncodeJpeg;
    // All files show the same brightness. The inverted CMYK case holds the RGB values directly,
    // with 255 for no black; the plain one holds 255 minus each: 215, 165 and 55 for 40, 90 and
    // 200, with 0 for no black.
    const struct {
        std::string name;
        ImageFormat format;
        std::string file;
    } cases[] = {
        {"png rgb", ImageFormat::Png,
         testing_support::EncodePng({.width = kWidth, .height = kHeight, .samples = flat({40, 90, 200})})},
        {"jpeg rgb", ImageFormat::Jpg,
         EncodeJpeg({.width = kWidth, .height = kHeight, .samples = flat({40, 90, 200})})},
        {"jpeg grey", ImageFormat::Jpg,
         EncodeJpeg({.width = kWidth, .height = kHeight, .space = JCS_GRAYSCALE, .samples = flat({88})})},
        // Adobe's CMYK stores ink inverted, 255 for none; others store it plain.
        {"jpeg adobe cmyk", ImageFormat::Jpg,
         EncodeJpeg({.width = kWidth, .height = kHeight, .space = JCS_CMYK, .samples = flat({40, 90, 200, 255})})},
        {"jpeg plain cmyk", ImageFormat::Jpg,
         EncodeJpeg({.width = kWidth,
                     .height = kHeight,
                     .space = JCS_CMYK,
                     .samples = flat({215, 165, 55, 0}),
                     .adobe = false})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<img::PictureSample> got = sample(c.file, c.format);
        ASSERT_TRUE(got) << got.Error().Text();
        const auto [low, high] = std::minmax_element(got->luma.pixels.begin(), got->luma.pixels.end());
        // 0.299 * 40 + 0.587 * 90 + 0.114 * 200 = 87.59, so 87 and 88 leave room for rounding in
        // the colour conversions and in JPEG. Bounding the lowest and the highest value covers the
        // whole sample.
        EXPECT_GE(*low, 87);
        EXPECT_LE(*high, 88);
    }
}

TEST(SamplePicture, AJPEGSampleKnowsWhereItsEndMarkerEnds) {
    const std::string file = jpeg(photo(), 80);
    const util::Result<img::PictureSample> got = sample(file + std::string(100000, 'x'), ImageFormat::Jpg);
    ASSERT_TRUE(got) << got.Error().Text();
    // The long tail must not count: a reader that reported how far it had read, instead of where
    // the marker ended, would give a larger number.
    EXPECT_EQ(got->end, file.size());
}

TEST(PNGEnd, FollowsTheLengthsAndChecksEveryCRCWhenAsked) {
    const std::string good = png(photo());
    // The cut lies 10 bytes before IDAT's CRC, so the chunk's length promises more than the file
    // holds. The "GIF89a" case has a whole PNG behind the wrong first bytes, which must not be
    // searched for.
    const struct {
        std::string name;
        std::string file;
        std::string checked;  // the offset, or the error
        // The same for a walk that ignores CRCs. It differs from the checked one only for the
        // damaged IDAT; a CRC that is missing altogether is an error in both, since the chunk is
        // then incomplete.
        std::string skipped;
    } cases[] = {
        {"whole", good, std::to_string(good.size()), std::to_string(good.size())},
        {"with a trailer", good + "trailer", std::to_string(good.size()), std::to_string(good.size())},
        {"IDAT damaged", withBadCRC(good, "IDAT"), "PNG chunk IDAT: bad CRC", std::to_string(good.size())},
        {"IEND's CRC missing", good.substr(0, good.size() - 4), "PNG ends before IEND", "PNG ends before IEND"},
        {"cut in IDAT", good.substr(0, crcOffset(good, "IDAT") - 10), "PNG ends before IEND", "PNG ends before IEND"},
        {"no signature", "GIF89a" + good, "not a PNG signature", "not a PNG signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const util::Fd file = openFixture(dir, "image.png", c.file);
        // Both walks use one descriptor, and nothing here rewinds it in between, so the second
        // result must not depend on where the first left the file position.
        for (const auto crcs : {img::ChunkCRCs::Checked, img::ChunkCRCs::Skipped}) {
            const util::Result<std::uint64_t> end = img::PNGEnd(file.Get(), crcs);
            // Offset and error text are brought into one string, so a single comparison also
            // catches a success where an error was expected and the reverse.
            const std::string got = end ? std::to_string(*end) : end.Error().Text();
            EXPECT_EQ(got, crcs == img::ChunkCRCs::Checked ? c.checked : c.skipped);
        }
    }
}

TEST(GlobalSSIM, IsOneForOnePictureAndNothingForPicturesThatCannotBeCompared) {
    const util::Result<img::PictureSample> picture = sample(png(photo()), ImageFormat::Png);
    ASSERT_TRUE(picture) << picture.Error().Text();
    img::Image smaller = picture->luma;
    smaller.height -= 1;
    // One row less, 128x79. The buffer is cut to match, so that the sizes differ but the image
    // itself stays consistent.
    smaller.pixels.resize(smaller.RowBytes() * smaller.height);
    EXPECT_DOUBLE_EQ(img::GlobalSSIM(picture->luma, picture->luma), 1.0);
    // Pictures of different sizes give exactly 0, the value for nothing in common, rather than a
    // comparison of the rows they share.
    EXPECT_EQ(img::GlobalSSIM(picture->luma, smaller), 0.0);
}

}  // namespace
