/*
 * Finds where a PNG image ends by stepping from chunk to chunk, each step adding the chunk's
 * header, data and CRC to a running offset that starts after the signature. One walk reads the
 * data in sequence and compares CRCs; the other reads at computed offsets and jumps over the data,
 * so it must compare its result with the file size at the end. Both give the same messages for a
 * wrong signature, an oversized length and an early end.
 */
#include "app/img/png_walk.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/img/thumbnail_source.hpp"
#include "app/util/fd.hpp"

namespace img {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The format's own limit on a chunk's length.
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
// A four-byte length, then a four-byte type. The signature is also eight bytes long, so one buffer
// serves for both.
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kCRCBytes = 4;
// Chunk data goes through the CRC in pieces of this size.
constexpr std::size_t kCheckedPieceBytes = 64 * 1024;

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int. Bytes 00 00 01 02 give 258.
std::uint32_t readBigEndian(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// A chunk's type as text for a message; bytes outside printable ASCII as
// escapes, since the file is outside input.
std::string typeName(const std::uint8_t* type) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = type[i];
        name += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    }
    return name;
}

util::Error walkReadError(int errnum) { return util::Error("png: read: " + util::SystemMessage(errnum)); }

constexpr std::string_view kEndsBeforeIEND = "PNG ends before IEND";

// Reads every byte, the CRCs along.
util::Result<std::uint64_t> walkChecked(int fd) {
    FileSource source(fd);
    std::array<std::uint8_t, kHeaderBytes> head{};
    if (source.Read(head.data(), kSignature.size()) != kSignature.size() || head != kSignature) {
        if (source.ReadErrno() != 0) return walkReadError(source.ReadErrno());
        return util::Error("not a PNG signature");
    }
    std::uint64_t offset = kSignature.size();
    std::vector<std::uint8_t> piece(kCheckedPieceBytes);
    for (;;) {
        if (source.Read(head.data(), kHeaderBytes) != kHeaderBytes) break;
        const std::uint32_t length = readBigEndian(head.data());
        // Points into head, so it holds only until the next header is read; the data goes to piece
        // and leaves it intact for the messages and the IEND test.
        const std::uint8_t* type = head.data() + 4;
        if (length > kMaxChunkLength) return util::Error(fmt::format("PNG chunk {}: length too large", typeName(type)));
        // The CRC covers the type and the data but not the length, so it starts here with the
        // type.
        uLong crc = crc32_z(0L, type, 4);
        // A length of 150000 is taken as 65536, 65536 and 18928 bytes; a length of 0 skips the
        // loop.
        for (std::uint32_t left = length; left > 0;) {
            const std::size_t want = std::min<std::size_t>(left, piece.size());
            const std::size_t got = source.Read(piece.data(), want);
            if (got != want) break;
            crc = crc32_z(crc, piece.data(), got);
            left -= static_cast<std::uint32_t>(got);
        }
        std::array<std::uint8_t, kCRCBytes> stored{};
        if (source.Read(stored.data(), kCRCBytes) != kCRCBytes) break;
        if (readBigEndian(stored.data()) != static_cast<std::uint32_t>(crc)) {
            return util::Error(fmt::format("PNG chunk {}: bad CRC", typeName(type)));
        }
        offset += kHeaderBytes + length + kCRCBytes;
        // Tested only after the CRC matched, so a damaged IEND is an error and not an end.
        if (std::memcmp(type, "IEND", 4) == 0) return offset;
    }
    // Every break out of the walk arrives here, and the saved errno tells a failed read from a
    // file that is too short.
    if (source.ReadErrno() != 0) return walkReadError(source.ReadErrno());
    return util::Error(std::string(kEndsBeforeIEND));
}

// Reads the eight bytes before each chunk's data, and nothing else.
util::Result<std::uint64_t> walkLengths(int fd) {
    std::array<std::uint8_t, kHeaderBytes> head{};
    const auto readAt = [&](std::uint64_t offset) {
        return util::ReadAt(fd, {reinterpret_cast<char*>(head.data()), head.size()}, static_cast<off_t>(offset));
    };
    ssize_t got = readAt(0);
    if (got < 0) return walkReadError(errno);
    if (static_cast<std::size_t>(got) != kSignature.size() || head != kSignature) {
        return util::Error("not a PNG signature");
    }
    std::uint64_t offset = kSignature.size();
    for (;;) {
        got = readAt(offset);
        if (got < 0) return walkReadError(errno);
        // A length that points past the end of the file shows up here, as a short read at the next
        // offset.
        if (static_cast<std::size_t>(got) != kHeaderBytes) return util::Error(std::string(kEndsBeforeIEND));
        const std::uint32_t length = readBigEndian(head.data());
        if (length > kMaxChunkLength) {
            return util::Error(fmt::format("PNG chunk {}: length too large", typeName(head.data() + 4)));
        }
        offset += kHeaderBytes + length + kCRCBytes;
        if (std::memcmp(head.data() + 4, "IEND", 4) == 0) break;
    }
    // The walk skipped the bytes: the file must still hold IEND's CRC.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return walkReadError(errno);
    // Only a smaller size is an error: bytes after IEND are allowed.
    if (static_cast<std::uint64_t>(status.st_size) < offset) return util::Error(std::string(kEndsBeforeIEND));
    return offset;
}

}  // namespace

util::Result<std::uint64_t> PNGEnd(int fd, ChunkCRCs crcs) {
    return crcs == ChunkCRCs::Checked ? walkChecked(fd) : walkLengths(fd);
}

}  // namespace img
