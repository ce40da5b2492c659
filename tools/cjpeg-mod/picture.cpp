/*
 * Lays out one buffer for the whole image and lets libjpeg decode straight into it through row
 * pointers.
 */
#include "tools/cjpeg-mod/picture.hpp"

namespace cjpeg {

Picture::Picture(JDIMENSION pictureWidth, JDIMENSION pictureHeight, int componentCount)
    : width(pictureWidth),
      height(pictureHeight),
      components(componentCount),
      samples(std::size_t{width} * static_cast<std::size_t>(components) * height) {
    const std::size_t rowBytes = std::size_t{width} * static_cast<std::size_t>(components);
    // The pointers refer into samples, which must not be resized afterwards. At width 100 with 3
    // components, row 2 starts at 600.
    rows.reserve(height);
    for (JDIMENSION r = 0; r < height; ++r) rows.push_back(samples.data() + rowBytes * r);
}

void DecodeWhole(jpeg_decompress_struct& decoder, ErrorTrap& trap, Picture& picture) {
    jpeg_start_decompress(&decoder);
    while (decoder.output_scanline < decoder.output_height) {
        // One call may deliver fewer rows than asked for; zero would make this loop endless.
        if (jpeg_read_scanlines(&decoder, picture.rows.data() + decoder.output_scanline,
                                decoder.output_height - decoder.output_scanline) == 0) {
            Fail(trap, "the decoder stopped early");
        }
    }
    jpeg_finish_decompress(&decoder);
}

}  // namespace cjpeg
