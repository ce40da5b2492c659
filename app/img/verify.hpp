#pragma once
// Checks what a compressor left behind before it may replace a user's image:
// the file must be whole, decode completely as the expected format and show
// the original's picture at the original's width and height. Reads open files
// from their start; keeps no state; blocks on the files and the decode slots.
#include <cstdint>
#include <string_view>

#include "app/img/format.hpp"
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
// real tools' results scored 0.9987 at the lowest (0.9989 on the tests'
// synthetic gradients, which the quantiser finds hardest), and wrong
// pictures at most 0.936 (shifted by a tenth; all black 0.002, all white
// 0.34, another picture 0.65), but for a slide frame that is the same top to
// bottom, upside down (0.979). The floor sits 3.8 times the tools' worst
// distance from 1, and 4.2 times nearer 1 than the frame.
inline constexpr double kSimilarityFloor = 0.995;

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
