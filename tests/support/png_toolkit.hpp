#pragma once
// PNG files for tests, made and read with libspng and zlib, never with the
// code under test: chunks with their CRCs, encoding and decoding pictures,
// and a file's chunks as it holds them. Files are strings of bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spng.h>
#include <zlib.h>

namespace testing_support {

std::vector<std::uint8_t> BytesOf(std::string_view text);
std::string_view TextOf(std::span<const std::uint8_t> bytes);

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
    // libspng's filter choice (SPNG_FILTER_CHOICE_* flags, or
    // SPNG_DISABLE_FILTERING), when not its own.
    std::optional<int> filterChoice = std::nullopt;
};

// Throws when libspng refuses the picture.
std::string EncodePng(const PngPicture& picture);

struct DecodedPng {
    spng_ihdr header{};
    std::vector<std::uint8_t> pixels;
};

// Every pixel in libspng's format (SPNG_FMT_RGBA8, SPNG_FMT_RGBA16,
// SPNG_FMT_PNG...) with its decode flags (SPNG_DECODE_TRNS...); nullopt when
// libspng cannot decode the file, which it refuses on any bad CRC.
std::optional<DecodedPng> DecodePng(std::string_view file, int format, int flags = 0);

// A chunk as the file holds it.
struct PngFileChunk {
    std::string type;
    std::string whole;  // length, type, data, CRC
    std::string data;
};

// The chunks after the signature, in file order, up to the first that runs
// past the end of the file. No CRC is checked.
std::vector<PngFileChunk> PngChunks(std::string_view file);

// The file with chunks spliced in: head right after IHDR, tail just before IEND.
std::string WithPngChunks(std::string_view file, std::string_view head, std::string_view tail = {});

}  // namespace testing_support
