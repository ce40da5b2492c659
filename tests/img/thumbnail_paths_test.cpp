// The thumbnail's quick paths (a JPEG decoded at a DCT scale, a PNG inflated
// and reduced row by row with box steps before the filter) against the slow,
// obvious way: the whole picture decoded at full size, turned, and reduced
// with the Mitchell filter alone.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/jpeg_decode.hpp"
#include "app/img/png_stream.hpp"
#include "app/img/resize.hpp"
#include "app/img/thumbnail.hpp"
#include "app/img/thumbnail_orient.hpp"
#include "app/img/thumbnail_size.hpp"
#include "app/img/thumbnail_source.hpp"
#include "app/util/fd.hpp"
#include "tests/support/jpeg_toolkit.hpp"
#include "tests/support/png_toolkit.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::TempDir;

// A small box keeps the pictures small: the reductions are what matter.
constexpr std::uint32_t kBox = 100;

// Smooth shading, fine stripes and a little noise in every channel, so that
// a wrong weight, lane or row shows; with alpha, soft shapes from clear to
// opaque, the colour under clear pixels being noise that must not show.
Bytes picture(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint32_t depth) {
    // The seed depends on the size alone, so a picture comes out the same on each call and a
    // failure can be repeated.
    std::mt19937 noise(width * 31 + height);
    // Despite the name this is the number of bytes in a pixel: 3 channels at 16 bits give 6.
    const std::uint32_t samples = channels * (depth / 8);
    Bytes out(std::size_t{width} * height * samples);
    std::uint8_t* at = out.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const double base = 120 + 60 * std::sin(x / 53.0) + 40 * std::cos(y / 37.0);
            // Integer division makes cells 3 pixels wide and 5 tall that alternate by 50 levels,
            // detail fine enough for a reduction to have to average it.
            const double stripes = ((x / 3 + y / 5) % 2 == 0) ? 25 : -25;
            // base stays between 20 and 220. The fourth value is cut at both ends, which gives
            // whole regions of exactly 0 and 255 with slopes between them.
            double values[4] = {base + stripes, 255 - base, base * 0.5 + stripes + 60,
                                std::clamp(300 * std::sin(x / 97.0) * std::cos(y / 71.0), 0.0, 255.0)};
            const bool hasAlpha = channels == 2 || channels == 4;
            if (hasAlpha && values[3] == 0) {
                // The noise overwrites all four values, so the zero alpha has to be put back
                // afterwards.
                for (double& value : values) value = static_cast<double>(noise() % 256);
                values[3] = 0;
            }
            // Grey with alpha keeps its alpha in the second slot. With one channel the slot is
            // filled too, but the loop below does not read it.
            if (channels <= 2) values[1] = values[3];
            for (std::uint32_t c = 0; c < channels; ++c) {
                // The noise adds -4 to 4 to each channel, alpha included, so a clear pixel may end
                // up with an alpha of up to 4.
                const double value = std::clamp(values[c] + static_cast<double>(noise() % 9) - 4, 0.0, 255.0);
                if (depth == 16) {
                    // 257 stretches 0..255 over 0..65535, as 255 * 257 = 65535. The extra noise
                    // varies the low byte, and the cap keeps the sum from wrapping round to a dark
                    // value.
                    const auto wide = static_cast<std::uint16_t>(std::min(value * 257 + (noise() % 200), 65535.0));
                    // The sample is stored in the machine's own byte order, and memcpy needs no
                    // alignment of the target.
                    std::memcpy(at, &wide, 2);
                    at += 2;
                } else {
                    *at++ = static_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return out;
}

// Takes the pixels over without checking them against the other arguments, so the caller must pass
// exactly width * height * channels * depth / 8 bytes.
img::Image imageOf(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth, Bytes pixels) {
    img::Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.bitDepth = depth;
    image.pixels = std::move(pixels);
    return image;
}

// The slow way for a PNG: libspng decodes it whole, then the filter alone.
img::Image slowPNGThumbnail(const std::string& file, std::uint8_t channels, std::uint8_t depth) {
    // Four channels ask libspng for RGBA, with tRNS applied, which also covers palettes and a
    // transparent colour. Otherwise SPNG_FMT_PNG keeps the file's own channels and depth, so
    // channels and depth must then be those of the file.
    const int format = channels == 4 ? (depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8) : SPNG_FMT_PNG;
    const auto decoded = testing_support::DecodePng(file, format, channels == 4 ? SPNG_DECODE_TRNS : 0);
    // A failed decode gives an image without pixels, which differenceOf reports as the largest
    // difference.
    if (!decoded) return {};
    const img::Image whole = imageOf(decoded->header.width, decoded->header.height, channels, depth, decoded->pixels);
    return img::Resample(whole, img::ThumbnailSize({whole.width, whole.height}, kBox));
}

// The slow way for a JPEG: libjpeg decodes it at full size, then it is turned
// and filtered.
img::Image slowJPEGThumbnail(const std::string& file, img::Orientation orientation, bool adobe) {
    const testing_support::DecodedJpeg decoded = testing_support::DecodeJpeg(file);
    if (!decoded.ok) return {};
    const auto width = static_cast<std::uint32_t>(decoded.width);
    const auto height = static_cast<std::uint32_t>(decoded.height);
    img::Image whole;
    // CMYK comes back as four bytes a pixel and is turned into three, row by row, before the
    // picture is turned or filtered, so the filter works on RGB.
    if (decoded.components == 4) {
        Bytes rgb(std::size_t{width} * height * 3);
        for (std::uint32_t y = 0; y < height; ++y) {
            img::CMYKToRGB(decoded.pixels.data() + std::size_t{y} * width * 4, rgb.data() + std::size_t{y} * width * 3,
                           width, adobe);
        }
        whole = imageOf(width, height, 3, 8, std::move(rgb));
    } else {
        whole = imageOf(width, height, static_cast<std::uint8_t>(decoded.components), 8,
                        Bytes(decoded.pixels.begin(), decoded.pixels.end()));
    }
    // Turning comes before ThumbnailSize because orientations 5 to 8 swap the sides: a stored 751
    // x 427 has to be fitted into the box as 427 x 751.
    whole = img::Orient(std::move(whole), orientation);
    return img::Resample(whole, img::ThumbnailSize({whole.width, whole.height}, kBox));
}

// The file with its image data spread over IDATs of size bytes, the first
// of a single byte, so that the zlib header, the data and the checksum all
// cross chunk boundaries.
std::string withSplitImageData(const std::string& file, std::size_t size) {
    std::string data;
    // The first eight bytes are the PNG signature, which belongs to no chunk.
    std::string out(file.substr(0, 8));
    bool written = false;
    const auto chunks = testing_support::PngChunks(file);
    // The image data is gathered in a first pass, since the second has to write all of it at the
    // place of the first IDAT. That keeps the new IDATs next to each other, as PNG requires, and
    // the other chunks in order.
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT") data += chunk.data;
    }
    for (const auto& chunk : chunks) {
        if (chunk.type != "IDAT") {
            out += chunk.whole;
            continue;
        }
        // Later IDATs are dropped, as their data has already gone out with the first.
        if (written) continue;
        written = true;
        out += testing_support::PngChunk("IDAT", data.substr(0, 1));
        // size must not be 0, or the loop would not advance. substr cuts the last piece to what is
        // left: 2000 bytes at a size of 997 become chunks of 1, 997, 997 and 5.
        for (std::size_t at = 1; at < data.size(); at += size)
            out += testing_support::PngChunk("IDAT", data.substr(at, size));
    }
    return out;
}

// The file with its image data replaced by data, in one IDAT.
std::string withImageData(const std::string& file, const std::string& data) {
    std::string out(file.substr(0, 8));
    bool written = false;
    for (const auto& chunk : testing_support::PngChunks(file)) {
        if (chunk.type != "IDAT") {
            out += chunk.whole;
        } else if (!written) {
            // Building a new chunk gives it a CRC that fits the new data, so a reader gets past
            // the chunk layer and meets the damage in the zlib stream. Any further IDATs of the
            // old file are left out.
            out += testing_support::PngChunk("IDAT", data);
            written = true;
        }
    }
    return out;
}

// The IDATs of a PNG are one zlib stream cut into pieces, so their data has to be joined in file
// order before it can be changed or cut.
std::string imageDataOf(const std::string& file) {
    std::string data;
    for (const auto& chunk : testing_support::PngChunks(file)) {
        if (chunk.type == "IDAT") data += chunk.data;
    }
    return data;
}

struct Difference {
    // Rounded to the nearest whole level, so a limit of 3 lets a difference of 3.4 through but not
    // one of 3.5. The mean is not rounded.
    int most = 0;
    double mean = 0;
};

// Each sample as it shows: with alpha, the colour over mid grey (the colour
// of a nearly clear pixel is a ratio of two tiny sums, so only what shows
// of it can be held to a tolerance), and the alpha itself.
std::vector<double> shown(const img::Image& image) {
    // Reads one byte a sample, so it is for 8-bit images such as the thumbnails.
    std::vector<double> out(image.pixels.size());
    const std::uint32_t channels = image.channels;
    const bool hasAlpha = channels == 2 || channels == 4;
    for (std::size_t i = 0; i < image.pixels.size(); i += channels) {
        const double alpha = hasAlpha ? image.pixels[i + channels - 1] / 255.0 : 1.0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double value = image.pixels[i + c];
            const bool isAlpha = hasAlpha && c == channels - 1;
            // A colour of 200 at alpha 51 shows as 200 * 0.2 + 128 * 0.8 = 142.4. At alpha 1,
            // colours of 200 and 100 show less than half a level apart, so their large difference
            // hardly counts.
            out[i + c] = isAlpha ? value : value * alpha + 128 * (1 - alpha);
        }
    }
    return out;
}

