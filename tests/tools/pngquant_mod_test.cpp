// Runs the built pngquant-mod from the tools folder, as the service does, on
// PNG files that each test encodes for itself.
#include <spng.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libimagequant.h>

#include "app/img/compress.hpp"
#include "tests/support/png_toolkit.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"
#include "tools/pngquant-mod/quality_guard.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using PngquantRun = testing_support::ToolRun;
using testing_support::TempDir;

// The tests run the built executable from the folder that VELK_TOOLS_DIR names. That folder is
// also the working directory in runPngquant, so a relative path in an argument is resolved there
// and not in a test's own temporary folder.
const std::string kPngquant = std::string(VELK_TOOLS_DIR) + "/pngquant-mod.exe";

// ---- Running the tool ----------------------------------------------------

PngquantRun runPngquant(const std::vector<std::string>& arguments) {
    // The program's own path comes first, then the arguments, each kept as one element. Nothing
    // here splits on spaces, so "--quality=10-98 -f" can be passed as a single glued argument and
    // a path with spaces needs no quoting.
    std::vector<std::string> argv{kPngquant};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::RunTool(argv, {.workingDirectory = VELK_TOOLS_DIR});
}

// The service's exact invocation: overwrite in place.
PngquantRun runInPlace(const std::string& path) {
    // Input and output are the same path, so the output always exists before the run. Without -f
    // the tool would refuse to overwrite it and end with status 15, as FailsWithPngquantsExitCodes
    // expects.
    return runPngquant({path, "--output=" + path, "--quality=10-98", "-f"});
}

// ---- Files ----------------------------------------------------------------

Bytes readBytes(const std::string& path) {
    const std::string text = testing_support::ReadFile(path);
    // Converting from char to uint8_t wraps modulo 256, so a byte held as char -1 becomes 255 and
    // no value is lost.
    return Bytes(text.begin(), text.end());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    // The view gets its length explicitly, so zero bytes inside the data do not cut it short and
    // an empty vector writes an empty file, which the "empty file" case needs.
    testing_support::WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The folder is not searched recursively, so a subfolder counts as one name. Directory order
    // is unspecified, which is why the names are sorted before anyone compares them.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Chunks ---------------------------------------------------------------

using testing_support::BytesOf;

void appendBigEndian(Bytes& out, std::uint32_t value) {
    // The highest byte goes first: 45455 is 0x0000B18F and comes out as 00 00 B1 8F. The shift has
    // to be signed, because the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One chunk in file layout, as bytes like the rest of this file's files.
Bytes rawChunk(std::string_view type, const Bytes& data) {
    return BytesOf(testing_support::PngChunk(type, testing_support::TextOf(data)));
}

struct Chunk {
    std::string type;
    Bytes bytes;  // the whole chunk in file layout
};

std::vector<Chunk> chunksOf(const Bytes& file) {
    std::vector<Chunk> chunks;
    for (const auto& chunk : testing_support::PngChunks(testing_support::TextOf(file))) {
        chunks.push_back({chunk.type, BytesOf(chunk.whole)});
    }
    return chunks;
}

bool isColorChunk(const std::string& type) {
    // Just these four count as colour chunks in the checks below. Others that travel with an
    // image, such as pHYs or sBIT, are left out and have to be checked by type.
    return type == "sRGB" || type == "gAMA" || type == "cHRM" || type == "iCCP";
}

std::vector<Bytes> colorChunksOf(const Bytes& file) {
    std::vector<Bytes> found;
    for (const auto& chunk : chunksOf(file)) {
        // File order and repeats are preserved, and the whole chunk is compared, length and CRC
        // included. A chunk that was moved, doubled or rewritten therefore fails the comparison
        // with the expected list.
        if (isColorChunk(chunk.type)) found.push_back(chunk.bytes);
    }
    return found;
}

std::vector<std::string> typesOf(const Bytes& file) {
    std::vector<std::string> types;
    for (const auto& chunk : chunksOf(file)) {
        // Only an IDAT right after another IDAT is dropped, so the number of pieces the image data
        // is cut into does not matter. A repeated PLTE, or IDATs with another chunk between them,
        // still show up as separate entries.
        if (types.empty() || types.back() != chunk.type || chunk.type != "IDAT") types.push_back(chunk.type);
    }
    return types;
}

// A file with extra chunks spliced in: head right after IHDR, tail just before IEND.
Bytes withChunks(const Bytes& png, const std::vector<Bytes>& head, const std::vector<Bytes>& tail = {}) {
    // The first eight bytes are the PNG signature, which chunksOf does not return, so it is copied
    // by hand. The input must be at least that long.
    Bytes out(png.begin(), png.begin() + 8);
    for (const auto& chunk : chunksOf(png)) {
        if (chunk.type == "IEND") {
            // The extras go in exactly as given, with no check of their CRC or of where PNG allows
            // them. That lets a test plant a damaged chunk, or an sRGB chunk behind the image
            // data.
            for (const auto& extra : tail) out.insert(out.end(), extra.begin(), extra.end());
        }
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
        if (chunk.type == "IHDR") {
            for (const auto& extra : head) out.insert(out.end(), extra.begin(), extra.end());
        }
    }
    return out;
}

// ---- Images -------------------------------------------------------------

struct RGBA {
    // Four bytes in this order without padding: libimagequantOutput passes the memory of a pixel
    // vector directly to liq_image_create_rgba, so adding or reordering fields would garble its
    // input. Pixels are opaque unless an alpha is given.
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    // All four channels count, so two invisible pixels of different colour are unequal. They take
    // two palette entries in encode and are two colours for distinctColours.
    bool operator==(const RGBA&) const = default;
};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Row by row from the top without padding, so the pixel at x, y is at y * width + x and there
    // must be width * height of them.
    std::vector<RGBA> pixels;
};

Picture paint(std::uint32_t width, std::uint32_t height, const std::function<RGBA(std::uint32_t, std::uint32_t)>& at) {
    Picture picture{width, height, {}};
    // The callback is called once per pixel, left to right and top to bottom. noise depends on
    // that order, because its callback carries a running state from one pixel to the next.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) picture.pixels.push_back(at(x, y));
    }
    return picture;
}

enum class Interlace { kNone, kAdam7 };

// How a fixture is stored; the picture must be representable in it exactly.
struct Format {
    // The defaults, 8-bit RGBA without interlacing, can hold every Picture exactly, so tests pass
    // {} where the storage format does not matter.
    std::uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    std::uint8_t bitDepth = 8;
    Interlace interlace = Interlace::kNone;
    // Grey or RGB colour that tRNS marks as transparent.
    std::optional<RGBA> transparentKey;
};

Format stored(std::uint8_t colorType, std::uint8_t bitDepth, Interlace interlace = Interlace::kNone,
              std::optional<RGBA> transparentKey = std::nullopt) {
    return Format{colorType, bitDepth, interlace, transparentKey};
}

