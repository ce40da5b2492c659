#include "app/img/png_meta.hpp"

#include <zlib.h>

namespace img {

namespace {

constexpr std::size_t kTypeSize = 4;
// Length, type and CRC around the data.
constexpr std::size_t kFrameSize = 12;

std::uint32_t readBigEndian(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

std::uint32_t PNGChunkCRC(std::span<const std::uint8_t> type, std::span<const std::uint8_t> data) {
    uLong crc = crc32_z(0L, Z_NULL, 0);
    // zlib answers a null buffer with the initial value, which is what an
    // empty span's data() may be: empty parts are skipped, not fed.
    for (const auto part : {type, data}) {
        if (!part.empty()) crc = crc32_z(crc, part.data(), part.size());
    }
    return static_cast<std::uint32_t>(crc);
}

std::string PNGChunk::TypeName() const { return std::string(typ_.begin(), typ_.end()); }

bool PNGChunk::IsValid() const {
    if (crc_.size() < 4) return false;
    return PNGChunkCRC(typ_, data_) == readBigEndian(crc_);
}

std::uint32_t PNGChunk::Length() const { return static_cast<std::uint32_t>(data_.size() + kFrameSize); }

std::vector<std::uint8_t> PNGChunk::Bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(dataLength_.size() + typ_.size() + data_.size() + 4);
    out.insert(out.end(), dataLength_.begin(), dataLength_.end());
    out.insert(out.end(), typ_.begin(), typ_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    out.insert(out.end(), crc_.begin(), crc_.end());
    return out;
}

std::optional<PNGChunk> PNGChunk::At(std::span<const std::uint8_t> file, std::size_t offset) {
    if (offset > file.size() || file.size() - offset < kFrameSize) return std::nullopt;
    const std::uint64_t length = readBigEndian(file.subspan(offset, 4));
    // Compared as remaining - 12 >= length so a length near 2^32 cannot wrap the sum.
    if (file.size() - offset - kFrameSize < length) return std::nullopt;
    const std::size_t dataSize = static_cast<std::size_t>(length);
    PNGChunk chunk;
    chunk.dataLength_ = file.subspan(offset, 4);
    chunk.typ_ = file.subspan(offset + 4, kTypeSize);
    chunk.data_ = file.subspan(offset + 8, dataSize);
    chunk.crc_ = file.subspan(offset + 8 + dataSize, 4);
    return chunk;
}

}  // namespace img