Difference differenceOf(const img::Image& a, const img::Image& b) {
    Difference d;
    // Images that cannot be compared get 255 for both figures, which is over every limit used
    // here. Two empty images count as different too, so a decode that failed on both sides cannot
    // pass, and the mean is not divided by zero. Width and height are not compared, only the
    // number of bytes and the channels.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty() || a.channels != b.channels) return {255, 255};
    const std::vector<double> first = shown(a);
    const std::vector<double> second = shown(b);
    double total = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const double step = std::abs(first[i] - second[i]);
        d.most = std::max(d.most, static_cast<int>(std::lround(step)));
        total += step;
    }
    d.mean = total / static_cast<double>(first.size());
    return d;
}

// The streaming path's thumbnail of the file at path, its image data
// inflated whole where it is no more than wholeInflateBytes.
std::optional<img::Image> streamed(const std::string& path, std::size_t wholeInflateBytes = img::kWholeInflateBytes) {
    // An unopened file and a declined one both give nullopt, so a test that expects a refusal also
    // needs a file that is known to be accepted.
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY);
    if (!file.Valid()) return std::nullopt;
    // The source is given the bare descriptor, so file has to stay alive for as long as it reads.
    // Being declared first, it is destroyed last.
    img::FileSource source(file.Get());
    return img::StreamPNGThumbnail(source, kBox, wholeInflateBytes);
}

