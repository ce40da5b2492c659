/*
 * Walks a PNG's chunk headers from the signature on, eight bytes a read, skipping the data unread
 * and its CRC unchecked, until PLTE's length gives the count.
 */
#include "app/img/png_palette.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "app/util/fd.hpp"

namespace img {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Length, type and CRC around each chunk's data.
constexpr off_t kChunkOverhead = 12;
// Far more chunks than any file puts before its image data.
constexpr int kMostChunks = 4096;

}  // namespace

std::optional<int> PNGPaletteSize(int fd) {
    // Serves the signature first, then each chunk's length and type: eight bytes both times.
    std::array<char, 8> head{};
    if (util::ReadAt(fd, head, 0) != static_cast<ssize_t>(head.size()) ||
        std::memcmp(head.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
        return std::nullopt;
    }
    off_t at = static_cast<off_t>(kPngSignature.size());
    for (int chunk = 0; chunk < kMostChunks; ++chunk) {
        if (util::ReadAt(fd, head, at) != static_cast<ssize_t>(head.size())) return std::nullopt;
        const auto byte = [&head](std::size_t i) {
            // Through unsigned char, as a negative char would sign-extend and spoil the length's
            // higher bits.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
        };
        const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        const std::string_view type(head.data() + 4, 4);
        if (type == "PLTE") {
            // Three bytes a colour, 1 to 256 colours: 768 gives 256, 10 gives none.
            if (length == 0 || length % 3 != 0 || length > 256 * 3) return std::nullopt;
            return static_cast<int>(length / 3);
        }
        if (type == "IDAT" || type == "IEND") return std::nullopt;
        // From 8, an IHDR of 13 data bytes leads to 33.
        at += static_cast<off_t>(length) + kChunkOverhead;
    }
    return std::nullopt;
}

}  // namespace img
