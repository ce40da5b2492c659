#pragma once
// The number of colours in a PNG file's palette (its PLTE chunk), read from
// the chunk headers before the image data: what a quantised result tells of
// how far the quantiser went. No state; blocks on the file.
#include <optional>

namespace img {

// none for a file without a palette before its image data, or not a PNG.
std::optional<int> PNGPaletteSize(int fd);

}  // namespace img