// Samples of a row in PNG layout: big-endian, packed below eight bits.
class RowWriter {
public:
    // The writer appends to the caller's buffer through a reference, so that buffer must outlive
    // it. The bit depth is fixed for the writer's whole life.
    RowWriter(Bytes& out, int bitDepth) : out_(out), bitDepth_(bitDepth) {}
    void Sample(unsigned value8) {
        if (bitDepth_ == 16) {
            // Repeating the byte multiplies the value by 257, so 0x80 becomes 0x8080 and full
            // white 0xFFFF, and reducing to 8 bits gives the original value back. As both bytes
            // are equal, their order makes no difference.
            out_.push_back(static_cast<std::uint8_t>(value8));
            out_.push_back(static_cast<std::uint8_t>(value8));
        } else if (bitDepth_ == 8) {
            out_.push_back(static_cast<std::uint8_t>(value8));
        } else {
            // Only the top bits are kept: at 1 bit 255 becomes 1 and 0 stays 0. A level in between
            // would be changed, 128 also becoming 1, so fixtures at these depths must use levels
            // that the depth can express.
            Index(value8 >> (8 - bitDepth_));
        }
    }
    void Index(unsigned value) {
        if (bitDepth_ == 8) {
            out_.push_back(static_cast<std::uint8_t>(value));
            return;
        }
        // A new byte is opened only when the previous one is full, and values fill it from the
        // high bits down. At 4 bits, 3 then 5 give 0x30 and then 0x35, after which used_ returns
        // to 0. A value must fit in the bit depth, or it would spill into its neighbour's bits.
        if (used_ == 0) out_.push_back(0);
        used_ += bitDepth_;
        out_.back() = static_cast<std::uint8_t>(out_.back() | (value << (8 - used_)));
        if (used_ == 8) used_ = 0;
    }
    // PNG starts every row on a byte boundary. A row of 9 pixels at 1 bit takes two bytes, the
    // second mostly padding; without this reset the next row would begin inside that padding.
    void EndRow() { used_ = 0; }

private:
    Bytes& out_;
    int bitDepth_;
    int used_ = 0;
};

Bytes encode(const Picture& picture, const Format& format) {
    testing_support::PngPicture png{.width = picture.width,
                                    .height = picture.height,
                                    .colourType = format.colorType,
                                    .bitDepth = format.bitDepth,
                                    .interlaced = format.interlace == Interlace::kAdam7};
    // The palette is built while the pixels are written, in order of first appearance, so it can
    // be copied into png only after the loop. The picture must not have more distinct colours than
    // the bit depth can index: 16 at 4 bits, 256 at 8.
    std::vector<RGBA> palette;
    RowWriter writer(png.samples, format.bitDepth);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            const RGBA& p = picture.pixels[y * picture.width + x];
            switch (format.colorType) {
                case SPNG_COLOR_TYPE_GRAYSCALE: writer.Sample(p.r); break;
                case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
                    writer.Sample(p.r);
                    writer.Sample(p.a);
                    break;
                case SPNG_COLOR_TYPE_TRUECOLOR:
                    writer.Sample(p.r);
                    writer.Sample(p.g);
                    writer.Sample(p.b);
                    break;
                case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
                    writer.Sample(p.r);
                    writer.Sample(p.g);
                    writer.Sample(p.b);
                    writer.Sample(p.a);
                    break;
                case SPNG_COLOR_TYPE_INDEXED: {
                    auto found = std::find(palette.begin(), palette.end(), p);
                    // insert may move the vector's storage, so the iterator it returns replaces
                    // the old one, and the subtraction below gives the new entry's index.
                    if (found == palette.end()) found = palette.insert(palette.end(), p);
                    writer.Index(static_cast<unsigned>(found - palette.begin()));
                    break;
                }
            }
        }
        writer.EndRow();
    }
    for (const RGBA& entry : palette) png.palette.push_back({entry.r, entry.g, entry.b, entry.a});
    if (format.transparentKey) {
        // The key must be on the same scale as the stored samples to match them. At 16 bits Sample
        // writes 128 as 0x8080, and 128 * 257 is that same 32896.
        const unsigned scale = format.bitDepth == 16 ? 257 : 1;
        png.transparent = {static_cast<std::uint16_t>(format.transparentKey->r * scale),
                           static_cast<std::uint16_t>(format.transparentKey->g * scale),
                           static_cast<std::uint16_t>(format.transparentKey->b * scale)};
    }
    return BytesOf(testing_support::EncodePng(png));
}

struct DecodedPicture {
    spng_ihdr header{};
    Picture picture;
};

// As 8-bit RGBA with transparency applied, by libspng (which checks every CRC).
std::optional<DecodedPicture> decode(const Bytes& file) {
    // SPNG_DECODE_TRNS turns palette alpha and the transparent key into the alpha channel. Without
    // it, pixels made transparent that way would come back opaque and the alpha comparisons would
    // mean nothing.
    const auto decoded = testing_support::DecodePng(testing_support::TextOf(file), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (!decoded) return std::nullopt;
    DecodedPicture result{decoded->header, {}};
    result.picture.width = decoded->header.width;
    result.picture.height = decoded->header.height;
    const Bytes& pixels = decoded->pixels;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        result.picture.pixels.push_back({pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]});
    }
    return result;
}

// Smooth colours and alpha: more colours than a palette holds.
Picture gradient(std::uint32_t width, std::uint32_t height) {
    return paint(width, height, [=](std::uint32_t x, std::uint32_t y) {
        // Width and height must be at least 2, as both are divided by after subtracting one. Red
        // depends only on x and green only on y, so up to 256 pixels a side no two pixels share a
        // colour: 64 by 48 gives 3072 colours, while 16 by 16 gives exactly 256.
        return RGBA{static_cast<std::uint8_t>(x * 255 / (width - 1)), static_cast<std::uint8_t>(y * 255 / (height - 1)),
                    static_cast<std::uint8_t>((x + y) * 127 / (width + height)),
                    static_cast<std::uint8_t>(128 + x * 127 / (width - 1))};
    });
}

// Blocks of the given colours, so that every colour covers many pixels.
Picture stripes(std::uint32_t width, std::uint32_t height, const std::vector<RGBA>& colours) {
    // Colours change every three columns and every two rows, so the pixel at 7, 4 gets colour 2 +
    // 2 = 4, modulo the count. The list must not be empty, and the picture must be large enough
    // for every index to be reached if a test counts on all the colours.
    return paint(width, height,
                 [&](std::uint32_t x, std::uint32_t y) { return colours[(x / 3 + y / 2) % colours.size()]; });
}

// Noise that no palette approximates well.
Picture noise(std::uint32_t width, std::uint32_t height) {
    // The fixed seed makes the noise the same on every run, so the case that expects status 99
    // does not depend on luck.
    std::uint32_t state = 12345;
    return paint(width, height, [&state](std::uint32_t, std::uint32_t) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The
        // channels come from the upper three bytes, since the lowest bits of such a generator
        // repeat after few steps.
        state = state * 1103515245u + 12345u;
        return RGBA{static_cast<std::uint8_t>(state >> 24), static_cast<std::uint8_t>(state >> 16),
                    static_cast<std::uint8_t>(state >> 8), 255};
    });
}

