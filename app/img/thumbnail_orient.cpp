/*
 * Builds the displayed image by walking its pixels in row order and working out, for each, which
 * stored pixel belongs there. Output is thus written front to back while the reads jump about the
 * stored raster. Whole pixels are copied as bytes, so channel count and bit depth carry over
 * untouched.
 */
#include "app/img/thumbnail_orient.hpp"

#include <cstring>

namespace img {

Image Orient(Image stored, Orientation orientation) {
    if (orientation == Orientation::kNormal) return stored;
    const Size shown = DisplayedSize({stored.width, stored.height}, orientation);
    Image out;
    out.width = shown.width;
    out.height = shown.height;
    out.channels = stored.channels;
    out.bitDepth = stored.bitDepth;
    out.pixels.resize(stored.pixels.size());
    const std::size_t pixelBytes = std::size_t{stored.channels} * (stored.bitDepth / 8u);
    // For an empty image these may wrap round, but the loops below then have no pixel to visit.
    const std::uint32_t lastX = stored.width - 1;
    const std::uint32_t lastY = stored.height - 1;
    std::uint8_t* target = out.pixels.data();
    for (std::uint32_t y = 0; y < shown.height; ++y) {
        for (std::uint32_t x = 0; x < shown.width; ++x, target += pixelBytes) {
            // Which stored pixel appears at (x, y) on screen.
            std::uint32_t sx = x;
            std::uint32_t sy = y;
            switch (orientation) {
                case Orientation::kNormal: break;
                case Orientation::kMirrorHorizontal: sx = lastX - x; break;
                case Orientation::kRotate180:
                    sx = lastX - x;
                    sy = lastY - y;
                    break;
                case Orientation::kMirrorVertical: sy = lastY - y; break;
                case Orientation::kTranspose:
                    sx = y;
                    sy = x;
                    break;
                // From here x runs along the stored height and y along the stored width. For a
                // stored 3 x 2 image shown as 2 x 3, (0, 0) takes stored (0, 1), the bottom left
                // corner, and (1, 0) takes stored (0, 0).
                case Orientation::kRotate90:
                    sx = y;
                    sy = lastY - x;
                    break;
                case Orientation::kTransverse:
                    sx = lastX - y;
                    sy = lastY - x;
                    break;
                case Orientation::kRotate270:
                    sx = lastX - y;
                    sy = x;
                    break;
            }
            // Widening sy first keeps the pixel index from being computed in 32 bits, where a
            // large raster could overflow it.
            std::memcpy(target, stored.pixels.data() + (std::size_t{sy} * stored.width + sx) * pixelBytes, pixelBytes);
        }
    }
    return out;
}

}  // namespace img
