#pragma once
// Checks what a compressor left behind before it may replace a user's image:
// the file must decode completely as the expected format and show a picture
// of the original's width and height. Reads an open file from its start;
// keeps no state; blocks on the file and on the decode slots.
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

}  // namespace img
