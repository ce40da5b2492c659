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

}  // namespace testing_support
