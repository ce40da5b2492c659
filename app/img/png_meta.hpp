#pragma once
// PNGChunk, PNG chunk records, and PNGExistColorProfile, the colour-profile probe. A record views bytes that its
// caller owns and keeps alive, and owns none. Nothing here locks, blocks or
// keeps state between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace img {

class PNGChunk {
public:
    // An empty record: four empty fields, never valid.
    PNGChunk() = default;

    std::string TypeName() const;
    std::span<const std::uint8_t> Data() const { return data_; }
    // Compares the stored CRC with the type and data; a CRC field shorter
    // than four bytes never matches.
    bool IsValid() const;
    // The chunk's size in a file: 12 + the number of data bytes.
    std::uint32_t Length() const;
    // length | type | data | CRC, as viewed.
    std::vector<std::uint8_t> Bytes() const;

    // The chunk that starts at offset in a file's bytes, as views into them;
    // nullopt when fewer than 12 bytes remain or the length field runs past
    // the end. Neither the signature nor the CRC is checked.
    static std::optional<PNGChunk> At(std::span<const std::uint8_t> file, std::size_t offset);

private:
    std::span<const std::uint8_t> dataLength_;
    std::span<const std::uint8_t> data_;
    std::span<const std::uint8_t> crc_;
    std::span<const std::uint8_t> typ_;
};

// The CRC-32 of the PNG format over type followed by data.
std::uint32_t PNGChunkCRC(std::span<const std::uint8_t> type, std::span<const std::uint8_t> data);

// True when the file's chunks include sRGB, gAMA, iCCP or cHRM (exact case). Walks
// the length fields from offset 8 and never reads outside the given bytes.
bool PNGExistColorProfile(std::span<const std::uint8_t> file);

}  // namespace img
