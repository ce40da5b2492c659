// The real tools folder the build lays out, run the way the service runs it,
// on small images the test makes: results must be valid, smaller, and keep
// the colour information and the orientation.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/util/img/compress.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/img/thumbnail.hpp"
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
    static const img::ToolRunner tools(VELK_TOOLS_DIR);
    return tools;
}

// What the service gives its tools for the largest picture here.
const img::TimeLimits kSampleLimits = img::ToolTimeLimits({320, 240});

std::string PngWith(const std::string& extraChunks) { return testing_support::PhotoPng(160, 120, extraChunks); }

// Every chunk of a PNG file in order, as file bytes.
std::vector<std::string> Chunks(const std::string& file) {
    std::vector<std::string> chunks;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    std::size_t offset = 8;
    while (auto chunk = img::PNGChunk::At(bytes, offset)) {
        chunks.emplace_back(testing_support::TextOf(chunk->Bytes()));
        offset += chunk->Length();
    }
    return chunks;
}

std::size_t IndexOfType(const std::vector<std::string>& chunks, const std::string& type) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].substr(4, 4) == type) return i;
    }
    return chunks.size();
}

// Runs the service's PNG tools on path, as a compression does.
void CompressPng(const std::string& path) {
    const std::string before = ReadFile(path);
    const bool colour = img::PNGExistColorProfile(std::span(reinterpret_cast<const std::uint8_t*>(before.data()),
                                                            before.size()));
    const auto quantised = BuiltTools().Pngquant(path, kSampleLimits.pngquant);
    ASSERT_TRUE(quantised) << quantised.Error().Text();
    const auto packed = colour ? BuiltTools().Advdef(path, kSampleLimits.advdef) : BuiltTools().Advpng(path, kSampleLimits.advpng);
    ASSERT_TRUE(packed) << packed.Error().Text();
}

TEST(RealTools, PngsComeOutSmallerAndKeepTheirColourChunks) {
    const std::string iccp = PngChunk("iCCP", std::string("Display P3") + '\0' + '\0' + Deflate(std::string(600, 'p')));
    const std::string gama = PngChunk("gAMA", std::string("\x00\x00\xb1\x8f", 4));
    const std::string chrm = PngChunk("cHRM", std::string(32, '\x01'));
    const struct { std::string name; std::vector<std::string> colour; } cases[] = {
        {"iccp.png", {iccp}},
        {"gama-chrm.png", {gama, chrm}},
        {"chrm.png", {chrm}},
        {"plain.png", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string path = dir / c.name;
        std::string extra;
        for (const auto& chunk : c.colour) extra += chunk;
        const std::string original = PngWith(extra);
        WriteFile(path, original);
        CompressPng(path);
        const std::string result = ReadFile(path);
        EXPECT_LT(result.size(), original.size());
        const util::Result<img::Image> decoded = img::MakeThumbnail(path);
        ASSERT_TRUE(decoded) << decoded.Error().Text();
        EXPECT_EQ(decoded->width, 160u);
        EXPECT_EQ(decoded->height, 120u);
        const auto chunks = Chunks(result);
        for (const auto& chunk : c.colour) {
            const auto at = std::find(chunks.begin(), chunks.end(), chunk);
            ASSERT_NE(at, chunks.end()) << chunk.substr(4, 4) << " lost";
            EXPECT_LT(static_cast<std::size_t>(at - chunks.begin()), IndexOfType(chunks, "IDAT"));
            EXPECT_LT(static_cast<std::size_t>(at - chunks.begin()), IndexOfType(chunks, "PLTE"));
        }
        if (c.colour.empty()) {
            for (const char* type : {"iCCP", "cHRM", "gAMA", "sRGB"}) EXPECT_EQ(IndexOfType(chunks, type), chunks.size());
        }
    }
}

TEST(RealTools, JpegsComeOutSmallerAndKeepOrientationAndProfile) {
    const std::string exif = testing_support::ExifWithOrientation(6);
    std::string icc(3000, '\0');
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
    EXPECT_NE(compressed.find(icc.substr(0, 1000)), std::string::npos) << "the ICC profile is lost";
    // Decodes, and the thumbnail shows it turned as the orientation says.
    const util::Result<img::Image> decoded = img::MakeThumbnail(path);
    ASSERT_TRUE(decoded) << decoded.Error().Text();
    EXPECT_EQ(decoded->width, 240u);
    EXPECT_EQ(decoded->height, 320u);
}

}  // namespace