// Whether the streaming path makes the thumbnail of the file at path itself.
bool streams(const std::string& path) { return streamed(path).has_value(); }

TEST(MakeThumbnail, PNGWithAWrongChecksumOfItsImageDataFails) {
    TempDir dir;
    const std::string good =
        testing_support::EncodePng({.width = 500, .height = 300, .samples = picture(500, 300, 3, 8)});
    // The zlib stream's last four bytes are its Adler-32; the chunk's CRC is
    // made right again, so only the checksum of the pixels is wrong.
    auto chunks = testing_support::PngChunks(good);
    // The checksum ends the whole stream, so it is the last IDAT that matters. Going on to the end
    // of the list finds it however many the encoder wrote.
    std::size_t last = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].type == "IDAT") last = i;
    }
    chunks[last].data.back() = static_cast<char>(chunks[last].data.back() ^ 0x01);
    // The file is put together from whole, not from data, so without this line the changed byte
    // would not reach it.
    chunks[last].whole = testing_support::PngChunk("IDAT", chunks[last].data);
    std::string file = good.substr(0, 8);
    for (const auto& chunk : chunks) file += chunk.whole;
    const std::string path = dir / "checksum.png";
    testing_support::WriteFile(path, file);
    // The streaming path has to turn the file down, and MakeThumbnail must then fail as well
    // instead of returning a picture from another decoder. The prefix checked below shows that the
    // error is a PNG one.
    EXPECT_FALSE(streams(path));
    const util::Result<img::Image> result = img::MakeThumbnail(path, kBox);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.Error().Text().substr(0, 5), "png: ") << result.Error().Text();
}

