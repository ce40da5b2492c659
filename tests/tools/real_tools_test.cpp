// The real tools folder the build lays out, run the way the service runs it,
// on small images the test makes: results must be valid, smaller, and keep
// the colour information and the orientation.
#include <cstddef>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/img/thumbnail.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

class RealTools {
public:
    RealTools() : previous_(conf::Config.BinDir) { conf::Config.BinDir = VELK_TOOLS_DIR; }
    ~RealTools() { conf::Config.BinDir = previous_; }

private:
    std::string previous_;
};

// A photo-like picture: smooth gradients with a little texture.
img::Image Picture(std::uint32_t width, std::uint32_t height) {
    img::Image image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.pixels.resize(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &image.pixels[(std::size_t{y} * width + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
            pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
            pixel[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 60 + (x * y) % 7);
        }
    }
    return image;
}

std::string Bytes(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Chunk(const std::string& type, const std::string& data) {
    img::PNGChunk chunk;
    const auto typeBytes = std::span(reinterpret_cast<const std::uint8_t*>(type.data()), type.size());
    EXPECT_FALSE(chunk.SetType(typeBytes));
    chunk.SetData(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return Bytes(chunk.Bytes());
}

std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
             static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

// The PNG with extra chunks put right after IHDR.
std::string PngWith(const std::string& extraChunks) {
    const img::BytesResult png = img::PNGImageToBytes(Picture(160, 120));
    EXPECT_FALSE(png.error);
    const std::string bytes = Bytes(png.bytes);
    const std::size_t afterHeader = 8 + 25;
    return bytes.substr(0, afterHeader) + extraChunks + bytes.substr(afterHeader);
}

// Every chunk of a PNG file in order, as file bytes.
std::vector<std::string> Chunks(const std::string& file) {
    std::vector<std::string> chunks;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    std::size_t offset = 8;
    while (auto chunk = img::PNGChunk::At(bytes, offset)) {
        chunks.push_back(Bytes(chunk->Bytes()));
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
    const img::ToolResult quantised = img::Pngquant(path);
    ASSERT_FALSE(quantised.error) << quantised.error.Text();
    const img::ToolResult packed = colour ? img::Advdef(path) : img::Advpng(path);
    ASSERT_FALSE(packed.error) << packed.error.Text();
}

TEST(RealTools, PngsComeOutSmallerAndKeepTheirColourChunks) {
    const RealTools tools;
    const std::string iccp = Chunk("iCCP", std::string("Display P3") + '\0' + '\0' + Deflate(std::string(600, 'p')));
    const std::string gama = Chunk("gAMA", std::string("\x00\x00\xb1\x8f", 4));
    const std::string chrm = Chunk("cHRM", std::string(32, '\x01'));
    const struct { std::string name; std::vector<std::string> colour; } cases[] = {
        {"iccp.png", {iccp}},
        {"gama-chrm.png", {gama, chrm}},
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
        const img::ImageResult decoded = img::MakeThumbnail(path);
        ASSERT_FALSE(decoded.error) << decoded.error.Text();
        EXPECT_EQ(decoded.image.width, 160u);
        EXPECT_EQ(decoded.image.height, 120u);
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

struct JpegDestination {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~JpegDestination() { std::free(buffer); }
};

// A JPEG at high quality with an Exif segment (orientation 6) and an ICC profile.
std::string PhotoJpeg(const std::string& exif, const std::string& icc) {
    const img::Image picture = Picture(320, 240);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    JpegDestination destination;
    jpeg_mem_dest(&cinfo, &destination.buffer, &destination.size);
    cinfo.image_width = picture.width;
    cinfo.image_height = picture.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 97, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(icc.data()), static_cast<unsigned>(icc.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&picture.pixels[std::size_t{cinfo.next_scanline} * picture.RowBytes()]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::string(reinterpret_cast<const char*>(destination.buffer), destination.size);
}

TEST(RealTools, JpegsComeOutSmallerAndKeepOrientationAndProfile) {
    const RealTools tools;
    // Exif, big-endian TIFF, one IFD entry: Orientation (0x0112) SHORT 1 = 6.
    const std::string exif = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
    std::string icc(3000, '\0');
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<char>(i * 7);
    const TempDir dir;
    const std::string path = dir / "photo.jpg";
    const std::string original = PhotoJpeg(exif, icc);
    WriteFile(path, original);

    const img::ToolResult result = img::Cjpeg(path);
    ASSERT_FALSE(result.error) << result.error.Text();
    const std::string compressed = ReadFile(path);
    EXPECT_LT(compressed.size(), original.size());
    EXPECT_NE(compressed.find(exif), std::string::npos) << "the Exif segment and its orientation are lost";
    EXPECT_NE(compressed.find(icc.substr(0, 1000)), std::string::npos) << "the ICC profile is lost";
    // Decodes, and the thumbnail shows it turned as the orientation says.
    const img::ImageResult decoded = img::MakeThumbnail(path);
    ASSERT_FALSE(decoded.error) << decoded.error.Text();
    EXPECT_EQ(decoded.image.width, 240u);
    EXPECT_EQ(decoded.image.height, 320u);
}

}  // namespace
