#include "tools/pngquant-mod/quantize.hpp"

#include <libimagequant.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace pngquant_mod {

namespace {

// Deleter types rather than function pointers: libimagequant's functions
// carry attributes that a pointer type would silently drop.
struct LiqFree {
    void operator()(liq_attr* attr) const { liq_attr_destroy(attr); }
    void operator()(liq_image* image) const { liq_image_destroy(image); }
    void operator()(liq_result* result) const { liq_result_destroy(result); }
};
using AttrPtr = std::unique_ptr<liq_attr, LiqFree>;
using ImagePtr = std::unique_ptr<liq_image, LiqFree>;
using ResultPtr = std::unique_ptr<liq_result, LiqFree>;

Failure liqFailure(std::string_view step, liq_error error, Quality quality = {}) {
    if (error == LIQ_QUALITY_TOO_LOW) {
        return Failure{kQualityTooLow, fmt::format("{}: cannot reach the minimum quality {}", step, quality.minimum)};
    }
    if (error == LIQ_OUT_OF_MEMORY) return Failure{kOutOfMemory, fmt::format("{}: out of memory", step)};
    return Failure{kInternalError, fmt::format("{}: libimagequant error {}", step, static_cast<int>(error))};
}

// Drops unused entries and moves the translucent ones to the front, renumbering the pixels.
void compactPalette(const liq_palette& source, IndexedImage& image) {
    std::array<bool, 256> used{};
    for (const std::uint8_t index : image.indices) used[index] = true;
    std::array<std::uint8_t, 256> renumber{};
    image.palette.clear();
    for (const bool wantTranslucent : {true, false}) {
        for (unsigned entry = 0; entry < source.count; ++entry) {
            const liq_color& color = source.entries[entry];
            if (!used[entry] || (color.a < 255) != wantTranslucent) continue;
            renumber[entry] = static_cast<std::uint8_t>(image.palette.size());
            image.palette.push_back(PaletteColor{color.r, color.g, color.b, color.a});
        }
    }
    for (std::uint8_t& index : image.indices) index = renumber[index];
}

}  // namespace

Result<IndexedImage> Quantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings) {
    AttrPtr attr(liq_attr_create());
    if (!attr) return Failure{kOutOfMemory, "quantize: out of memory"};
    if (const liq_error error = liq_set_speed(attr.get(), settings.speed); error != LIQ_OK) {
        return liqFailure("quantize", error);
    }
    if (const liq_error error = liq_set_quality(attr.get(), quality.minimum, quality.maximum); error != LIQ_OK) {
        return liqFailure("quantize", error);
    }

    ImagePtr input(liq_image_create_rgba(attr.get(), image.pixels.data(), static_cast<int>(image.width),
                                         static_cast<int>(image.height), image.gamma));
    if (!input) return Failure{kOutOfMemory, "quantize: cannot take the image"};

    liq_result* rawResult = nullptr;
    if (const liq_error error = liq_image_quantize(input.get(), attr.get(), &rawResult); error != LIQ_OK) {
        return liqFailure("quantize", error, quality);
    }
    ResultPtr result(rawResult);
    if (const liq_error error = liq_set_dithering_level(result.get(), settings.ditheringLevel); error != LIQ_OK) {
        return liqFailure("dither", error);
    }

    IndexedImage indexed;
    indexed.width = image.width;
    indexed.height = image.height;
    indexed.indices.resize(std::size_t{image.width} * image.height);
    if (const liq_error error =
            liq_write_remapped_image(result.get(), input.get(), indexed.indices.data(), indexed.indices.size());
        error != LIQ_OK) {
        return liqFailure("remap", error, quality);
    }
    // Remapping refines the palette, so it is read only afterwards.
    const liq_palette* palette = liq_get_palette(result.get());
    if (palette == nullptr) return Failure{kInternalError, "remap: no palette"};
    compactPalette(*palette, indexed);
    return indexed;
}

}  // namespace pngquant_mod
