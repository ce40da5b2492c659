// The real tools folder the build lays out, run the way the service runs it,
// on small images the test makes: results must be valid, smaller, and keep
// the colour information and the orientation.
#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/img/compress.hpp"
#include "app/img/png_meta.hpp"
#include "app/img/thumbnail.hpp"
#include "app/img/verify.hpp"
#include "app/util/fd.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::Deflate;
using testing_support::PngChunk;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The tools this build made.
const img::ToolRunner& BuiltTools() {
    // Built on the first call and shared by all tests after that, so the tools folder named by
    // VELK_TOOLS_DIR is set up once. A function-local static is also created after the global
    // constants it might need.
    static const img::ToolRunner tools(VELK_TOOLS_DIR);
    return tools;
}

// What the service gives its tools for the largest picture here.
const img::TimeLimits kSampleLimits = img::ToolTimeLimits({320, 240});

// The argument is ready-made chunk bytes, so several PngChunk results can simply be joined. The
// decoding checks below rely on the 160 by 120 size.
std::string PngWith(const std::string& extraChunks) { return testing_support::PhotoPng(160, 120, extraChunks); }

// Every chunk of a PNG file in order, as file bytes.
std::vector<std::string> Chunks(const std::string& file) {
    // Keeps length, type, data and checksum together, so comparing two entries compares whole
    // chunks byte for byte.
    std::vector<std::string> chunks;
    for (const auto& chunk : testing_support::PngChunks(file)) chunks.push_back(chunk.whole);
    return chunks;
}

// Gives chunks.size() when no chunk has the type, much like an end iterator. Callers use that in
// two ways: equality with the size means absent, and any index that was found is below it.
std::size_t IndexOfType(const std::vector<std::string>& chunks, const std::string& type) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // A chunk starts with a four-byte length, so its type is bytes 4 to 7.
        if (chunks[i].substr(4, 4) == type) return i;
    }
    return chunks.size();
}

// What the service's result check says of the file at result, made from original.
util::Error CheckResult(const TempDir& dir, const std::string& original, const std::string& result,
                        img::ImageFormat format) {
    // The tools rewrite their file in place, so the original has to be written out again under its
    // own name before the two can be compared. An empty error means the result passed.
    const std::string originalPath = dir / "original";
    WriteFile(originalPath, original);
    const util::Fd originalFile = util::OpenFile(originalPath.c_str(), O_RDONLY);
    const util::Fd resultFile = util::OpenFile(result.c_str(), O_RDONLY);
    // The expected size comes from the original, never from the result, so a result with other
    // dimensions cannot vouch for itself. An unreadable header comes back as the error.
    const util::Result<img::ImageSize> size = img::ReadImageSize(originalFile.Get(), format);
    if (!size) return size.Error();
    return img::VerifyResult(originalFile.Get(), resultFile.Get(), format, *size);
}

// Runs the service's PNG tools on path, as a compression does.
void CompressPng(const std::string& path) {
    // The bytes are read before any tool runs, because Pngquant replaces the file and the choice
    // of the second tool depends on the colour chunks of the original. A failed ASSERT leaves only
    // this function: the calling test carries on and reads whatever is at path.
    const std::string before = ReadFile(path);
    const bool colour =
        img::PNGExistColorProfile(std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size()));
    const auto quantised = BuiltTools().Pngquant(path, kSampleLimits.pngquant);
    ASSERT_TRUE(quantised) << quantised.Error().Text();
    // The second step works on the file Pngquant has just written, so the order matters. With a
    // colour profile it is advdef, without one advpng, each under its own time limit.
    const auto packed =
        colour ? BuiltTools().Advdef(path, kSampleLimits.advdef) : BuiltTools().Advpng(path, kSampleLimits.advpng);
    ASSERT_TRUE(packed) << packed.Error().Text();
}

