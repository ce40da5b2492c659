/*
 * Finds a palette with libimagequant and maps the picture onto it, in two stages. Find configures
 * the library, wraps the caller's pixels and quantises; Map then dithers and remaps from that
 * result, and may be called again at another level. The library's handles stay together in State
 * between the calls. Map changes the shared result, so calls on one object must not overlap.
 */
#include "tools/pngquant-mod/quantize.hpp"

#include <libimagequant.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace pngquant_mod {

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

namespace {

// A missed quality minimum keeps its own code because GuardedQuantize tests for it: there it means
// no previous output to compare with, where other errors end the run.
Failure liqFailure(std::string_view step, liq_error error, Quality quality = {}) {
    if (error == LIQ_QUALITY_TOO_LOW) {
        return Failure{kQualityTooLow, fmt::format("{}: cannot reach the minimum quality {}", step, quality.minimum)};
    }
    if (error == LIQ_OUT_OF_MEMORY) return Failure{kOutOfMemory, fmt::format("{}: out of memory", step)};
    return Failure{kInternalError, fmt::format("{}: libimagequant error {}", step, static_cast<int>(error))};
}

// Drops unused entries and moves the translucent ones to the front, renumbering the pixels.
void compactPalette(const liq_palette& source, IndexedImage& image) {
    // With 256 slots, any byte is a valid subscript.
    std::array<bool, 256> used{};
    for (const std::uint8_t index : image.indices) used[index] = true;
    std::array<std::uint8_t, 256> renumber{};
    image.palette.clear();
    // Two passes keep the library's order within each group. With alphas 255, 128, 255, 0 and
    // entry 2 unused, the new order is 1, 3, 0, so renumber[1] is 0, renumber[3] is 1 and
    // renumber[0] is 2. A tRNS chunk then needs to cover only the first two entries.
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

// Members are destroyed in reverse order, so the result and the image are freed before the
// attributes they were made from.
struct Quantisation::State {
    AttrPtr attr;
    ImagePtr input;
    ResultPtr result;
    Quality quality;
};

Quantisation::Quantisation(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it. A moved-from object has a null state_, so Map must not be called on it.
Quantisation::Quantisation(Quantisation&&) noexcept = default;
Quantisation& Quantisation::operator=(Quantisation&&) noexcept = default;
Quantisation::~Quantisation() = default;

Result<Quantisation> Quantisation::Find(const RGBAImage& image, Quality quality, int speed) {
    auto state = std::make_unique<State>();
    state->quality = quality;
    state->attr.reset(liq_attr_create());
    if (!state->attr) return Failure{kOutOfMemory, "quantize: out of memory"};
    if (const liq_error error = liq_set_speed(state->attr.get(), speed); error != LIQ_OK) {
        return liqFailure("quantize", error);
    }
    // The range has to be set before quantising, which reads it from attr. A minimum above the
    // maximum is refused here and reported as kInternalError.
    if (const liq_error error = liq_set_quality(state->attr.get(), quality.minimum, quality.maximum); error != LIQ_OK) {
        return liqFailure("quantize", error);
    }

    // The library keeps a pointer to these pixels instead of copying them, and Map reads them
    // again through input. A gamma of 0 selects its default.
    state->input.reset(liq_image_create_rgba(state->attr.get(), image.pixels.data(), static_cast<int>(image.width),
                                             static_cast<int>(image.height), image.gamma));
    if (!state->input) return Failure{kOutOfMemory, "quantize: cannot take the image"};

    liq_result* rawResult = nullptr;
    // The quality minimum is enforced here, so this call passes quality on for the message.
    if (const liq_error error = liq_image_quantize(state->input.get(), state->attr.get(), &rawResult);
        error != LIQ_OK) {
        return liqFailure("quantize", error, quality);
    }
    state->result.reset(rawResult);
    Quantisation found(std::move(state));
    found.width_ = image.width;
    found.height_ = image.height;
    return found;
}

Result<IndexedImage> Quantisation::Map(float ditheringLevel) {
    // The level must be set before remapping, which applies it; one outside 0 to 1 is refused.
    if (const liq_error error = liq_set_dithering_level(state_->result.get(), ditheringLevel); error != LIQ_OK) {
        return liqFailure("dither", error);
    }
    IndexedImage indexed;
    indexed.width = width_;
    indexed.height = height_;
    // One byte a pixel, whatever bit depth is written later; the widening keeps the product from
    // wrapping at 32 bits.
    indexed.indices.resize(std::size_t{width_} * height_);
    if (const liq_error error = liq_write_remapped_image(state_->result.get(), state_->input.get(),
                                                         indexed.indices.data(), indexed.indices.size());
        error != LIQ_OK) {
        return liqFailure("remap", error, state_->quality);
    }
    // Remapping refines the palette, so it is read only afterwards.
    const liq_palette* palette = liq_get_palette(state_->result.get());
    if (palette == nullptr) return Failure{kInternalError, "remap: no palette"};
    // The palette still belongs to result, so its entries are copied out before another Map or the
    // destructor can change or free them.
    compactPalette(*palette, indexed);
    return indexed;
}

Result<IndexedImage> Quantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings) {
    auto found = Quantisation::Find(image, quality, settings.speed);
    if (!found.Ok()) return found.Error();
    // The mapped image holds its own indices and palette, so it outlives found.
    return found.Value().Map(settings.ditheringLevel);
}

}  // namespace pngquant_mod
