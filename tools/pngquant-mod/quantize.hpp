#pragma once
// Reduces an RGBA image to a palette of at most 256 colours with libimagequant,
// dithered, giving up when the quality floor cannot be met.
#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"
#include "tools/pngquant-mod/options.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_mod {

// libimagequant's settings that the command line leaves alone; the defaults
// are the tool's (bench/pngquant_settings measures the alternatives).
struct QuantizeSettings {
    // 1 (slowest, most thorough) to 10.
    int speed = 4;
    // 0 (none) to 1 (full Floyd-Steinberg).
    float ditheringLevel = 1.0f;
};

Result<IndexedImage> Quantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings = {});

}  // namespace pngquant_mod
