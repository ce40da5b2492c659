#include "tools/pngquant-mod/quality_guard.hpp"

#include "tools/pngquant-mod/blurred_psnr.hpp"
#include "tools/pngquant-mod/png_encode.hpp"

namespace pngquant_mod {

Result<GuardedImage> GuardedQuantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings,
                                     std::optional<QuantizeSettings> previous) {
    auto found = Quantisation::Find(image, quality, settings.speed);
    if (!found.Ok()) return found.Error();
    auto mapped = found.Value().Map(settings.ditheringLevel);
    if (!mapped.Ok()) return mapped.Error();
    GuardedImage kept;
    if (!previous || *previous == settings) {
        auto encoded = EncodeIndexedPNG(mapped.Value());
        if (!encoded.Ok()) return encoded.Error();
        kept.encoded = std::move(encoded.Value());
        return kept;
    }
    // A picture the previous settings could not quantise within the quality
    // range has no output to hold to: the settings' own one stands.
    auto before = Quantize(image, quality, *previous);
    if (!before.Ok() && before.Error().exitCode != kQualityTooLow) return before.Error();
    const BlurredPsnr psnr(image);
    const double chosenPsnr = psnr.Of(mapped.Value());
    const double previousPsnr = before.Ok() ? psnr.Of(before.Value()) : 0;
    kept.previousBlurredPsnr = previousPsnr;
    const double floor = previousPsnr - kAllowedLossDb;
    if (!before.Ok() || chosenPsnr >= floor) {
        auto encoded = EncodeIndexedPNG(mapped.Value());
        if (!encoded.Ok()) return encoded.Error();
        kept.encoded = std::move(encoded.Value());
        kept.choice = before.Ok() ? GuardChoice::kChosen : GuardChoice::kUnguarded;
        kept.blurredPsnr = chosenPsnr;
        return kept;
    }
    mapped.Value().indices = {};
    auto encodedBefore = EncodeIndexedPNG(before.Value());
    if (!encodedBefore.Ok()) return encodedBefore.Error();
    kept.encoded = std::move(encodedBefore.Value());
    kept.choice = GuardChoice::kPrevious;
    kept.blurredPsnr = previousPsnr;
    if (settings.ditheringLevel < 1.0f) {
        before.Value().indices = {};
        auto full = found.Value().Map(1.0f);
        if (!full.Ok()) return full.Error();
        const double fullPsnr = psnr.Of(full.Value());
        if (fullPsnr >= floor) {
            auto encoded = EncodeIndexedPNG(full.Value());
            if (!encoded.Ok()) return encoded.Error();
            if (encoded.Value().size() < kept.encoded.size()) {
                kept.encoded = std::move(encoded.Value());
                kept.choice = GuardChoice::kFullDithering;
                kept.blurredPsnr = fullPsnr;
            }
        }
    }
    return kept;
}

}  // namespace pngquant_mod
