#pragma once
// Small real images for tests, made on the spot with libspng and libjpeg,
// never with the code under test: the one place where tests build PNG chunks
// and encode PNG and JPEG files. Files are strings of bytes, as ReadFile and
// WriteFile take them.
#include <array>
#include <cstdint>
#include <cstdio>  // jpeglib.h uses FILE and size_t without declaring them
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <spng.h>
#include <zlib.h>

#include "app/img/raster.hpp"

namespace testing_support {

std::vector<std::uint8_t> BytesOf(std::string_view text);
std::string_view TextOf(std::span<const std::uint8_t> bytes);

// ---- PNG

inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The CRC of a chunk's type and data, worked out bit by bit from the PNG
// format's definition, so that fixtures share no code with what they check.
std::uint32_t PngCrc(std::string_view type, std::string_view data);

// One chunk with its length and a correct CRC.
std::string PngChunk(std::string_view type, std::string_view data = {});

// zlib's format, as iCCP and zTXt hold it.
std::string Deflate(std::string_view data, int level = Z_DEFAULT_COMPRESSION);

struct PngPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colourType = SPNG_COLOR_TYPE_TRUECOLOR;
    std::uint8_t bitDepth = 8;
    bool interlaced = false;
    // Rows in the PNG's own layout (packed below 8 bit, host-order 16 bit).
    std::vector<std::uint8_t> samples = {};
    // Palette images: RGBA entries; alphas below 255 go into tRNS.
    std::vector<std::array<std::uint8_t, 4>> palette = {};
    // Grey or RGB images: the sample values tRNS marks as transparent (only
    // the first for grey).
    std::optional<std::array<std::uint16_t, 3>> transparent = std::nullopt;
    // zlib's strategy for the image data, when not libspng's own choice.
    std::optional<int> compressionStrategy = std::nullopt;
};

// Throws when libspng refuses the picture.
std::string EncodePng(const PngPicture& picture);

// ---- JPEG

struct JpegMarker {
    int code;  // JPEG_APP0 + n, JPEG_COM
    std::string data;
};

struct JpegPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // What the samples hold: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK.
    J_COLOR_SPACE space = JCS_RGB;
    std::vector<std::uint8_t> samples = {};
    int quality = 95;
    // The colour space the file keeps, when not libjpeg's choice for the
    // samples (JCS_RGB for RGB kept as RGB, JCS_YCCK).
    std::optional<J_COLOR_SPACE> stored = std::nullopt;
    // The first component's sampling factors, across and down.
    std::optional<std::array<int, 2>> lumaSampling = std::nullopt;
    bool progressive = false;
    // A scan script of our own, in place of libjpeg's.
    std::vector<jpeg_scan_info> scans = {};
    bool optimizeCoding = false;
    unsigned restartInterval = 0;
    // The JFIF and Adobe headers written or not, against libjpeg's choice.
    std::optional<bool> jfif = std::nullopt;
    std::optional<bool> adobe = std::nullopt;
    // JFIF density: the unit, and the value both ways.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> density = std::nullopt;
    // Written after the headers, in order, then the ICC profile (in APP2).
    std::vector<JpegMarker> markers = {};
    std::string iccProfile = {};
};

// Throws, with libjpeg's message, when libjpeg refuses the picture.
std::string EncodeJpeg(const JpegPicture& picture);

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