// Colours far apart from each other, so that a palette keeps each of them.
std::vector<RGBA> spreadColours(std::size_t count) {
    std::vector<RGBA> colours;
    for (std::size_t i = 0; i < count; ++i) {
        // The low three bits of i pick a corner of the RGB cube and each further group of eight
        // lowers alpha by 85. So 10 is green at alpha 170 and 16 is black at alpha 85. From 24 on
        // the colours are invisible, and from 32 on alpha wraps, so counts should stay at 24 or
        // below.
        colours.push_back({static_cast<std::uint8_t>((i & 1) ? 255 : 0), static_cast<std::uint8_t>((i & 2) ? 255 : 0),
                           static_cast<std::uint8_t>((i & 4) ? 255 : 0),
                           static_cast<std::uint8_t>(255 - (i / 8) * 85)});
    }
    return colours;
}

// What a run must give whatever the input: a palette PNG of the same size.
void expectIndexedOutput(const Bytes& output, const Picture& input) {
    const auto decoded = decode(output);
    // A failed ASSERT in a helper leaves only the helper. The calling test carries on, so a caller
    // that goes on to use the decoded output has to check it again itself.
    ASSERT_TRUE(decoded.has_value()) << "output does not decode";
    EXPECT_EQ(decoded->header.color_type, SPNG_COLOR_TYPE_INDEXED);
    EXPECT_EQ(decoded->header.width, input.width);
    EXPECT_EQ(decoded->header.height, input.height);
}

// The colour chunks of a fixture, each a whole chunk in file layout.
Bytes iccpChunk() {
    // A small stand-in for a profile: only its bytes matter here.
    std::string profile;
    // The bytes follow from i alone, so two calls give identical chunks, and tests can call
    // iccpChunk once for the input and again for the expected output. The first 256 bytes are all
    // different, zero included.
    for (int i = 0; i < 300; ++i) profile.push_back(static_cast<char>(i * 7));
    const Bytes packed = BytesOf(testing_support::Deflate(profile, 9));
    Bytes data = BytesOf("velk test profile");
    data.push_back(0);  // end of the name
    data.push_back(0);  // compression method: zlib
    data.insert(data.end(), packed.begin(), packed.end());
    return rawChunk("iCCP", data);
}

// PNG stores gamma multiplied by 100000, so 100000 stands for 1.0 and the default for about 0.45.
Bytes gamaChunk(std::uint32_t gamma = 45455) {
    Bytes data;
    appendBigEndian(data, gamma);
    return rawChunk("gAMA", data);
}

Bytes chrmChunk() {
    Bytes data;
    // The order is the one PNG fixes: white point, red, green, blue, each as x then y, multiplied
    // by 100000. The first value, 31270, is 0.3127.
    for (const std::uint32_t value : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
        appendBigEndian(data, value);
    }
    return rawChunk("cHRM", data);
}

Bytes srgbChunk() { return rawChunk("sRGB", {0}); }

Bytes physChunk() { return rawChunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}); }

// ---- Images a palette holds exactly ---------------------------------------

// Shade number level (0-255) of a ramp whose neighbouring shades are close.
RGBA shade(unsigned level, std::uint8_t alpha = 255) {
    // Red is the level itself, so different levels never give the same colour. Level 100 gives
    // 100, 205, 73 and level 101 gives 101, 205, 73. Levels must stay within 0 to 255; at 255 the
    // result is 255, 128, 125.
    return RGBA{static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(255 - level / 2),
                static_cast<std::uint8_t>(level / 3 + 40), alpha};
}

// 16x16 blocks, each a different one of 256 shades, shuffled: flat areas that
// deflate to almost nothing, in colours so close that a quantiser keeping
// fewer of them dithers between them and fills the blocks with noise.
Picture shadeBlocks(unsigned alphaLevels = 1) {
    return paint(256, 256, [=](std::uint32_t x, std::uint32_t y) {
        // Blocks are numbered 0 to 255, row by row. As 97 is odd, multiplying by it modulo 256
        // reaches each level exactly once: blocks 1, 2 and 3 get 97, 194 and 35. Neighbouring
        // blocks thus differ clearly although the ramp itself is smooth.
        const unsigned block = x / 16 + y / 16 * 16;
        // With one alpha level the remainder is 0 and everything is opaque; with three, alpha
        // cycles through 255, 195 and 135. alphaLevels must be at least 1, and at most 5 to keep
        // alpha from wrapping.
        return shade(block * 97 % 256, static_cast<std::uint8_t>(255 - block % alphaLevels * 60));
    });
}

// A few bits of noise from a position, the same on every run.
int jitter(std::uint32_t x, std::uint32_t y, int amplitude) {
    const std::uint32_t hash = (x * 7919u + y * 104729u) * 2654435761u;
    // The top byte of the hash is reduced to 2 * amplitude + 1 values and then centred: amplitude
    // 3 gives -3 to 3. Callers swap or add the coordinates to get a different grain in each
    // channel.
    return static_cast<int>((hash >> 24) % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
}

// Clamping has to come before the cast, because converting a double outside the range of the
// target type is undefined. Fractions are cut off, so 99.9 becomes 99. colourPhoto needs this at
// its borders, where the ramp plus wave and grain passes 0 or 255.
std::uint8_t clampToByte(double value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)); }

// Smooth waves with a little grain, as a photo: in shades of the ramp (about
// a hundred colours), or in full colour.
Picture shadePhoto() {
    return paint(256, 192, [](std::uint32_t x, std::uint32_t y) {
        // The wave stays between 50 and 150 and the grain adds at most 3 either way, so levels lie
        // between 47 and 153. That is at most 107 colours, which a palette holds exactly, and
        // shade never receives a level outside its range.
        const double wave = 100 + 50 * std::sin(x / 23.0) * std::cos(y / 31.0);
        return shade(static_cast<unsigned>(wave + jitter(x, y, 3)));
    });
}

Picture colourPhoto() {
    return paint(256, 192, [](std::uint32_t x, std::uint32_t y) {
        const double wave = 60 * std::sin(x / 17.0) * std::cos(y / 29.0);
        return RGBA{clampToByte(x + wave + jitter(x, y, 6)), clampToByte(y + wave / 2 + jitter(y, x, 6)),
                    clampToByte(128 - wave + jitter(x + y, x, 6)), 255};
    });
}

std::size_t distinctColours(const Picture& picture) {
    std::vector<RGBA> seen;
    for (const RGBA& pixel : picture.pixels) {
        // Each pixel is searched for among all the colours found so far, so the time grows with
        // pixels times colours. That is bearable for pictures of this size but not for much larger
        // colourful ones.
        if (std::find(seen.begin(), seen.end(), pixel) == seen.end()) seen.push_back(pixel);
    }
    return seen.size();
}

// The image's own pixels as a palette PNG: a lossless re-encode to measure against.
Bytes asPalette(const Picture& picture) { return encode(picture, stored(SPNG_COLOR_TYPE_INDEXED, 8)); }

}  // namespace