// Runs four colour set-ups through both tools. The list in each case serves twice: it builds the
// input and then names the chunks that must still be there, unchanged and in a legal place.
TEST(RealTools, PngsComeOutSmallerAndKeepTheirColourChunks) {
    // The first zero byte ends the profile name and the second is the compression method; the
    // deflated body follows. The 600 equal letters are filler and no real profile.
    const std::string iccp = PngChunk("iCCP", std::string("Display P3") + '\0' + '\0' + Deflate(std::string(600, 'p')));
    // The explicit length is needed because the value starts with zero bytes: as a plain C string
    // it would be empty.
    const std::string gama = PngChunk("gAMA", std::string("\x00\x00\xb1\x8f", 4));
    // Eight values of four bytes each make the 32 bytes; what they hold is filler.
    const std::string chrm = PngChunk("cHRM", std::string(32, '\x01'));
    const struct {
        std::string name;
        std::vector<std::string> colour;
    } cases[] = {
        {"iccp.png", {iccp}},
        {"gama-chrm.png", {gama, chrm}},
        {"chrm.png", {chrm}},
        {"plain.png", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so no file from the case before can be mistaken for a
        // result.
        const TempDir dir;
        const std::string path = dir / c.name;
        std::string extra;
        for (const auto& chunk : c.colour) extra += chunk;
        const std::string original = PngWith(extra);
        WriteFile(path, original);
        CompressPng(path);
        const std::string result = ReadFile(path);
        EXPECT_LT(result.size(), original.size());
        // Making the thumbnail doubles as proof that the file decodes. The picture is expected
        // back at its full 160 by 120, so a tool that changed the dimensions would show here.
        const util::Result<img::Image> decoded = img::MakeThumbnail(path);
        ASSERT_TRUE(decoded) << decoded.Error().Text();
        EXPECT_EQ(decoded->width, 160u);
        EXPECT_EQ(decoded->height, 120u);
        const auto chunks = Chunks(result);
        for (const auto& chunk : c.colour) {
            // Looks for the identical chunk, checksum included, so a chunk that was kept but
            // rewritten counts as lost.
            const auto at = std::find(chunks.begin(), chunks.end(), chunk);
            ASSERT_NE(at, chunks.end()) << chunk.substr(4, 4) << " lost";
            // PNG wants these chunks ahead of both the palette and the image data. If the result
            // has no PLTE, IndexOfType gives the chunk count and the next check holds by itself.
            EXPECT_LT(static_cast<std::size_t>(at - chunks.begin()), IndexOfType(chunks, "IDAT"));
            EXPECT_LT(static_cast<std::size_t>(at - chunks.begin()), IndexOfType(chunks, "PLTE"));
        }
        // The other direction: a picture that came without colour information must not be given
        // any by the tools.
        if (c.colour.empty()) {
            for (const char* type : {"iCCP", "cHRM", "gAMA", "sRGB"})
                EXPECT_EQ(IndexOfType(chunks, type), chunks.size());
        }
    }
}

// The chunks people write into a PNG, as file bytes: a time, captions, the
// settings an image tool made it with, and Exif turning the picture.
const std::string kTime = PngChunk("tIME", std::string("\x07\xea\x0c\x13\x10\x2a\x05", 7));
// A zero byte parts the keyword from the text. Adding it as a char keeps it, while inside a plain
// literal it would end the string.
const std::string kText = PngChunk("tEXt", std::string("Copyright") + '\0' + "a photographer");
// The length counts the embedded zeros: 11 for the keyword, 3 zero bytes (its end, the compression
// flag and the method), 2 for the language, 1 zero, 12 for the translated keyword and 1 zero make
// 30. Change a word and the number must follow.
const std::string kInternationalText =
    PngChunk("iTXt", std::string("Description\0\0\0en\0Beschreibung\0", 30) + "a harbour at dusk");
// Ten letters, the zero that ends them and the compression method byte make 12; only the text
// after that is deflated.
const std::string kCompressedText =
    PngChunk("zTXt", std::string("parameters\0\0", 12) + Deflate("steps: 30, sampler: euler, seed: 1234"));
// The length of 26 has to be given, since the block is full of zero bytes and would otherwise end
// after its first two letters.
const std::string kRotatingExif =
    PngChunk("eXIf", std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26));

// Covers exactly the five kinds of chunk built above. Colour chunks such as gAMA stay out, so the
// count in the test is the same with and without them.
bool IsOwnersMetadata(const std::string& chunk) {
    const std::string type = chunk.substr(4, 4);
    return type == "tIME" || type == "tEXt" || type == "iTXt" || type == "zTXt" || type == "eXIf";
}

// The metadata chunks in order, each marked with its side of the image data.
std::vector<std::string> MetadataBySide(const std::vector<std::string>& chunks) {
    // Each entry is the side followed by the whole chunk, so comparing two of these lists checks
    // content, order and side at once. Without an IDAT chunk everything would count as before it.
    std::vector<std::string> found;
    const std::size_t data = IndexOfType(chunks, "IDAT");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (IsOwnersMetadata(chunks[i])) found.push_back((i < data ? "before IDAT: " : "after IDAT: ") + chunks[i]);
    }
    return found;
}

// The chunks spliced in just before IEND.
std::string WithTail(const std::string& png, const std::string& tail) {
    // IEND has no data and is therefore 12 bytes: length, type and checksum of four each. This
    // holds only if png ends right after it.
    return png.substr(0, png.size() - 12) + tail + png.substr(png.size() - 12);
}

