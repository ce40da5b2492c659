#pragma once
// Small real images for tests, made on the spot: a photo-like picture as PNG
// (optionally with extra chunks right after IHDR) or as JPEG.
#include <cstdint>
#include <string>

#include "app/util/img/raster.hpp"

namespace testing_support {

// Smooth gradients with a little texture: compresses like a photo.
img::Image PhotoLike(std::uint32_t width, std::uint32_t height);

std::string PhotoPng(std::uint32_t width, std::uint32_t height, const std::string& chunksAfterHeader = {});

// At the given quality; exif and icc (if not empty) go into APP1 and APP2.
std::string PhotoJpeg(std::uint32_t width, std::uint32_t height, int quality, const std::string& exif = {},
                      const std::string& icc = {});

// One PNG chunk with its length and a correct CRC.
std::string PngChunk(const std::string& type, const std::string& data);

// A whole small image followed by padding that no decoder reads. A fake tool
// that keeps only the first `valid` bytes of the file leaves a complete
// image of the same picture that is smaller than the file it started from.
struct PaddedImage {
    std::string bytes;
    int valid = 0;
};
// An 8x8 PNG (with extra chunks after its header, if given) or JPEG.
PaddedImage PaddedPng(std::size_t padding, const std::string& chunksAfterHeader = {});
PaddedImage PaddedJpeg(std::size_t padding);

}  // namespace testing_support
