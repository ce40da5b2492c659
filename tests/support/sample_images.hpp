#pragma once
// Small real images for tests, made on the spot with the PNG and JPEG
// toolkits, never with the code under test: photo-like pictures, Exif blocks,
// and images a fake tool can shrink. Files are strings of bytes, as ReadFile
// and WriteFile take them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/img/raster.hpp"
#include "tests/support/jpeg_toolkit.hpp"
#include "tests/support/png_toolkit.hpp"

namespace testing_support {

// An APP1 body: Exif, big-endian TIFF, IFD0 holding only Orientation.
std::string ExifWithOrientation(std::uint16_t orientation);

// The same with IFD1 after IFD0, locating a JPEG thumbnail that ends the
// block: cut after IFD0 and unlinked, it is ExifWithOrientation's block.
std::string ExifWithThumbnail(std::uint16_t orientation, const std::string& thumbnail);

// ---- Photo-like pictures

// Smooth gradients with a little texture: compresses like a photo.
img::Image PhotoLike(std::uint32_t width, std::uint32_t height);

std::string PhotoPng(std::uint32_t width, std::uint32_t height, const std::string& chunksAfterHeader = {});

// At the given quality; exif and icc (if not empty) go into APP1 and APP2.
std::string PhotoJpeg(std::uint32_t width, std::uint32_t height, int quality, const std::string& exif = {},
                      const std::string& icc = {});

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
