#include "app/img/png_meta.hpp"

#include <zlib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace img {

namespace {

constexpr std::size_t kTypeSize = 4;
// Length, type and CRC around the data.
constexpr std::size_t kFrameSize = 12;

void putBigEndian(std::uint32_t value, std::array<std::uint8_t, 4>& out) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t readBigEndian(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// A field that pointed at the source's own storage must point at ours instead.
std::span<const std::uint8_t> repoint(std::span<const std::uint8_t> field, const std::array<std::uint8_t, 4>& theirs,
                                      const std::array<std::uint8_t, 4>& ours) {
    if (!field.empty() && field.data() == theirs.data()) return {ours.data(), field.size()};
    return field;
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

PNGChunk::PNGChunk(const PNGChunk& other)
    : dataLength_(other.dataLength_),
      data_(other.data_),
      crc_(other.crc_),
      typ_(other.typ_),
      dirty_(other.dirty_),
      ownLength_(other.ownLength_),
      ownCRC_(other.ownCRC_) {
    dataLength_ = repoint(dataLength_, other.ownLength_, ownLength_);
    crc_ = repoint(crc_, other.ownCRC_, ownCRC_);
}

PNGChunk& PNGChunk::operator=(const PNGChunk& other) {
    if (this == &other) return *this;
    dataLength_ = repoint(other.dataLength_, other.ownLength_, ownLength_);
    data_ = other.data_;
    crc_ = repoint(other.crc_, other.ownCRC_, ownCRC_);
    typ_ = other.typ_;
    dirty_ = other.dirty_;
    ownLength_ = other.ownLength_;
    ownCRC_ = other.ownCRC_;
    return *this;
}

std::string PNGChunk::TypeName() const { return std::string(typ_.begin(), typ_.end()); }

bool PNGChunk::IsValid() const {
    if (crc_.size() < 4) return false;
    return PNGChunkCRC(typ_, data_) == readBigEndian(crc_);
}

std::uint32_t PNGChunk::Length() const { return static_cast<std::uint32_t>(data_.size() + kFrameSize); }

std::string PNGChunk::String() const {
    return fmt::format("<{} {{{}}} [{}]>", TypeName(), data_.size(), fmt::join(data_, " "));
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(dataLength_.size() + typ_.size() + data_.size() + 4);
    out.insert(out.end(), dataLength_.begin(), dataLength_.end());
    out.insert(out.end(), typ_.begin(), typ_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    if (dirty_) {
        std::array<std::uint8_t, 4> fresh{};
        putBigEndian(PNGChunkCRC(typ_, data_), fresh);
        out.insert(out.end(), fresh.begin(), fresh.end());
    } else {
        out.insert(out.end(), crc_.begin(), crc_.end());
    }
    return out;
}

std::span<const std::uint8_t> PNGChunk::CRC() {
    if (dirty_) {
        RefreshCRC();
        dirty_ = false;
    }
    return crc_;
}

void PNGChunk::RefreshCRC() {
    putBigEndian(PNGChunkCRC(typ_, data_), ownCRC_);
    crc_ = ownCRC_;
}

util::Error PNGChunk::SetType(std::span<const std::uint8_t> type) {
    if (type.size() > kTypeSize) return util::Error("type too long");
    if (type.size() < kTypeSize) return util::Error("type too short");
    typ_ = type;
    dirty_ = true;
    return {};
}

void PNGChunk::SetData(std::span<const std::uint8_t> data) {
    data_ = data;
    putBigEndian(static_cast<std::uint32_t>(data.size()), ownLength_);
    dataLength_ = ownLength_;
    dirty_ = true;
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
