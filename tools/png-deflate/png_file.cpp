/*
 * Walks a PNG's bytes chunk by chunk, stopping with an error at the first fault it finds, and
 * writes chunks back out for a new file. The parser puts the first chunk through the header check
 * before it accepts others, joins IDAT data as it goes, and leaves what needs the whole chunk
 * list, such as a palette image's PLTE, to the end. The writers only append to the caller's buffer
 * and add no signature, so the caller has to put that there first.
 */
#include "tools/png-deflate/png_file.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace png_deflate {

namespace {

// Needs at least four bytes and does not check for them. Each byte is widened before its shift,
// since a plain byte would become a signed int, too narrow for a top byte of 0x80 or more. 00 00
// 01 00 gives 256.
std::uint32_t readBigEndian(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first, so 13 becomes 00 00 00 0d. The counter
    // has to be signed: it ends the loop by reaching -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Four ASCII letters, as the format requires of a chunk type.
bool isChunkType(std::string_view type) {
    return type.size() == 4 && std::all_of(type.begin(), type.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

util::Result<ImageHeader> parseHeader(const img::PNGChunk& chunk) {
    if (chunk.TypeName() != "IHDR") return util::Error("corrupt: the first chunk is not IHDR");
    const auto data = chunk.Data();
    // Settled before any field is read, as the code below indexes up to data[12].
    if (data.size() != 13) return util::Error("corrupt: IHDR is not 13 bytes long");
    ImageHeader header;
    header.width = readBigEndian(data.subspan(0, 4));
    header.height = readBigEndian(data.subspan(4, 4));
    header.bitDepth = data[8];
    header.colourType = data[9];
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu) {
        return util::Error(fmt::format("corrupt: image size {}x{}", header.width, header.height));
    }
    const int depth = header.bitDepth;
    bool valid = false;
    // A pair not listed leaves valid false: colour type 2 with depth 4 is refused, and so is an
    // unknown type such as 5. Type 3 stops at 8 bits because its samples are palette indices, and
    // a palette has at most 256 entries.
    switch (header.colourType) {
        case 0: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case 3: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case 2:
        case 4:
        case 6: valid = depth == 8 || depth == 16; break;
        default: break;
    }
    if (!valid) {
        return util::Error(fmt::format("corrupt: bit depth {} with colour type {}", depth, header.colourType));
    }
    if (data[10] != 0) return util::Error(fmt::format("corrupt: compression method {}", data[10]));
    if (data[11] != 0) return util::Error(fmt::format("corrupt: filter method {}", data[11]));
    if (data[12] > 1) return util::Error(fmt::format("corrupt: interlace method {}", data[12]));
    header.interlaced = data[12] == 1;
    return header;
}

}  // namespace

util::Result<PngFile> ParsePng(std::span<const std::uint8_t> file) {
    // The size test comes first, or the comparison would read past the end of a file shorter than
    // the signature.
    if (file.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin())) {
        return util::Error("not a PNG file (invalid signature)");
    }
    PngFile png;
    bool ended = false;
    bool imageDataEnded = false;
    std::size_t offset = sizeof kSignature;
    while (!ended) {
        if (offset == file.size()) return util::Error("truncated: no IEND chunk");
        const auto chunk = img::PNGChunk::At(file, offset);
        if (!chunk) return util::Error(fmt::format("truncated: a chunk at offset {} runs past the end", offset));
        const std::string type = chunk->TypeName();
        if (!isChunkType(type)) return util::Error(fmt::format("corrupt: invalid chunk type at offset {}", offset));
        if (!chunk->IsValid()) return util::Error(fmt::format("corrupt: bad CRC in chunk {}", type));
        // The format caps a length at 2^31 - 1.
        if (chunk->Data().size() > 0x7fffffffu) return util::Error(fmt::format("corrupt: chunk {} too long", type));
        // The list is empty only on the first pass, so a file that opens with another chunk is
        // refused by parseHeader, and an IHDR met later is a duplicate.
        if (png.chunks.empty()) {
            auto header = parseHeader(*chunk);
            if (!header) return header.Error();
            png.header = *header;
        } else if (type == "IHDR") {
            return util::Error("corrupt: a second IHDR chunk");
        }
        if (type == "IDAT") {
            if (imageDataEnded) return util::Error("corrupt: IDAT chunks are not one after another");
            // endImageData doubles as the sign that an IDAT was seen: IHDR holds index 0, so a
            // real end is at least 2. IHDR, PLTE, IDAT, IDAT, IEND gives the range 2 to 4.
            if (png.endImageData == 0) png.firstImageData = png.chunks.size();
            png.endImageData = png.chunks.size() + 1;
            png.imageStream.insert(png.imageStream.end(), chunk->Data().begin(), chunk->Data().end());
        } else if (png.endImageData != 0) {
            imageDataEnded = true;
        }
        ended = type == "IEND";
        offset += chunk->Length();
        // Added last, because the index arithmetic above takes the list's size as this chunk's own
        // position.
        png.chunks.push_back(*chunk);
    }
    if (png.endImageData == 0) return util::Error("corrupt: no IDAT chunk");
    if (png.header.colourType == 3 &&
        std::none_of(png.chunks.begin(), png.chunks.end(), [](const auto& c) { return c.TypeName() == "PLTE"; })) {
        return util::Error("corrupt: a palette image without PLTE");
    }
    return png;
}

void AppendChunk(std::vector<std::uint8_t>& out, const img::PNGChunk& chunk) {
    const std::vector<std::uint8_t> bytes = chunk.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendNewChunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    const auto typeBytes = std::span(reinterpret_cast<const std::uint8_t*>(type.data()), type.size());
    // The length counts the data alone, not the type or the CRC: empty data still makes a chunk of
    // 12 bytes.
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), typeBytes.begin(), typeBytes.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length.
    appendBigEndian(out, img::PNGChunkCRC(typeBytes, data));
}

}  // namespace png_deflate
