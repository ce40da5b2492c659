#pragma once
// Checks what a compressor left behind before it may replace a user's image:
// the file must be whole, decode completely as the expected format and show
// the original's picture at the original's width and height. Reads open files
// from their start; keeps no state; blocks on the files and the decode slots.
#include <cstdint>
#include <string_view>

#include "app/util/img/format.hpp"
#include "app/util/result.hpp"

namespace img {

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The width and height a PNG or JPEG file declares, from its header only.
util::Result<ImageSize> ReadImageSize(int fd, ImageFormat format);

// Decodes the whole file, every warning counting as damage, and checks that
// it is a format image of exactly size. The error says what is wrong.
[[nodiscard]] util::Error VerifyImage(int fd, ImageFormat format, ImageSize size);

// The least structural similarity that a result's sample may have with its
// original's. On the dev corpus (bench/similarity_floor, bench/README.md) the
// real tools' results scored 0.990 at the lowest (a detailed photo as JPEG
// at quality 67), and wrong pictures at most 0.938 (a faint wallpaper upside
// down; all black 0.160, all white 0.762, another picture 0.813). The floor
// sits 2.6 times the tools' worst distance from 1 and 2.5 times nearer 1
// than those. One wrong picture scored above it: a frame that is the same
// top to bottom, turned upside down (0.983), which shows the same picture.
inline constexpr double kSimilarityFloor = 0.975;

// Checks a tool's result against the original it was made from, in place of
// VerifyImage: every byte of the result is accounted for (a PNG's chunks all
// have the right CRC, IEND's too; after the end marker come no bytes but the
// first of those the original has after its own), it decodes completely
// with every warning counting as damage, it is a format image of exactly
// size, and it shows the original's picture (similarity at least
// kSimilarityFloor). The original may carry small damage. The error says
// what is wrong.
[[nodiscard]] util::Error VerifyResult(int originalFd, int resultFd, ImageFormat format, ImageSize size);

}  // namespace img