// Each case is checked twice: for which path takes the file, and for how far the thumbnail is from
// the slow one. The sizes vary the reduction from just over 2 to more than 12, and the one-pixel
// pictures leave one axis with nothing to reduce.
TEST(MakeThumbnail, PNGPathsMatchTheFullDecodeAndFilter) {
    TempDir dir;
    const struct {
        std::string_view name;
        std::uint32_t width;
        std::uint32_t height;
        std::uint8_t colourType;
        std::uint8_t depth;
        // Whether the streaming path takes the file (libspng decodes the rest).
        bool streamed;
        bool interlaced = false;
        bool splitData = false;
        bool transparentColour = false;
    } cases[] = {
        {"rgb, odd sizes, short last blocks", 751, 499, SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
        {"rgba", 600, 425, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true},
        {"grey", 501, 401, SPNG_COLOR_TYPE_GRAYSCALE, 8, true},
        {"grey + alpha", 499, 501, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, true},
        {"one pixel wide", 1, 1250, SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
        {"one pixel tall", 1251, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true},
        {"two pixels tall, reduced across only", 750, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, true},
        {"rgb 16 bit", 425, 326, SPNG_COLOR_TYPE_TRUECOLOR, 16, false},
        {"rgba 16 bit", 413, 413, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false},
        {"grey + alpha 16 bit", 401, 225, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, false},
        {"interlaced rgb", 525, 375, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, true},
        {"image data over many IDATs", 450, 300, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true, false, true},
        {"just over twice the box", 201, 203, SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
        {"rgb with a transparent colour", 640, 480, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of channels as the file stores them, which is what picture has to produce for
        // the encoder.
        const std::uint8_t stored = c.colourType == SPNG_COLOR_TYPE_GRAYSCALE         ? 1
                                    : c.colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                    : c.colourType == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                                                                                      : 4;
        // A colour marked by tRNS becomes alpha on decoding, so three stored channels come out as
        // four.
        const std::uint8_t channels = c.transparentColour ? 4 : stored;
        Bytes samples = picture(c.width, c.height, stored, c.depth);
        // Pure black in the lower half: marked transparent by tRNS.
        if (c.transparentColour)
            std::fill(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end(), 0);
        std::string file = testing_support::EncodePng(
            {.width = c.width,
             .height = c.height,
             .colourType = c.colourType,
             .bitDepth = c.depth,
             .interlaced = c.interlaced,
             .samples = samples,
             .transparent =
                 c.transparentColour ? std::optional<std::array<std::uint16_t, 3>>{{0, 0, 0}} : std::nullopt});
        // The split is made on the finished file, so the zlib stream stays the same and only the
        // chunk borders move.
        if (c.splitData) file = withSplitImageData(file, 997);
        const std::string path = dir / "picture.png";
        testing_support::WriteFile(path, file);
        // Without this a file that had quietly moved to the other decoder would still pass, as the
        // thumbnail itself would be right either way.
        EXPECT_EQ(streams(path), c.streamed);
        const util::Result<img::Image> fast = img::MakeThumbnail(path, kBox);
        ASSERT_TRUE(fast) << fast.Error().Text();
        const img::Image slow = slowPNGThumbnail(file, channels, c.depth);
        // The shape has to be settled first, since differenceOf does not look at it.
        ASSERT_EQ((img::Size{fast->width, fast->height}), (img::Size{slow.width, slow.height}));
        ASSERT_EQ(fast->channels, slow.channels);
        const Difference d = differenceOf(*fast, slow);
        EXPECT_LE(d.most, 3);
        EXPECT_LE(d.mean, 0.5);
    }
}

TEST(MakeThumbnail, PalettePNGsWithTransparencyMatchTheFullDecodeAndFilter) {
    TempDir dir;
    // 256 entries, an eighth of them translucent or clear: libspng's path
    // with tRNS, reduced with box steps.
    std::vector<std::array<std::uint8_t, 4>> palette;
    for (int i = 0; i < 256; ++i) {
        // Colours that wrap round smoothly, so that the picture has no edges
        // for the filters to disagree on.
        const auto wave = [](int v) { return static_cast<std::uint8_t>(v < 128 ? 2 * v : 2 * (255 - v)); };
        // wave climbs from 0 at entry 0 to 254 at 127 and falls from 254 at 128 back to 0 at 255,
        // so the last entry joins up with the first. The three colours are the same wave a third
        // of the way round from each other. Alpha is four times the wave, capped: entry 31 gets
        // 248 and entry 32 would get 256, so 0 to 31 and 224 to 255 are not fully opaque.
        palette.push_back({wave(i), wave((i + 85) % 256), wave((i + 170) % 256),
                           static_cast<std::uint8_t>(std::min(255, 4 * wave(i)))});
    }
    constexpr std::uint32_t width = 476;
    constexpr std::uint32_t height = 301;
    Bytes indices(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Cells of 5 x 3 pixels side by side differ by one entry, which keeps the shading
            // smooth. The sum runs from 0 to 95 + 100 = 195, so the entries with alpha below 255
            // that appear are 0 to 31, in the top left corner.
            indices[std::size_t{y} * width + x] = static_cast<std::uint8_t>((x / 5 + y / 3) % 256);
        }
    }
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        const std::string file = testing_support::EncodePng({.width = width,
                                                             .height = height,
                                                             .colourType = SPNG_COLOR_TYPE_INDEXED,
                                                             .interlaced = interlaced,
                                                             .samples = indices,
                                                             .palette = palette});
        const std::string path = dir / "palette.png";
        testing_support::WriteFile(path, file);
        const util::Result<img::Image> fast = img::MakeThumbnail(path, kBox);
        ASSERT_TRUE(fast) << fast.Error().Text();
        // The streaming path declines palettes, interlaced or not, so the thumbnail compared here
        // comes from the other decoder.
        EXPECT_FALSE(streams(path));
        const img::Image slow = slowPNGThumbnail(file, 4, 8);
        ASSERT_EQ(fast->pixels.size(), slow.pixels.size());
        const Difference d = differenceOf(*fast, slow);
        EXPECT_LE(d.most, 3);
        EXPECT_LE(d.mean, 0.5);
    }
}

TEST(MakeThumbnail, JPEGAtADCTScaleMatchesTheFullDecodeAndFilter) {
    TempDir dir;
    const struct {
        std::string name;
        J_COLOR_SPACE space;
        std::uint32_t width;
        std::uint32_t height;
        // The Exif number, 1 to 8. It is written into the file and also cast to img::Orientation,
        // so the enum's values have to be these numbers.
        std::uint16_t orientation;
        bool adobe = false;
    } cases[] = {
        {"orientation 1", JCS_RGB, 751, 427, 1},
        {"orientation 2", JCS_RGB, 751, 427, 2},
        {"orientation 3", JCS_RGB, 751, 427, 3},
        {"orientation 4", JCS_RGB, 751, 427, 4},
        {"orientation 5", JCS_RGB, 751, 427, 5},
        {"orientation 6", JCS_RGB, 751, 427, 6},
        {"orientation 7", JCS_RGB, 751, 427, 7},
        {"orientation 8", JCS_RGB, 751, 427, 8},
        {"orientation 6, tall", JCS_RGB, 375, 1025, 6},
        {"grey", JCS_GRAYSCALE, 625, 475, 1},
        {"cmyk", JCS_CMYK, 500, 350, 1},
        {"cmyk, Adobe", JCS_CMYK, 500, 350, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For CMYK the fourth channel of picture, its alpha shape, serves as K. Where it is 0 the
        // other three inks are noise, so those cases hold rough areas as well as smooth ones.
        const std::uint32_t channels = c.space == JCS_GRAYSCALE ? 1 : c.space == JCS_CMYK ? 4 : 3;
        Bytes samples = picture(c.width, c.height, channels, 8);
        std::vector<testing_support::JpegMarker> markers;
        // Orientation 1 is written without a marker, so those cases also cover a JPEG that has no
        // Exif data. JPEG_APP0 + 1 is APP1, the marker that carries Exif.
        if (c.orientation != 1) markers.push_back({JPEG_APP0 + 1, testing_support::ExifWithOrientation(c.orientation)});
        const std::string file = testing_support::EncodeJpeg({.width = c.width,
                                                              .height = c.height,
                                                              .space = c.space,
                                                              .samples = samples,
                                                              .quality = 95,
                                                              .adobe = c.adobe,
                                                              .markers = markers});
        const std::string path = dir / "picture.jpg";
        testing_support::WriteFile(path, file);
        const util::Result<img::Image> fast = img::MakeThumbnail(path, kBox);
        ASSERT_TRUE(fast) << fast.Error().Text();
        // The slow path is told the orientation instead of reading it from the file, so a marker
        // that the fast path misreads shows up as a difference.
        const img::Image slow = slowJPEGThumbnail(file, static_cast<img::Orientation>(c.orientation), c.adobe);
        ASSERT_EQ((img::Size{fast->width, fast->height}), (img::Size{slow.width, slow.height}));
        const Difference d = differenceOf(*fast, slow);
        // A DCT scale averages blocks in its own way, JPEG's artefacts
        // included, so the two differ a little more than the PNG paths do.
        EXPECT_LE(d.most, 12);
        EXPECT_LE(d.mean, 1.2);
    }
}

TEST(StreamPNGThumbnail, InflatingWholeOrARowAtATimeGivesTheSamePixels) {
    TempDir dir;
    const struct {
        std::string_view name;
        std::uint32_t width;
        std::uint32_t height;
        std::uint8_t colourType;
        bool splitData = false;
    } cases[] = {
        {"rgb, odd sizes", 751, 499, SPNG_COLOR_TYPE_TRUECOLOR},
        {"rgba", 600, 425, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
        {"grey", 501, 401, SPNG_COLOR_TYPE_GRAYSCALE},
        {"grey + alpha", 499, 501, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA},
        {"one pixel wide", 1, 1250, SPNG_COLOR_TYPE_TRUECOLOR},
        {"one pixel tall", 1251, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
        {"image data over many IDATs", 450, 300, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t channels = c.colourType == SPNG_COLOR_TYPE_GRAYSCALE         ? 1
                                      : c.colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                      : c.colourType == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                                                                                        : 4;
        std::string file = testing_support::EncodePng({.width = c.width,
                                                       .height = c.height,
                                                       .colourType = c.colourType,
                                                       .samples = picture(c.width, c.height, channels, 8)});
        if (c.splitData) file = withSplitImageData(file, 997);
        const std::string path = dir / "picture.png";
        testing_support::WriteFile(path, file);
        // The largest case inflates to 499 rows of 751 * 3 + 1 bytes, about 1.1 million, so a
        // limit of 2^30 has them all inflated whole. The limit of 0 in the next call sends them
        // all through row by row.
        const std::optional<img::Image> whole = streamed(path, std::size_t{1} << 30);
        const std::optional<img::Image> rowByRow = streamed(path, 0);
        ASSERT_TRUE(whole);
        ASSERT_TRUE(rowByRow);
        EXPECT_EQ(whole->width, rowByRow->width);
        EXPECT_EQ(whole->height, rowByRow->height);
        // Exact equality, with no tolerance: the two ways differ only in how the bytes are
        // inflated, so the filter must be fed the same rows.
        EXPECT_EQ(whole->pixels, rowByRow->pixels);
        // And both are the picture: what libspng and the filter alone make.
        const Difference d = differenceOf(*whole, slowPNGThumbnail(file, channels, 8));
        EXPECT_LE(d.most, 3);
        EXPECT_LE(d.mean, 0.5);
    }
}

TEST(StreamPNGThumbnail, EitherWayOfInflatingDeclinesDamagedImageData) {
    TempDir dir;
    const std::string good =
        testing_support::EncodePng({.width = 500, .height = 300, .samples = picture(500, 300, 3, 8)});
    const std::string data = imageDataOf(good);
    std::string badChecksum = data;
    // Only the last byte of the Adler-32 changes, so the pixels still inflate in full and the
    // damage shows at the very end of the stream.
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x01);
    // A whole second stream's worth of rows after the first.
    const std::string tooManyRows = testing_support::Deflate(std::string(std::size_t{3 * 500 + 1} * 301, '\0'));
    // A row is 3 * 500 bytes and one for its filter type, 1501 in all, and the header promises 300
    // rows. These streams hold 301 and 299, with correct checksums, so the row count is all that
    // is wrong with them.
    const std::string tooFewRows = testing_support::Deflate(std::string(std::size_t{3 * 500 + 1} * 299, '\0'));
    // Cutting four bytes removes just the Adler-32. In the dictionary case 0xBB has the preset
    // dictionary bit, 0x20, set, and 0x78BB = 30907 = 31 * 997 still passes zlib's header check,
    // so the dictionary is the reason to refuse it.
    const struct {
        std::string_view name;
        std::string data;
    } cases[] = {
        {"the pixels' checksum wrong", badChecksum},
        {"bytes after the end of the stream", data + std::string(16, 'x')},
        {"the stream cut short", data.substr(0, data.size() / 2)},
        {"the checksum missing", data.substr(0, data.size() - 4)},
        {"more rows than the header says", tooManyRows},
        {"fewer rows than the header says", tooFewRows},
        {"a dictionary asked for", std::string("\x78\xBB") + data.substr(2)},
        {"no stream at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "damaged.png";
        testing_support::WriteFile(path, withImageData(good, c.data));
        EXPECT_FALSE(streamed(path, std::size_t{1} << 30));
        EXPECT_FALSE(streamed(path, 0));
    }
    // The file as it was is taken either way.
    const std::string path = dir / "good.png";
    // This goes through withImageData like the damaged files, which shows that they were refused
    // for their data and not for the way they were rebuilt or opened.
    testing_support::WriteFile(path, withImageData(good, data));
    EXPECT_TRUE(streamed(path, std::size_t{1} << 30));
    EXPECT_TRUE(streamed(path, 0));
}

// The format's own definition of the five filters, a byte at a time.
void unfilterByTheBook(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t bytes,
                       std::uint32_t bpp) {
    // Works in place from left to right, so row[i - bpp] has already been restored when it is
    // used. above must be a restored row as well.
    for (std::size_t i = 0; i < bytes; ++i) {
        // a is the byte one pixel to the left, b the one above and c the one above a. Left of the
        // first pixel a and c count as 0.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = above[i];
        const int c = i >= bpp ? above[i - bpp] : 0;
        int predicted = 0;
        switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            // The sum is taken as an int: 200 and 101 average to 150, where a sum kept in eight
            // bits would have wrapped to 45.
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                const int p = a + b - c;
                const int pa = std::abs(p - a);
                const int pb = std::abs(p - b);
                const int pc = std::abs(p - c);
                // The order of the tests decides ties, a before b before c. With a = 65, b = 50
                // and c = 60, p is 55 and the distances are 10, 5 and 5, so b is taken although c
                // is as near.
                predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            default: break;
        }
        // The sum wraps modulo 256, as the format requires: 250 + 10 gives 4.
        row[i] = static_cast<std::uint8_t>(row[i] + predicted);
    }
}

TEST(Unfilter, MatchesTheFormatsDefinition) {
    std::mt19937 random(7);
    // Rows shorter than a vector step, and long ones, for every pixel size.
    for (const std::uint32_t bpp : {1u, 2u, 3u, 4u}) {
        for (const std::size_t pixels :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{301}}) {
            for (std::uint8_t filter = 0; filter <= 4; ++filter) {
                // int{filter} makes the message print a number, since a std::uint8_t would be
                // streamed as a character.
                SCOPED_TRACE(::testing::Message()
                             << "bpp " << bpp << ", " << pixels << " pixels, filter " << int{filter});
                const std::size_t bytes = pixels * bpp;
                Bytes above(bytes);
                Bytes row(bytes);
                for (auto& v : above) v = static_cast<std::uint8_t>(random());
                for (auto& v : row) v = static_cast<std::uint8_t>(random());
                // Both functions overwrite the row they are given, so the reference needs its own
                // copy from before the call.
                Bytes want = row;
                unfilterByTheBook(filter, want.data(), above.data(), bytes, bpp);
                ASSERT_TRUE(img::Unfilter(filter, row.data(), above.data(), bytes, bpp));
                EXPECT_EQ(row, want);
            }
        }
    }
    Bytes row(4);
    const Bytes above(4);
    // PNG defines filter types 0 to 4. The buffers are valid and of matching size, so the type
    // alone is what Unfilter has to refuse.
    EXPECT_FALSE(img::Unfilter(5, row.data(), above.data(), row.size(), 1));
}

}  // namespace
