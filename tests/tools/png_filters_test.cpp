// advdef and advpng choose the row filters again: every kind of image the
// format has (each colour type and bit depth, interlaced or not), stored with
// a filtering that suits it badly, comes out smaller than its rows deflated
// as they stand can be, and stored well it never comes out larger; the
// pixels stay the same and so does every other chunk, byte for byte.
#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/png_toolkit.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"
#include "tools/png-deflate/filters.hpp"
#include "tools/png-deflate/png_file.hpp"

// Named, so that the helpers stay apart from the other test files of the
// same unity unit.
namespace png_filters_test {
namespace {

using testing_support::PngChunk;
using testing_support::PngChunks;
using testing_support::PngPicture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToolRun;
using testing_support::WriteFile;

// ---- Images -------------------------------------------------------------------

struct Kind {
    std::string name;
    std::uint8_t colourType = SPNG_COLOR_TYPE_TRUECOLOR;
    std::uint8_t bitDepth = 8;
    bool interlaced = false;
    std::uint32_t width = 61;
    std::uint32_t height = 47;
};

unsigned channelsOf(std::uint8_t colourType) {
    switch (colourType) {
        case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
        default: return 1;
    }
}

// Diagonal ramps, a different one in each channel, with a little texture:
// what a filter that predicts from the neighbours turns into runs. Palette
// indices and samples below 8 bits have no order to predict: steps of a
// few pixels with a pattern across them.
unsigned sampleAt(const Kind& kind, std::uint32_t x, std::uint32_t y, unsigned channel) {
    const unsigned texture = ((x * 7 + y * 13) % 5 == 0) ? 1 : 0;
    if (kind.colourType == SPNG_COLOR_TYPE_INDEXED || kind.bitDepth < 8) {
        return (x / 3 + y / 5 + (x * y) % 7) & ((1u << kind.bitDepth) - 1);
    }
    if (kind.bitDepth == 16) return (x * 700 + y * 300 + channel * 9000 + texture * 40) & 0xffff;
    return (x * 3 + y * 2 + channel * 60 + texture) & 0xff;
}

PngPicture pictureOf(const Kind& kind, int filterChoice) {
    PngPicture picture{.width = kind.width,
                       .height = kind.height,
                       .colourType = kind.colourType,
                       .bitDepth = kind.bitDepth,
                       .interlaced = kind.interlaced,
                       .filterChoice = filterChoice};
    if (kind.colourType == SPNG_COLOR_TYPE_INDEXED) {
        for (unsigned i = 0; i < (1u << kind.bitDepth); ++i) {
            picture.palette.push_back({static_cast<std::uint8_t>(i * 5), static_cast<std::uint8_t>(255 - i),
                                       static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i < 3 ? 100 : 255)});
        }
    }
    if (kind.colourType == SPNG_COLOR_TYPE_GRAYSCALE || kind.colourType == SPNG_COLOR_TYPE_TRUECOLOR) {
        picture.transparent = std::array<std::uint16_t, 3>{1, 2, 3};
    }
    const unsigned channels = channelsOf(kind.colourType);
    for (std::uint32_t y = 0; y < kind.height; ++y) {
        std::vector<std::uint8_t> row((std::size_t{kind.width} * channels * kind.bitDepth + 7) / 8, 0);
        for (std::uint32_t x = 0; x < kind.width; ++x) {
            for (unsigned c = 0; c < channels; ++c) {
                const unsigned value = sampleAt(kind, x, y, c);
                const std::size_t index = std::size_t{x} * channels + c;
                if (kind.bitDepth == 16) {
                    // Host order, as EncodePng takes 16-bit samples.
                    row[index * 2] = static_cast<std::uint8_t>(value & 0xff);
                    row[index * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
                } else if (kind.bitDepth == 8) {
                    row[index] = static_cast<std::uint8_t>(value);
                } else {
                    const std::size_t bit = index * kind.bitDepth;
                    row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | (value << (8 - kind.bitDepth - bit % 8)));
                }
            }
        }
        picture.samples.insert(picture.samples.end(), row.begin(), row.end());
    }
    return picture;
}

std::vector<Kind> everyKind() {
    std::vector<Kind> kinds;
    const auto add = [&kinds](std::string name, std::uint8_t colourType, std::uint8_t bitDepth) {
        for (const bool interlaced : {false, true}) {
            kinds.push_back(Kind{.name = name + (interlaced ? "-interlaced" : ""),
                                 .colourType = colourType,
                                 .bitDepth = bitDepth,
                                 .interlaced = interlaced});
        }
    };
    for (const std::uint8_t depth : {1, 2, 4, 8, 16})
        add(fmt::format("grey{}", depth), SPNG_COLOR_TYPE_GRAYSCALE, depth);
    for (const std::uint8_t depth : {1, 2, 4, 8}) add(fmt::format("palette{}", depth), SPNG_COLOR_TYPE_INDEXED, depth);
    for (const std::uint8_t depth : {8, 16}) {
        add(fmt::format("rgb{}", depth), SPNG_COLOR_TYPE_TRUECOLOR, depth);
        add(fmt::format("grey-alpha{}", depth), SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, depth);
        add(fmt::format("rgba{}", depth), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, depth);
    }
    return kinds;
}

// ---- Files and what the tools were bound to make of them ------------------------

const std::string kHead = PngChunk("gAMA", std::string("\x00\x00\xb1\x8f", 4)) +
                          PngChunk("tIME", std::string("\x07\xea\x0c\x13\x10\x2a\x05", 7));
const std::string kTail = PngChunk("tEXt", std::string("Comment") + '\0' + "filters") + PngChunk("prVt", "private");

// The image data cut into two IDATs, with chunks around it.
std::string fileOf(const PngPicture& picture) {
    const std::string encoded = testing_support::EncodePng(picture);
    std::string stream;
    for (const auto& chunk : PngChunks(encoded)) {
        if (chunk.type == "IDAT") stream += chunk.data;
    }
    std::string out(testing_support::kPngSignature);
    for (const auto& chunk : PngChunks(encoded)) {
        if (chunk.type == "IDAT") continue;
        if (chunk.type == "IEND") {
            out += PngChunk("IDAT", stream.substr(0, stream.size() / 2)) +
                   PngChunk("IDAT", stream.substr(stream.size() / 2)) + kTail;
        }
        out += chunk.whole;
        if (chunk.type == "IHDR") out += kHead;
    }
    return out;
}

std::string imageStreamOf(const std::string& file) {
    std::string stream;
    for (const auto& chunk : PngChunks(file)) {
        if (chunk.type == "IDAT") stream += chunk.data;
    }
    return stream;
}

std::string inflate(const std::string& stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::string out;
    std::array<char, 65536> buffer{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = buffer.size();
        status = ::inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// The shortest image data the tools could make keeping the rows as they
// stand, at the service's -3: libdeflate's levels 12, 11 and 10 on the
// inflated rows, or the file's own stream.
std::size_t shortestKeepingTheRows(const std::string& file) {
    const std::string own = imageStreamOf(file);
    const std::string rows = inflate(own);
    std::size_t shortest = own.size();
    for (const int level : {12, 11, 10}) {
        const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(level));
        std::string out(libdeflate_zlib_compress_bound(compressor.get(), rows.size()), '\0');
        const std::size_t size =
            libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(), out.data(), out.size());
        shortest = std::min(shortest, size);
    }
    return shortest;
}

// ---- Checks -----------------------------------------------------------------------

ToolRun runAsService(const std::string& tool, const std::string& path) {
    return testing_support::RunTool({std::string(VELK_TOOLS_DIR) + "/" + tool + ".exe", "-z", "-3", path},
                                    {.workingDirectory = VELK_TOOLS_DIR});
}

void expectSamePixels(const std::string& original, const std::string& result) {
    const auto before = testing_support::DecodePng(original, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
    const auto after = testing_support::DecodePng(result, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
    ASSERT_TRUE(before) << "the test's own image does not decode";
    ASSERT_TRUE(after) << "the result does not decode";
    EXPECT_TRUE(after->pixels == before->pixels) << "the pixels changed";
}

// The chunks whole, the IDATs as one entry "IDAT".
std::vector<std::string> chunksWithImageDataAsOne(const std::string& file) {
    std::vector<std::string> chunks;
    for (const auto& chunk : PngChunks(file)) {
        if (chunk.type != "IDAT") {
            chunks.push_back(chunk.whole);
        } else if (chunks.empty() || chunks.back() != "IDAT") {
            chunks.push_back("IDAT");
        }
    }
    return chunks;
}

// What advpng keeps of the file: all but gAMA and the private chunk.
std::vector<std::string> keptByAdvpng(const std::string& file) {
    std::vector<std::string> chunks = chunksWithImageDataAsOne(file);
    std::erase_if(chunks, [](const std::string& chunk) {
        return chunk != "IDAT" && (chunk.substr(4, 4) == "gAMA" || chunk.substr(4, 4) == "prVt");
    });
    return chunks;
}

// Runs tool on the file as the service does; the image data it made.
std::string imageStreamMadeBy(const std::string& tool, const std::string& file) {
    const TempDir dir;
    const std::string path = dir / "image.png";
    WriteFile(path, file);
    const ToolRun run = runAsService(tool, path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string after = ReadFile(path);
    expectSamePixels(file, after);
    if (tool == "advdef") {
        EXPECT_EQ(chunksWithImageDataAsOne(after), chunksWithImageDataAsOne(file));
    } else {
        EXPECT_EQ(chunksWithImageDataAsOne(after), keptByAdvpng(file));
    }
    return imageStreamOf(after);
}

// Stored badly: palette and sub-8-bit rows Paeth-filtered, where predicting
// from the neighbours' bits makes noise; the deeper ones unfiltered, where
// every ramp is left to deflate.
int badFilteringFor(const Kind& kind) {
    const bool packed = kind.colourType == SPNG_COLOR_TYPE_INDEXED || kind.bitDepth < 8;
    return packed ? SPNG_FILTER_CHOICE_PAETH : SPNG_DISABLE_FILTERING;
}

// The table: every kind stored badly must come out smaller than its rows as
// they stand can; stored well (libspng's own choice row by row), and in the
// smallest sizes, where passes have no pixels or rows are shorter than a
// pixel's look-back, never larger.
struct Case {
    Kind kind;
    int filterChoice = SPNG_FILTER_CHOICE_ALL;
    bool mustShrink = false;
};

std::vector<Case> everyCase() {
    std::vector<Case> cases;
    for (const Kind& kind : everyKind()) cases.push_back(Case{kind, badFilteringFor(kind), true});
    for (const Kind& kind : everyKind()) cases.push_back(Case{kind, SPNG_FILTER_CHOICE_ALL, false});
    cases.push_back(Case{Kind{.name = "rgba16-3x5",
                              .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                              .bitDepth = 16,
                              .interlaced = true,
                              .width = 3,
                              .height = 5}});
    cases.push_back(Case{Kind{.name = "grey1-1x1",
                              .colourType = SPNG_COLOR_TYPE_GRAYSCALE,
                              .bitDepth = 1,
                              .interlaced = true,
                              .width = 1,
                              .height = 1}});
    return cases;
}

TEST(PngFilters, EveryKindOfImageKeepsItsPixelsAndChunksAndShrinksBelowItsRowsWhenStoredBadly) {
    for (const Case& test : everyCase()) {
        const std::string file = fileOf(pictureOf(test.kind, test.filterChoice));
        const std::size_t bound = shortestKeepingTheRows(file);
        for (const std::string tool : {"advdef", "advpng"}) {
            SCOPED_TRACE(fmt::format("{} stored {} by {}", test.kind.name, test.mustShrink ? "badly" : "well", tool));
            const std::size_t made = imageStreamMadeBy(tool, file).size();
            if (test.mustShrink) {
                EXPECT_LT(made, bound);
            } else {
                EXPECT_LE(made, bound);
            }
        }
    }
}

// Each filtering on its own, whether or not the tools would pick it: the
// file with its image data refiltered so decodes, by libspng, to the same
// pixels.
std::string withImageData(const std::string& file, const std::string& rows) {
    std::string out(testing_support::kPngSignature);
    bool written = false;
    for (const auto& chunk : PngChunks(file)) {
        if (chunk.type != "IDAT") {
            out += chunk.whole;
        } else if (!written) {
            out += PngChunk("IDAT", testing_support::Deflate(rows));
            written = true;
        }
    }
    return out;
}

TEST(PngFilters, EveryFilteringOfEveryKindDecodesToTheSamePixels) {
    std::vector<Kind> kinds = everyKind();
    kinds.push_back(Kind{.name = "rgba16-3x5-interlaced",
                         .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                         .bitDepth = 16,
                         .interlaced = true,
                         .width = 3,
                         .height = 5});
    for (const Kind& kind : kinds) {
        const std::string file = fileOf(pictureOf(kind, SPNG_FILTER_CHOICE_ALL));
        const png_deflate::ImageHeader header{.width = kind.width,
                                              .height = kind.height,
                                              .bitDepth = kind.bitDepth,
                                              .colourType = kind.colourType,
                                              .interlaced = kind.interlaced};
        const std::vector<std::uint8_t> rows = testing_support::BytesOf(inflate(imageStreamOf(file)));
        const std::vector<std::uint8_t> raw = png_deflate::Unfilter(header, rows);
        for (const png_deflate::Filtering filtering : png_deflate::kFilterings) {
            SCOPED_TRACE(fmt::format("{} filtering {}", kind.name, static_cast<int>(filtering)));
            const std::vector<std::uint8_t> filtered = png_deflate::Filter(header, raw, filtering);
            ASSERT_EQ(filtered.size(), rows.size());
            expectSamePixels(file, withImageData(file, std::string(testing_support::TextOf(filtered))));
        }
    }
}

TEST(PngFilters, AnUnfilteredRgbGradientShrinksToAFractionOfItsRows) {
    PngPicture picture{.width = 256, .height = 192, .filterChoice = SPNG_DISABLE_FILTERING};
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            for (const unsigned value : {x, y + x / 2, 255 - y})
                picture.samples.push_back(static_cast<std::uint8_t>(value));
        }
    }
    const std::string file = fileOf(picture);
    const std::size_t bound = shortestKeepingTheRows(file);
    const std::size_t made = imageStreamMadeBy("advdef", file).size();
    EXPECT_LT(made * 4, bound) << made << " bytes of image data where the rows as they stand take " << bound;
}

}  // namespace
}  // namespace png_filters_test
