#pragma once
// PNGChunk, PNG chunk records, and PNGExistColorProfile, the colour-profile probe. A record views bytes that its
// caller owns and keeps alive; it owns only the length and CRC fields it makes
// itself. Nothing here locks, blocks or keeps state between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

class PNGChunk {
public:
    // An empty record: four empty fields, not dirty.
    PNGChunk() = default;
    // Copies re-point the fields that the source owned at their own storage,
    // so a copy never refers into the object it was copied from.
    PNGChunk(const PNGChunk& other);
    PNGChunk& operator=(const PNGChunk& other);
    ~PNGChunk() = default;

    std::string TypeName() const;
    std::span<const std::uint8_t> Data() const { return data_; }
    bool IsDirty() const { return dirty_; }
    // Compares the stored CRC with the type and data as they stand; a CRC field
    // shorter than four bytes never matches.
    bool IsValid() const;
    // The chunk's size in a file: 12 + the number of data bytes.
    std::uint32_t Length() const;
    // "<IEND {0} []>"
    std::string String() const;
    // length | type | data | CRC, with a fresh CRC while dirty; the record is left as it is.
    std::vector<std::uint8_t> Bytes() const;
    // The CRC field, recomputed first (and dirty cleared) when dirty.
    std::span<const std::uint8_t> CRC();
    void RefreshCRC();
    // Takes a view of exactly four bytes; "type too long" or "type too short" otherwise.
    [[nodiscard]] util::Error SetType(std::span<const std::uint8_t> type);
    // Takes a view of the data and sets the length field to match it.
    void SetData(std::span<const std::uint8_t> data);

    // The chunk that starts at offset in a file's bytes, as views into them and
    // not dirty; nullopt when fewer than 12 bytes remain or the length field
    // runs past the end. Neither the signature nor the CRC is checked.
    static std::optional<PNGChunk> At(std::span<const std::uint8_t> file, std::size_t offset);

private:
    std::span<const std::uint8_t> dataLength_;
    std::span<const std::uint8_t> data_;
    std::span<const std::uint8_t> crc_;
    std::span<const std::uint8_t> typ_;
    bool dirty_ = false;
    // Storage for the length and CRC fields that the record computes itself.
    std::array<std::uint8_t, 4> ownLength_{};
    std::array<std::uint8_t, 4> ownCRC_{};
};

// The CRC-32 of the PNG format over type followed by data.
std::uint32_t PNGChunkCRC(std::span<const std::uint8_t> type, std::span<const std::uint8_t> data);

// True when the file's chunks include sRGB, gAMA, iCCP or cHRM (exact case). Walks
// the length fields from offset 8 and never reads outside the given bytes.
bool PNGExistColorProfile(std::span<const std::uint8_t> file);

}  // namespace img