// Every case carries all five metadata chunks, split differently between the front and the tail of
// the file, so that both tool chains meet them on either side of the image data.
TEST(RealTools, PngsKeepTheirTextTimeAndExifOnBothPaths) {
    const std::string gama = PngChunk("gAMA", std::string("\x00\x00\xb1\x8f", 4));
    const struct {
        std::string name;
        std::string head;
        std::string tail;
    } cases[] = {
        // No colour chunks: pngquant-mod, then advpng.
        {"exif-before-data.png", kTime + kRotatingExif + kInternationalText, kText + kCompressedText},
        {"exif-after-data.png", kTime, kText + kInternationalText + kCompressedText + kRotatingExif},
        // Colour chunks: pngquant-mod, then advdef.
        {"gamma.png", gama + kTime + kRotatingExif, kText + kInternationalText + kCompressedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string path = dir / c.name;
        const std::string original = WithTail(PngWith(c.head), c.tail);
        WriteFile(path, original);
        CompressPng(path);
        const std::string result = ReadFile(path);
        EXPECT_LT(result.size(), original.size());
        const auto chunks = Chunks(result);
        // Guards the fixture: if the original lost its chunks while being built, the next line
        // could compare two empty lists and pass.
        ASSERT_EQ(MetadataBySide(Chunks(original)).size(), 5u);
        EXPECT_EQ(MetadataBySide(chunks), MetadataBySide(Chunks(original)));
        const util::Error check = CheckResult(dir, original, path, img::ImageFormat::Png);
        EXPECT_FALSE(check) << check.Text();
    }
}

// Puts six segments into one JPEG and asks for each of them back whole and in the same order.
TEST(RealTools, JpegsKeepTheirXmpIptcAndComments) {
    const std::string exif = testing_support::ExifWithOrientation(6);
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta>harbour</x:xmpmeta>";
    // The 40 sevens fill the place of the fixed fields that follow the identifier in extended XMP:
    // a 32-byte identifier, a full length and an offset of four bytes each.
    const std::string extendedXmp =
        std::string("http://ns.adobe.com/xmp/extension/\0", 35) + std::string(40, '7') + std::string(2000, 'x');
    // The 31 counts every byte up to the caption, zeros included. Two of those bytes are lengths
    // themselves: 0x07 for the seven letters of "caption" and 0x0c, 12, for the letters plus the
    // five bytes before them. A different caption needs both changed.
    const std::string iptc = std::string(
                                 "Photoshop 3.0\0"
                                 "8BIM\x04\x04\0\0\0\0\0\x0c\x1c\x02\x78\0\x07",
                                 31) +
                             "caption";
    testing_support::JpegPicture picture{
        .width = 320, .height = 240, .samples = testing_support::PhotoLike(320, 240).pixels, .quality = 97};
    // Comments sit between the APP1 segments on purpose of the order check: a tool that grouped
    // segments by type would keep them all and still fail.
    picture.markers = {{JPEG_APP0 + 1, exif},        {JPEG_COM, "before XMP"}, {JPEG_APP0 + 1, xmp},
                       {JPEG_APP0 + 1, extendedXmp}, {JPEG_APP0 + 13, iptc},   {JPEG_COM, "after IPTC"}};
    const std::string original = testing_support::EncodeJpeg(picture);
    const TempDir dir;
    const std::string path = dir / "photo.jpg";
    WriteFile(path, original);

    const auto result = BuiltTools().Cjpeg(path, kSampleLimits.cjpeg);
    ASSERT_TRUE(result) << result.Error().Text();
    const std::string compressed = ReadFile(path);
    EXPECT_LT(compressed.size(), original.size());
    // Each segment whole (marker, length, body), in the order they came.
    std::size_t from = 0;
    for (const auto& marker : picture.markers) {
        // A JPEG segment length counts its own two bytes and is stored high byte first. The
        // extended XMP body is 35 + 40 + 2000 = 2075 bytes, so its length is 2077, written as 0x08
        // 0x1d.
        const std::size_t length = marker.data.size() + 2;
        const std::string segment = std::string{'\xff', static_cast<char>(marker.code), static_cast<char>(length >> 8),
                                                static_cast<char>(length & 0xff)} +
                                    marker.data;
        // The search starts where the previous segment ended, so one that moved ahead of its
        // predecessor is not found.
        const std::size_t at = compressed.find(segment, from);
        ASSERT_NE(at, std::string::npos) << "lost or out of order: " << marker.data.substr(0, 20);
        from = at + segment.size();
    }
    const util::Error check = CheckResult(dir, original, path, img::ImageFormat::Jpg);
    EXPECT_FALSE(check) << check.Text();
    const util::Result<img::Image> decoded = img::MakeThumbnail(path);
    ASSERT_TRUE(decoded) << decoded.Error().Text();
    // Orientation 6 is a quarter turn, so the stored width of 320 becomes the height and the
    // thumbnail is 240 wide.
    EXPECT_EQ(decoded->width, 240u);
}

TEST(RealTools, JpegsComeOutSmallerAndKeepOrientationAndProfile) {
    const std::string exif = testing_support::ExifWithOrientation(6);
    std::string icc(3000, '\0');
    // The cast keeps the low byte, giving a pattern that repeats every 256 bytes. It is no real
    // profile, just content that can be recognised in the output.
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<char>(i * 7);
    const TempDir dir;
    const std::string path = dir / "photo.jpg";
    const std::string original = testing_support::PhotoJpeg(320, 240, 97, exif, icc);
    WriteFile(path, original);

    const auto result = BuiltTools().Cjpeg(path, kSampleLimits.cjpeg);
    ASSERT_TRUE(result) << result.Error().Text();
    const std::string compressed = ReadFile(path);
    EXPECT_LT(compressed.size(), original.size());
    EXPECT_NE(compressed.find(exif), std::string::npos) << "the Exif segment and its orientation are lost";
    // Only the first 1000 of the 3000 bytes are looked for, and they must lie in one unbroken run.
    EXPECT_NE(compressed.find(icc.substr(0, 1000)), std::string::npos) << "the ICC profile is lost";
    // Decodes, and the thumbnail shows it turned as the orientation says.
    const util::Result<img::Image> decoded = img::MakeThumbnail(path);
    ASSERT_TRUE(decoded) << decoded.Error().Text();
    EXPECT_EQ(decoded->width, 240u);
    EXPECT_EQ(decoded->height, 320u);
}

}  // namespace