TEST(PngquantMod, PutsTheInputColorChunksBackBeforeThePalette) {
    const Picture picture = gradient(40, 30);
    const Bytes rgba = encode(picture, {});
    // The length is given because the literal contains zero bytes: four letters, two zeros and
    // thirteen characters make 19. Without it the string would end after "name".
    const Bytes brokenIccp = rawChunk("iCCP", BytesOf(std::string_view("name\0\0not zlib data", 19)));
    Bytes damagedGamma = gamaChunk(100000);
    // The last byte of a chunk belongs to its CRC, so flipping one bit there spoils the checksum
    // and leaves the gamma value itself intact.
    damagedGamma.back() ^= 0x01;

    const struct {
        std::string_view name;
        Bytes input;
        std::vector<Bytes> want;  // the output's colour chunks, in order
    } cases[] = {
        {"iCCP", withChunks(rgba, {iccpChunk()}), {iccpChunk()}},
        {"cHRM and gAMA", withChunks(rgba, {gamaChunk(), chrmChunk()}), {gamaChunk(), chrmChunk()}},
        {"sRGB and gAMA", withChunks(rgba, {srgbChunk(), gamaChunk()}), {srgbChunk(), gamaChunk()}},
        {"gAMA of 1.0", withChunks(rgba, {gamaChunk(100000)}), {gamaChunk(100000)}},
        {"iCCP among other metadata",
         withChunks(rgba, {physChunk(), iccpChunk()}, {rawChunk("tEXt", BytesOf(std::string_view("a\0b", 3)))}),
         {iccpChunk()}},
        {"sRGB after the image data moves up", withChunks(rgba, {}, {srgbChunk()}), {srgbChunk()}},
        // Colour chunks travel as bytes: one that a decoder could not use is kept as it was.
        {"iCCP that does not inflate", withChunks(rgba, {brokenIccp}), {brokenIccp}},
        {"gAMA whose CRC fails is not carried", withChunks(rgba, {damagedGamma, chrmChunk()}), {chrmChunk()}},
        {"palette input keeps its profile, not its palette",
         withChunks(encode(stripes(13, 9, {{255, 0, 0, 255}, {0, 0, 255, 128}, {0, 0, 0, 0}}),
                           stored(SPNG_COLOR_TYPE_INDEXED, 2)),
                    {gamaChunk(), chrmChunk()}),
         {gamaChunk(), chrmChunk()}},
        {"palette input kept exact keeps its profile",
         withChunks(encode(shadeBlocks(3), stored(SPNG_COLOR_TYPE_INDEXED, 8)), {iccpChunk(), physChunk()}),
         {iccpChunk()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "image.png";
        writeBytes(path, c.input);
        const PngquantRun run = runInPlace(path);
        // A successful run must be silent on both streams, so a warning about a strange colour
        // chunk would fail the case as well.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");

        const Bytes output = readBytes(path);
        const auto decoded = decode(output);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.color_type, SPNG_COLOR_TYPE_INDEXED);
        EXPECT_EQ(colorChunksOf(output), c.want);

        const auto types = typesOf(output);
        // IHDR, PLTE, IDAT and IEND are the least a palette image can have. This is an ASSERT
        // because front and back below need a list that is not empty.
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ(types.front(), "IHDR");
        EXPECT_EQ(types.back(), "IEND");
        EXPECT_EQ(std::count(types.begin(), types.end(), "PLTE"), 1);
        const auto palette = std::find(types.begin(), types.end(), "PLTE");
        const auto data = std::find(types.begin(), types.end(), "IDAT");
        EXPECT_LT(palette, data);
        // PNG wants the colour chunks before both PLTE and IDAT. Looking at everything from the
        // palette onwards also catches an sRGB chunk left where the input had it, behind the image
        // data.
        for (auto type = palette; type != types.end(); ++type) {
            EXPECT_FALSE(isColorChunk(*type)) << *type << " after PLTE";
        }
    }
}

TEST(PngquantMod, AddsNoColorChunksAndDropsWhatTheNewPixelsInvalidate) {
    TempDir folder;
    const std::string path = folder / "plain.png";
    // The six bytes are an RGB background colour, while a palette image expects a palette index
    // there. Copied unchanged, the chunk would not fit the output.
    const Bytes bkgd = rawChunk("bKGD", {0, 1, 0, 2, 0, 3});
    const Bytes time = rawChunk("tIME", {0x07, 0xE8, 1, 2, 3, 4, 5});
    const Bytes sbit = rawChunk("sBIT", {8, 8, 8, 8});
    const Bytes text = rawChunk("tEXt", BytesOf(std::string_view("Title\0plain", 11)));
    writeBytes(path, withChunks(encode(gradient(20, 20), {}), {sbit, physChunk(), bkgd, time}, {text}));

    const PngquantRun run = runInPlace(path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Bytes output = readBytes(path);
    EXPECT_TRUE(colorChunksOf(output).empty());
    // pHYs and text are safe to copy and kept on their side of the image
    // data, and so is tIME, the owner's; sBIT and bKGD describe the old
    // pixels and go.
    EXPECT_EQ(typesOf(output),
              (std::vector<std::string>{"IHDR", "pHYs", "tIME", "PLTE", "tRNS", "IDAT", "tEXt", "IEND"}));
    const auto chunks = chunksOf(output);
    EXPECT_EQ(chunks[1].bytes, physChunk());
    EXPECT_EQ(chunks[2].bytes, time);
    // Counted from the end, because chunksOf lists every IDAT separately and their number is not
    // fixed. The text chunk is the last one before IEND.
    EXPECT_EQ(chunks[chunks.size() - 2].bytes, text);
}

TEST(PngquantMod, KeepsThePixelsOfEveryInputKind) {
    const std::vector<RGBA> fewColours = {
        {200, 30, 30, 255}, {30, 200, 30, 255}, {30, 30, 200, 255}, {250, 250, 250, 255}, {0, 0, 0, 255}};
    const std::vector<RGBA> greyLevels = {{0, 0, 0, 255}, {255, 255, 255, 255}};
    // The first two entries share the same grey and differ only in alpha, so this case checks that
    // an opaque pixel and an invisible one of one colour are not merged.
    const std::vector<RGBA> greyAlpha = {{17, 17, 17, 255}, {17, 17, 17, 0}, {200, 200, 200, 128}};
    const std::vector<RGBA> translucent = {
        {255, 0, 0, 255}, {0, 255, 0, 64}, {0, 0, 255, 0}, {255, 255, 0, 200}, {9, 9, 9, 255}};
    const std::vector<RGBA> greyKey = {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}};
    const std::vector<RGBA> sixteenColours = spreadColours(16);

    const struct {
        std::string_view name;
        Picture picture;
        Format format;
        // The largest difference allowed in any channel of a visible pixel.
        int tolerance;
    } cases[] = {
        {"RGBA gradient, more colours than a palette", gradient(64, 48), {}, 48},
        {"RGB 16-bit, five colours", stripes(31, 17, fewColours), stored(SPNG_COLOR_TYPE_TRUECOLOR, 16), 0},
        {"grey 8-bit, two levels, odd width (1-bit output)", stripes(13, 5, greyLevels),
         stored(SPNG_COLOR_TYPE_GRAYSCALE, 8), 0},
        {"grey 1-bit", stripes(9, 9, greyLevels), stored(SPNG_COLOR_TYPE_GRAYSCALE, 1), 0},
        {"grey with alpha 16-bit", stripes(11, 7, greyAlpha), stored(SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16), 0},
        {"grey with a transparent key", stripes(10, 10, greyKey),
         stored(SPNG_COLOR_TYPE_GRAYSCALE, 8, Interlace::kNone, RGBA{128, 128, 128, 255}), 0},
        {"palette 4-bit with tRNS", stripes(15, 6, translucent), stored(SPNG_COLOR_TYPE_INDEXED, 4), 0},
        {"palette of sixteen colours (4-bit output)", stripes(33, 3, sixteenColours),
         stored(SPNG_COLOR_TYPE_INDEXED, 8), 0},
        {"RGBA interlaced", stripes(23, 19, translucent), stored(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, Interlace::kAdam7),
         0},
        {"one pixel", stripes(1, 1, {{10, 20, 30, 40}}), {}, 0},
        {"fully transparent", stripes(16, 16, {{0, 0, 0, 0}, {255, 9, 9, 0}}), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "image.png";
        const Bytes input = encode(c.picture, c.format);
        // The comparison is with the decoded input and not with c.picture. With a transparent key
        // the two differ: grey 128 is opaque in the picture but decodes with alpha 0.
        const auto reference = decode(input);
        ASSERT_TRUE(reference.has_value());
        writeBytes(path, input);

        const PngquantRun run = runInPlace(path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const Bytes output = readBytes(path);
        expectIndexedOutput(output, c.picture);
        const auto decoded = decode(output);
        ASSERT_TRUE(decoded.has_value());
        // The loop below indexes both pixel lists with one counter, so a difference in length has
        // to end the test here.
        ASSERT_EQ(decoded->picture.pixels.size(), reference->picture.pixels.size());

        int worst = 0;
        for (std::size_t i = 0; i < reference->picture.pixels.size(); ++i) {
            const RGBA& want = reference->picture.pixels[i];
            const RGBA& got = decoded->picture.pixels[i];
            // Alpha is compared before invisible pixels are skipped: a pixel that was invisible
            // has to stay so, within the tolerance, even though its colour is free to change.
            worst = std::max(worst, std::abs(want.a - got.a));
            // The colour of an invisible pixel does not matter.
            if (want.a == 0) continue;
            worst = std::max({worst, std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b)});
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(PngquantMod, KeepsColoursWhateverTheGamma) {
    // Mid-tones, which a gamma conversion that does not round-trip would move.
    const Picture picture = stripes(20, 10,
                                    {{100, 150, 200, 255},
                                     {30, 60, 90, 255},
                                     {220, 120, 20, 255},
                                     {128, 128, 128, 180},
                                     {64, 200, 90, 255},
                                     {180, 40, 140, 90}});
    // Six colours fit any palette of three bits or more, so nothing forces the tool to change one.
    // decode does not apply gAMA, so the comparison is between stored samples, and any shift comes
    // from the tool's own conversion there and back.
    for (const std::uint32_t gamma : {100000u, 45455u, 30000u, 22000u}) {
        SCOPED_TRACE(gamma);
        TempDir folder;
        const std::string path = folder / "image.png";
        writeBytes(path, withChunks(encode(picture, {}), {gamaChunk(gamma)}));
        ASSERT_EQ(runInPlace(path).status, 0);
        const auto decoded = decode(readBytes(path));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->picture.pixels, picture.pixels);
    }
}

TEST(PngquantMod, UsesTheSmallestBitDepthForThePalette) {
    const struct {
        std::string_view name;
        std::size_t colours;
        // PNG palettes come in 1, 2, 4 or 8 bits only, so five colours need 4 bits and seventeen
        // need 8. The counts lie on both sides of each step except the one from two bits, where
        // five takes the place of the upper neighbour.
        int bitDepth;
    } cases[] = {{"one", 1, 1},  {"two", 2, 1},      {"three", 3, 2},
                 {"five", 5, 4}, {"sixteen", 16, 4}, {"seventeen", 17, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "image.png";
        // 37 by 11 is just enough for every colour to appear: stripes reaches index 36 / 3 + 10 /
        // 2 = 17 before the modulo, and the largest case needs indices 0 to 16.
        writeBytes(path, encode(stripes(37, 11, spreadColours(c.colours)), {}));
        ASSERT_EQ(runInPlace(path).status, 0);
        const auto decoded = decode(readBytes(path));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.bit_depth, c.bitDepth);
    }
}

TEST(PngquantMod, WritesToAPathWithSpacesAndEquals) {
    TempDir folder;
    const std::string input = folder / "in.png";
    std::filesystem::create_directory(folder.Path() / "sp ace");
    // The file name itself contains an equals sign and a space, so the option must be split at its
    // first equals sign only. The folder is created beforehand, so the run does not depend on the
    // tool making it.
    const std::string output = folder / "sp ace/a=b c.png";
    writeBytes(input, withChunks(encode(gradient(16, 16), {}), {iccpChunk()}));

    const PngquantRun run = runPngquant({input, "--output=" + output, "--quality=10-98", "-f"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Bytes written = readBytes(output);
    expectIndexedOutput(written, gradient(16, 16));
    EXPECT_EQ(colorChunksOf(written), std::vector<Bytes>{iccpChunk()});
    // The input is left alone when the output is elsewhere.
    EXPECT_EQ(readBytes(input), withChunks(encode(gradient(16, 16), {}), {iccpChunk()}));
}

TEST(PngquantMod, KeepsPermissionBitsWhenOverwriting) {
    TempDir folder;
    const std::string path = folder / "image.png";
    writeBytes(path, encode(gradient(16, 16), {}));
    // The mode differs from the 0644 that a new file gets under the usual umask, so it can be
    // found afterwards only if the tool carried it over to the file it put in place.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(runInPlace(path).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so none of those may appear either.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Only the output remains: the temporary file was renamed, not left behind.
    EXPECT_EQ(folderEntries(folder.Path()), std::vector<std::string>{"image.png"});
}

TEST(PngquantMod, FailsWithPngquantsExitCodes) {
    const Bytes png = encode(gradient(16, 16), {});
    // Half of the file still has the signature and the header, so it is recognised as a PNG and
    // fails only when its image data is decoded. That separates "cannot decode" from "not a PNG",
    // which share status 25.
    Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    const Bytes jpegHead = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
    const Bytes previous = BytesOf("the previous output");

    const struct {
        std::string_view name;
        std::optional<Bytes> input;  // none: the input does not exist
        std::vector<std::string> flags;
        int status;
        std::string_view errContains;
    } cases[] = {
        {"missing input", std::nullopt, {"--quality=10-98", "-f"}, 2, "in.png"},
        {"not a PNG", jpegHead, {"--quality=10-98", "-f"}, 25, "not a PNG"},
        {"empty file", Bytes{}, {"--quality=10-98", "-f"}, 25, "not a PNG"},
        {"truncated PNG", truncated, {"--quality=10-98", "-f"}, 25, "cannot decode"},
        {"output exists without -f", png, {"--quality=10-98"}, 15, "not overwriting"},
        {"-f glued to the quality", png, {"--quality=10-98 -f"}, 4, "quality"},
        {"quality out of reach",
         encode(noise(64, 64), stored(SPNG_COLOR_TYPE_TRUECOLOR, 8)),
         {"--quality=99-100", "-f"},
         99,
         "quality"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string input = folder / "in.png";
        const std::string output = folder / "out.png";
        if (c.input) writeBytes(input, *c.input);
        // The old output is written in every case. It makes the run without -f refuse, and in the
        // others it shows whether a failing run touched the file.
        writeBytes(output, previous);

        std::vector<std::string> arguments{input, "--output=" + output};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        const PngquantRun run = runPngquant(arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // A failed run leaves the output as it was, and no temporary file.
        EXPECT_EQ(readBytes(output), previous);
        // Two names are the input and the old output; the missing-input case has only the output.
        // One more would be a temporary file left behind.
        EXPECT_EQ(folderEntries(folder.Path()).size(), c.input ? 2u : 1u);
    }
}

TEST(PngquantMod, RejectsBadCommandLines) {
    const struct {
        std::string_view name;
        std::vector<std::string> arguments;
        // 1 means that a required argument is absent, 4 that one was given but cannot be accepted.
        // No test creates a.png, and a missing input ends with 2, so these codes also show that
        // the command line is judged before the input is opened.
        int status;
    } cases[] = {
        {"nothing", {}, 1},
        {"no output", {"a.png", "--quality=10-98"}, 1},
        {"empty output", {"a.png", "--output="}, 1},
        {"two inputs", {"a.png", "b.png", "--output=c.png"}, 4},
        {"unknown option", {"a.png", "--output=c.png", "--speed=3"}, 4},
        {"quality reversed", {"a.png", "--output=c.png", "--quality=98-10"}, 4},
        {"quality above 100", {"a.png", "--output=c.png", "--quality=10-101"}, 4},
        {"quality without range", {"a.png", "--output=c.png", "--quality=80"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PngquantRun run = runPngquant(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err, "");
        EXPECT_EQ(run.out, "");
    }
}

TEST(PngquantMod, PrintsUsageOnRequest) {
    const PngquantRun run = runPngquant({"-h"});
    EXPECT_EQ(run.status, 0);
    // Usage that was asked for goes to standard output with status 0, unlike a bad command line,
    // which must write to standard error and leave standard output empty.
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("usage: pngquant-mod"), std::string::npos);
    EXPECT_NE(run.out.find("--quality=MIN-MAX"), std::string::npos);
}

TEST(PngquantMod, KeepsTheExactPixelsWhenQuantisingWouldNotBeSmaller) {
    const struct {
        std::string_view name;
        Picture picture;
        Format format;
    } cases[] = {
        {"palette of 256 shades", shadeBlocks(), stored(SPNG_COLOR_TYPE_INDEXED, 8)},
        {"palette with tRNS", shadeBlocks(3), stored(SPNG_COLOR_TYPE_INDEXED, 8)},
        {"RGB of 256 colours", shadeBlocks(), stored(SPNG_COLOR_TYPE_TRUECOLOR, 8)},
        {"RGBA of 256 colours", shadeBlocks(3), stored(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8)},
        {"grey of 256 levels",
         paint(256, 128,
               [](std::uint32_t x, std::uint32_t y) {
                   // At 256 by 128 there are 16 by 8 blocks, so 128 different grey levels appear,
                   // none of them in two blocks.
                   const auto level = static_cast<std::uint8_t>((x / 16 + y / 16 * 16) * 97 % 256);
                   return RGBA{level, level, level, 255};
               }),
         stored(SPNG_COLOR_TYPE_GRAYSCALE, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact pixels can be demanded only of a picture that fits a palette. The check also
        // protects asPalette below, whose one-byte indices would wrap beyond 256 colours.
        ASSERT_LE(distinctColours(c.picture), 256u);
        TempDir folder;
        const std::string path = folder / "image.png";
        writeBytes(path, encode(c.picture, c.format));

        const PngquantRun run = runInPlace(path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const Bytes output = readBytes(path);
        const auto decoded = decode(output);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.color_type, SPNG_COLOR_TYPE_INDEXED);
        // Comparing inside EXPECT_TRUE keeps a failure to one short message, where EXPECT_EQ would
        // print pixel values.
        EXPECT_TRUE(decoded->picture.pixels == c.picture.pixels) << "the pixels changed";
        // The yardstick is the same pixels stored as a plain 8-bit palette image by the test's own
        // encoder. The inputs carry no extra chunks, so the two sizes can be compared directly.
        EXPECT_LE(output.size(), asPalette(c.picture).size());
    }
}

TEST(PngquantMod, StillQuantisesWhenThatIsSmaller) {
    const struct {
        std::string_view name;
        Picture picture;
        Format format;
    } cases[] = {
        {"RGB photo", colourPhoto(), stored(SPNG_COLOR_TYPE_TRUECOLOR, 8)},
        // A palette holds it exactly, yet a palette of fewer colours is far smaller.
        {"photo of a hundred shades as a palette", shadePhoto(), stored(SPNG_COLOR_TYPE_INDEXED, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "image.png";
        const Bytes input = encode(c.picture, c.format);
        writeBytes(path, input);

        const PngquantRun run = runInPlace(path);
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes output = readBytes(path);
        const auto decoded = decode(output);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.color_type, SPNG_COLOR_TYPE_INDEXED);
        // For the RGB photo any palette output has fewer colours. The shade photo is the stricter
        // case: it has at most 107 colours, so an exact copy would have just as many and fail.
        EXPECT_LT(distinctColours(decoded->picture), distinctColours(c.picture)) << "not quantised";
    }
}

// ---- The quality guard ------------------------------------------------------

// Blurred PSNR the plain way: both pictures shown over mid grey, each
// channel blurred across and then down by the 11 taps of a Gaussian of sigma
// 1.5 (coordinates past an edge clamped to it), then the PSNR over R, G and B.
double blurredPsnr(const Picture& original, const Picture& candidate) {
    constexpr int kRadius = 5;
    constexpr double kSigma = 1.5;
    std::vector<double> taps;
    double total = 0;
    // emplace_back returns the new element, so each weight is stored and summed in one step. The
    // centre weighs 1 and its neighbours about 0.80 before scaling, while the outermost taps are
    // below 0.004.
    for (int d = -kRadius; d <= kRadius; ++d) total += taps.emplace_back(std::exp(-d * d / (2 * kSigma * kSigma)));
    // Scaling the weights to a sum of 1 leaves flat areas unchanged by the blur. It needs the
    // complete total, hence a second loop.
    for (double& tap : taps) tap /= total;
    const auto w = static_cast<int>(original.width);
    const auto h = static_cast<int>(original.height);
    const auto at = [w](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
    };
    const auto blurred = [&](const Picture& picture, int channel) {
        std::vector<double> shown(picture.pixels.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const RGBA& pixel = picture.pixels[i];
            const double value = channel == 0 ? pixel.r : channel == 1 ? pixel.g : pixel.b;
            // An invisible pixel always shows as 128, so its hidden colour costs nothing. A value
            // of 200 at alpha 128 shows as about 100.4 + 63.7 = 164.1.
            shown[i] = value * pixel.a / 255.0 + 128.0 * (1 - pixel.a / 255.0);
        }
        // A Gaussian blur can be split into a pass along rows and one along columns, 22
        // multiplications a pixel instead of 121. The first pass must be finished for the whole
        // picture before the second, which also reads rows further down.
        std::vector<double> across(shown.size(), 0.0);
        std::vector<double> down(shown.size(), 0.0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int d = -kRadius; d <= kRadius; ++d) {
                    // Clamping repeats the edge pixel: at x = 0 the six taps from -5 to 0 all read
                    // column 0. The weights still add up to 1 there, so borders are not darkened.
                    across[at(x, y)] += taps[std::size_t(d + kRadius)] * shown[at(std::clamp(x + d, 0, w - 1), y)];
                }
            }
        }
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int d = -kRadius; d <= kRadius; ++d) {
                    down[at(x, y)] += taps[std::size_t(d + kRadius)] * across[at(x, std::clamp(y + d, 0, h - 1))];
                }
            }
        }
        return down;
    };
    double squaredError = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const std::vector<double> first = blurred(original, channel);
        const std::vector<double> second = blurred(candidate, channel);
        // The second picture is read by the extent of the first, so both must have the same size.
        for (std::size_t i = 0; i < first.size(); ++i) squaredError += (first[i] - second[i]) * (first[i] - second[i]);
    }
    const double meanSquaredError = squaredError / (3.0 * w * h);
    // Identical pictures would divide by zero, so they score 99, and nothing may score higher. A
    // mean squared error of 1 gives about 48.1 dB.
    return meanSquaredError == 0 ? 99 : std::min(99.0, 10 * std::log10(255.0 * 255.0 / meanSquaredError));
}

// Straight from libimagequant at the service's quality range.
Picture libimagequantOutput(const Picture& picture, int speed, float dithering) {
    liq_attr* attr = liq_attr_create();
    liq_set_speed(attr, speed);
    liq_set_quality(attr, 10, 98);
    // libimagequant reads the pixels from this memory without taking a copy, so the picture must
    // stay alive and unchanged until the image is destroyed. The final 0 selects the library's
    // default gamma.
    liq_image* image = liq_image_create_rgba(attr, picture.pixels.data(), static_cast<int>(picture.width),
                                             static_cast<int>(picture.height), 0);
    liq_result* result = nullptr;
    Picture out{picture.width, picture.height, {}};
    // If quantising fails, the picture returned has its size but no pixels. A caller can tell by
    // comparing the pixel count, as the half-decibel test does before it measures.
    if (liq_image_quantize(image, attr, &result) == LIQ_OK) {
        // The level has to be set before remapping, which is the step that dithers.
        liq_set_dithering_level(result, dithering);
        std::vector<std::uint8_t> indices(picture.pixels.size());
        liq_write_remapped_image(result, image, indices.data(), indices.size());
        // The palette is fetched after remapping because the library may still adjust it in that
        // step; indices and colours then belong together.
        const liq_palette* palette = liq_get_palette(result);
        for (const std::uint8_t index : indices) {
            const liq_color& c = palette->entries[index];
            out.pixels.push_back({c.r, c.g, c.b, c.a});
        }
        liq_result_destroy(result);
    }
    liq_image_destroy(image);
    liq_attr_destroy(attr);
    return out;
}

// What pngquant-mod made before: libimagequant's default speed 4, full dithering.
Picture previousOutput(const Picture& picture) { return libimagequantOutput(picture, 4, 1.0f); }

// The quantiser's own settings, unguarded: speed 1, dithering 0.75.
Picture unguardedOutput(const Picture& picture) { return libimagequantOutput(picture, 1, 0.75f); }

// A wide, slow gradient between close colours: far more shades than a
// palette holds, on areas large enough for banding to show through a blur.
Picture smoothGradient() {
    return paint(384, 256, [](std::uint32_t x, std::uint32_t y) {
        // Red rises by 60 over 384 columns, so a single step is more than six pixels wide. All
        // channels stay far from 0 and 255, so clamping never flattens part of the ramp.
        return RGBA{clampToByte(40 + x * 60.0 / 383), clampToByte(90 + y * 50.0 / 255 + x * 10.0 / 383),
                    clampToByte(150 + (x + y) * 40.0 / 639), 255};
    });
}

// Three radial ramps over each other, one a channel.
Picture radialGradients() {
    return paint(512, 512, [](std::uint32_t x, std::uint32_t y) {
        const auto from = [x, y](double cx, double cy) { return std::hypot(x - cx, y - cy); };
        // 362 is the distance from the centre to a corner, so red runs from 10 to 100. The other
        // two centres lie off to the side, and at most 574 and 624 pixels from any corner, which
        // keeps green and blue below 255 as well.
        return RGBA{clampToByte(10 + 90 * from(256, 256) / 362), clampToByte(40 + 120 * from(100, 400) / 600),
                    clampToByte(120 + 100 * from(450, 80) / 600), 255};
    });
}

// A few flat shapes in four colours, anti-aliased at their edges.
Picture flatLogo() {
    return paint(160, 120, [](std::uint32_t x, std::uint32_t y) {
        const double dx = x - 60.0;
        const double dy = y - 60.0;
        // This is the share of the pixel that a disc of radius 40 covers: 1 up to a distance of
        // 39.5, 0 from 40.5, and one half at 40. There the red channel is halfway between 250 and
        // 200, at 225. The disc ends near x = 100, short of the blue area that starts at 111.
        const double inside = std::clamp(40.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
        const RGBA back = x > 110 ? RGBA{20, 60, 140, 255} : RGBA{250, 250, 245, 255};
        return RGBA{clampToByte(back.r + inside * (200 - back.r)), clampToByte(back.g + inside * (30 - back.g)),
                    clampToByte(back.b + inside * (40 - back.b)), 255};
    });
}

TEST(PngquantMod, NoPictureLosesMoreThanHalfADecibelOfBlurredPsnrAgainstThePreviousSettings) {
    const struct {
        std::string_view name;
        Picture picture;
    } cases[] = {
        // Both band at the chosen dithering, losing more than a decibel.
        {"smooth gradient", smoothGradient()},
        {"radial gradients", radialGradients()},
        {"flat logo", flatLogo()},
        {"photo", colourPhoto()},
    };
    const img::ToolRunner tools(VELK_TOOLS_DIR);
    // One set of limits serves all the cases, taken from 512 by 512, which has the most pixels
    // among these pictures.
    const img::TimeLimits limits = img::ToolTimeLimits({512, 512});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "image.png";
        const Bytes input = encode(c.picture, stored(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8));
        writeBytes(path, input);
        const PngquantRun run = runInPlace(path);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto output = decode(readBytes(path));
        ASSERT_TRUE(output.has_value());
        const Picture previous = previousOutput(c.picture);
        // previousOutput returns no pixels if libimagequant gives up, and blurredPsnr would then
        // read past the end of an empty list.
        ASSERT_EQ(previous.pixels.size(), c.picture.pixels.size());
        const double now = blurredPsnr(c.picture, output->picture);
        const double before = blurredPsnr(c.picture, previous);
        // Half a decibel allows about 12 per cent more squared error after the blur. The blur
        // averages out the fine noise of dithering while broad bands remain, so the measure weighs
        // banding much more heavily than grain.
        EXPECT_GE(now, before - 0.5) << "before " << before;

        // Through the deflate step, as the service runs the tools: still the
        // same pixels, and a file smaller than the original.
        const std::string piped = folder / "piped.png";
        // The first file now holds pngquant-mod's output, so the service's path starts again from
        // an untouched copy of the input.
        writeBytes(piped, input);
        ASSERT_FALSE(tools.CompressPng(piped, input, limits));
        const Bytes result = readBytes(piped);
        EXPECT_LT(result.size(), input.size());
        const auto shown = decode(result);
        ASSERT_TRUE(shown.has_value());
        EXPECT_GE(blurredPsnr(c.picture, shown->picture), before - 0.5);
    }
}

// A smooth gradient panel on a flat page: most of the picture is one colour,
// which neither setting gets wrong, so the panel's banding is all the loss.
Picture gradientOnAPage() {
    const Picture panel = smoothGradient();
    return paint(768, 512, [&panel](std::uint32_t x, std::uint32_t y) {
        // The panel covers exactly a quarter of the page, from 300, 200 up to but not including
        // 684, 456. The lower limits are tested first, so the unsigned subtractions in the index
        // cannot wrap.
        if (x >= 300 && x < 300 + panel.width && y >= 200 && y < 200 + panel.height) {
            return panel.pixels[(y - 200) * panel.width + (x - 300)];
        }
        return RGBA{250, 250, 245, 255};
    });
}

// The gradient beside a grainy copy of itself: blocks too noisy to band
// next to blocks that do, in the same colours.
Picture gradientBesideGrain() {
    const Picture smooth = smoothGradient();
    return paint(2 * smooth.width, smooth.height, [&smooth](std::uint32_t x, std::uint32_t y) {
        // The modulo maps both halves to the same gradient: column 400 reads column 16 of the
        // smooth picture. The left half then gets grain of up to 6 a channel, while the right one
        // is returned as it is.
        const RGBA& pixel = smooth.pixels[y * smooth.width + x % smooth.width];
        if (x >= smooth.width) return pixel;
        return RGBA{clampToByte(pixel.r + jitter(x, y, 6)), clampToByte(pixel.g + jitter(y, x, 6)),
                    clampToByte(pixel.b + jitter(x + y, y, 6)), 255};
    });
}

// The gradient crossed by thin dark lines every 24 pixels, as a chart's grid.
Picture gradientUnderAGrid() {
    const Picture smooth = smoothGradient();
    return paint(smooth.width, smooth.height, [&smooth](std::uint32_t x, std::uint32_t y) {
        // The lines are one pixel wide and leave cells of 23 by 23 pixels, so no wide stretch of
        // gradient is free of a hard edge, although together the cells still form one slow ramp.
        if (x % 24 == 0 || y % 24 == 0) return RGBA{30, 30, 30, 255};
        return smooth.pixels[y * smooth.width + x];
    });
}

pngquant_mod::RGBAImage rgbaImage(const Picture& picture) {
    pngquant_mod::RGBAImage image{picture.width, picture.height, {}, 0, {}};
    for (const RGBA& pixel : picture.pixels)
        image.pixels.insert(image.pixels.end(), {pixel.r, pixel.g, pixel.b, pixel.a});
    return image;
}

// The guard quantises a second time only where enough of the mapping's
// blurred error lies in smooth gradients: it must measure a banding gradient
// wherever it lies, and leave grain and flat shapes alone.
TEST(GuardedQuantize, MeasuresAgainstThePreviousSettingsOnlyWhereAGradientMayBand) {
    const struct {
        std::string_view name;
        Picture picture;
        bool measured;
    } cases[] = {
        {"smooth gradient", smoothGradient(), true},
        {"radial gradients", radialGradients(), true},
        {"gradient on a page", gradientOnAPage(), true},
        {"gradient beside grain", gradientBesideGrain(), true},
        {"gradient under a grid", gradientUnderAGrid(), true},
        // Too narrow to judge by its neighbours.
        {"a strip",
         paint(6, 300,
               [](std::uint32_t, std::uint32_t y) {
                   // Green rises one step every six rows, from 90 to 139, and each row has a
                   // single colour. The strip is only six pixels wide, and the guard is expected
                   // to measure it instead of assuming that it cannot band.
                   return RGBA{40, clampToByte(90 + y / 6.0), 150, 255};
               }),
         true},
        {"flat logo", flatLogo(), false},
        {"grainy photo", colourPhoto(), false},
        {"hard-edged stripes", stripes(256, 192, spreadColours(8)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The picture goes directly to the library function with the service's quality range,
        // because the choice the guard made cannot be seen from the tool's output.
        const auto guarded = pngquant_mod::GuardedQuantize(rgbaImage(c.picture), {10, 98}, {});
        ASSERT_TRUE(guarded.Ok()) << guarded.Error().message;
        // Every choice except kCannotBand counts as measured. The test thus fixes when the guard
        // compares with the previous settings, and leaves open which result it then picks.
        EXPECT_EQ(guarded.Value().choice != pngquant_mod::GuardChoice::kCannotBand, c.measured)
            << "choice " << static_cast<int>(guarded.Value().choice);
    }
}

// The guard's cheap way out must not let a gradient that bands through, also
// where most of the picture is flat, grainy or cut by lines. Each case bands
// without the guard (checked here), so that a look that missed it would fail.
TEST(PngquantMod, HoldsAGradientThatBandsAmongFlatGrainyOrLinedAreas) {
    const struct {
        std::string_view name;
        Picture picture;
    } cases[] = {
        {"gradient on a page", gradientOnAPage()},
        {"gradient beside grain", gradientBesideGrain()},
        {"gradient under a grid", gradientUnderAGrid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = blurredPsnr(c.picture, previousOutput(c.picture));
        // The same half decibel is used on both sides: if the previous settings score 45, the
        // unguarded result must be below 44.5 and the tool's output at 44.5 or above. Should a
        // change in the quantiser stop a picture from banding, the case fails here and does not
        // pass without testing anything.
        ASSERT_LT(blurredPsnr(c.picture, unguardedOutput(c.picture)), before - 0.5) << "does not band unguarded";

        TempDir folder;
        const std::string path = folder / "image.png";
        writeBytes(path, encode(c.picture, stored(SPNG_COLOR_TYPE_TRUECOLOR, 8)));
        const PngquantRun run = runInPlace(path);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto output = decode(readBytes(path));
        ASSERT_TRUE(output.has_value());
        EXPECT_GE(blurredPsnr(c.picture, output->picture), before - 0.5) << "before " << before;
    }
}
