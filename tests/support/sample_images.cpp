/*
 * Builds test images in memory from one computed picture: PhotoLike makes the pixels, PhotoPng and
 * PhotoJpeg encode them, and the padded variants add filler after the encoded end.
 * ExifWithThumbnail patches the block that ExifWithOrientation returns, so its offsets depend on
 * that block's layout.
 */
#include "tests/support/sample_images.hpp"

#include <zlib.h>

namespace testing_support {

// The lengths are given because the literals hold zero bytes, which would otherwise end them. The
// block has 32 bytes: 6 of Exif mark, 8 of TIFF header and 18 of IFD0, whose last four, the link
// to a next IFD, are 0. Orientation 6 is stored as 00 06 00 00.
std::string ExifWithOrientation(std::uint16_t orientation) {
    return std::string("Exif\0\0MM\0\x2a\0\0\0\x08", 14) + std::string("\0\x01", 2) +
           std::string("\x01\x12\0\x03\0\0\0\x01", 8) + static_cast<char>(orientation >> 8) +
           static_cast<char>(orientation) + std::string("\0\0", 2) + std::string("\0\0\0\0", 4);
}

std::string ExifWithThumbnail(std::uint16_t orientation, const std::string& thumbnail) {
    const auto big32 = [](std::size_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    // TIFF offsets: IFD0 at 8 (18 bytes), padding to a word, IFD1 at 28 (30
    // bytes), the image at 58.
    std::string exif = ExifWithOrientation(orientation);
    // Links IFD0 to IFD1 in the four bytes left 0; 28 is 8 + 18 + 2, counted from the TIFF header,
    // not the Exif mark.
    exif.replace(exif.size() - 4, 4, big32(28));
    exif += std::string(2, '\0');
    // Tags 0x0201 and 0x0202 give the thumbnail's offset and length; the closing 0 ends the chain
    // of IFDs.
    exif += std::string("\0\x02", 2) + std::string("\x02\x01\0\x04\0\0\0\x01", 8) + big32(58) +
            std::string("\x02\x02\0\x04\0\0\0\x01", 8) + big32(thumbnail.size()) + big32(0);
    return exif + thumbnail;
}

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
            // A checkerboard of 8-pixel squares adds 0 or 60 to a remainder of 0 to 6, so blue
            // stays at 66 or below.
            pixel[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 60 + (x * y) % 7);
        }
    }
    return image;
}

std::string PhotoPng(std::uint32_t width, std::uint32_t height, const std::string& chunksAfterHeader) {
    // Run-length matching, as the service's own PNGs: they compress as
    // badly as a camera's, so the tools have something to take away.
    const std::string bytes = EncodePng(
        {.width = width, .height = height, .samples = PhotoLike(width, height).pixels, .compressionStrategy = Z_RLE});
    // IHDR takes 25 bytes (length 4, type 4, data 13, CRC 4), so the chunks go in at byte 33.
    const std::size_t afterHeader = kPngSignature.size() + 25;
    return bytes.substr(0, afterHeader) + chunksAfterHeader + bytes.substr(afterHeader);
}

std::string PhotoJpeg(std::uint32_t width, std::uint32_t height, int quality, const std::string& exif,
                      const std::string& icc) {
    JpegPicture picture{.width = width,
                        .height = height,
                        .samples = PhotoLike(width, height).pixels,
                        .quality = quality,
                        .iccProfile = icc};
    if (!exif.empty()) picture.markers.push_back({JPEG_APP0 + 1, exif});
    return EncodeJpeg(picture);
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