// ---- The lossless path for pictures the palette would grow

// A picture of many colours that PNG's filters predict almost perfectly: a
// smooth gradient in two directions, which libspng's filters and zlib keep
// small, while a palette's dithering turns the same picture into noise.
std::string ManyColourGradient(std::uint32_t width, std::uint32_t height) {
    // Three bytes per pixel, row by row. The size is computed in size_t so that large dimensions
    // do not overflow 32 bits. Width and height must be at least 2, as the divisions below use one
    // less than each.
    std::vector<std::uint8_t> samples(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &samples[(std::size_t{y} * width + x) * 3];
            // At 256 by 256 this makes red equal x and green equal y, so all 65536 pixels differ
            // in colour, far more than the 256 a PNG palette can hold. Blue is half of x + y and
            // reaches 255 in the last corner.
            pixel[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            pixel[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            pixel[2] = static_cast<std::uint8_t>((x + y) * 255 / (width + height - 2));
        }
    }
    return testing_support::EncodePng({.width = width, .height = height, .samples = samples});
}

// First proves on a copy that the palette route does not pay for this picture, then gives the same
// picture to the runner's own CompressPng and expects a smaller file with identical pixels.
TEST(RealTools, PngsThePaletteWouldGrowTakeTheLosslessPath) {
    const TempDir dir;
    const std::string original = ManyColourGradient(256, 256);
    // The fixture shows the case: the palette and the deflate step alone
    // leave a file no smaller than the original.
    const std::string quantisedPath = dir / "quantised.png";
    WriteFile(quantisedPath, original);
    ASSERT_TRUE(BuiltTools().Pngquant(quantisedPath, kSampleLimits.pngquant));
    ASSERT_TRUE(BuiltTools().Advpng(quantisedPath, kSampleLimits.advpng));
    // If this fails, the picture no longer fits the case and the rest of the test would prove
    // nothing.
    ASSERT_GE(ReadFile(quantisedPath).size(), original.size());

    const std::string path = dir / "gradient.png";
    WriteFile(path, original);
    const auto bytes = testing_support::BytesOf(original);
    // This is the runner's method, not the helper of that name above: it gets the original bytes
    // and all the limits and chooses the route itself. It returns an error, so false means
    // success.
    ASSERT_FALSE(BuiltTools().CompressPng(path, bytes, kSampleLimits));
    const std::string result = ReadFile(path);
    EXPECT_LT(result.size(), original.size());
    // Not a palette: the very same pixels.
    EXPECT_EQ(IndexOfType(Chunks(result), "PLTE"), Chunks(result).size());
    // Both are decoded to RGBA with 8 bits a channel, so the comparison does not depend on how
    // each file stores its colours.
    const auto before = testing_support::DecodePng(original, SPNG_FMT_RGBA8);
    const auto after = testing_support::DecodePng(result, SPNG_FMT_RGBA8);
    ASSERT_TRUE(before && after);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two buffers of 262144 bytes
    // each.
    EXPECT_TRUE(before->pixels == after->pixels);
    EXPECT_FALSE(CheckResult(dir, original, path, img::ImageFormat::Png));
}
