#pragma once
// A PNG file taken apart into its chunks, checked as far as recompressing its
// image data needs: the signature, every chunk's length and CRC, IHDR first
// and valid, one unbroken run of IDAT chunks, IEND. Views into the file's
// bytes, which the caller keeps alive. Nothing here blocks or keeps state.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/png_meta.hpp"
#include "app/util/result.hpp"

namespace png_deflate {

struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t colourType = 0;
    bool interlaced = false;
};

struct PngFile {
    ImageHeader header;
    // Every chunk from IHDR to IEND, in file order; bytes after IEND are not part of it.
    std::vector<img::PNGChunk> chunks;
    // Where the IDAT chunks are in chunks: [firstImageData, endImageData).
    std::size_t firstImageData = 0;
    std::size_t endImageData = 0;
    // The IDAT chunks' data joined: one zlib stream.
    std::vector<std::uint8_t> imageStream;
};

// The file as chunks; an error ("not a PNG file", "truncated", "bad CRC in
// chunk tEXt", ...) when it cannot be recompressed safely.
util::Result<PngFile> ParsePng(std::span<const std::uint8_t> file);

// The chunk in file layout: length, type, data, CRC.
void AppendChunk(std::vector<std::uint8_t>& out, const img::PNGChunk& chunk);

// A new chunk of the given type (four letters) around data, with its CRC.
void AppendNewChunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

inline constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace png_deflate
