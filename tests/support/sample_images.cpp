#include "tests/support/sample_images.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include <jpeglib.h>

#include "app/util/img/png_meta.hpp"
#include "app/util/img/thumbnail.hpp"

namespace testing_support {
namespace {

struct JpegDestination {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~JpegDestination() { std::free(buffer); }
};

}  // namespace

img::Image PhotoLike(std::uint32_t width, std::uint32_t height) {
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

std::string PhotoPng(std::uint32_t width, std::uint32_t height, const std::string& chunksAfterHeader) {
    const util::Result<std::vector<std::uint8_t>> png = img::PNGImageToBytes(PhotoLike(width, height));
    if (!png) throw std::runtime_error(png.Error().Text());
    const std::string bytes((*png).begin(), (*png).end());
    const std::size_t afterHeader = 8 + 25;
    return bytes.substr(0, afterHeader) + chunksAfterHeader + bytes.substr(afterHeader);
}

std::string PhotoJpeg(std::uint32_t width, std::uint32_t height, int quality, const std::string& exif,
                      const std::string& icc) {
    const img::Image picture = PhotoLike(width, height);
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
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (!exif.empty()) {
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                          static_cast<unsigned>(exif.size()));
    }
    if (!icc.empty()) {
        jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(icc.data()), static_cast<unsigned>(icc.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&picture.pixels[std::size_t{cinfo.next_scanline} * picture.RowBytes()]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::string(reinterpret_cast<const char*>(destination.buffer), destination.size);
}

std::string PngChunk(const std::string& type, const std::string& data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto bytes = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const std::uint32_t crc = img::PNGChunkCRC(bytes(type), bytes(data));
    const auto bigEndian = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                           static_cast<char>(value)};
    };
    return bigEndian(size) + type + data + bigEndian(crc);
}

PaddedImage PaddedPng(std::size_t padding, const std::string& chunksAfterHeader) {
    const std::string png = PhotoPng(8, 8, chunksAfterHeader);
    return {png + std::string(padding, 'p'), static_cast<int>(png.size())};
}

PaddedImage PaddedJpeg(std::size_t padding) {
    const std::string jpeg = PhotoJpeg(8, 8, 90);
    return {jpeg + std::string(padding, 'j'), static_cast<int>(jpeg.size())};
}

}  // namespace testing_support
