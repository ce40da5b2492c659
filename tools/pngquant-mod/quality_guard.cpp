#include "tools/pngquant-mod/quality_guard.hpp"

#include "tools/pngquant-mod/blurred_psnr.hpp"
#include "tools/pngquant-mod/png_encode.hpp"

namespace pngquant_mod {

namespace {

Result<GuardedImage> encoded(const IndexedImage& image, GuardChoice choice, double psnr, double previousPsnr) {
    auto bytes = EncodeIndexedPNG(image);
    if (!bytes.Ok()) return bytes.Error();
    return GuardedImage{std::move(bytes.Value()), choice, psnr, previousPsnr};
}

}  // namespace

Result<GuardedImage> GuardedQuantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings,
                                     std::optional<QuantizeSettings> previous) {
    auto found = Quantisation::Find(image, quality, settings.speed);
    if (!found.Ok()) return found.Error();
    auto mapped = found.Value().Map(settings.ditheringLevel);
    if (!mapped.Ok()) return mapped.Error();
    if (!previous || *previous == settings) return encoded(mapped.Value(), GuardChoice::kUnguarded, 0, 0);
    // A picture the previous settings could not quantise within the quality
    // range has no output to hold to: the settings' own one stands.
    auto before = Quantisation::Find(image, quality, previous->speed);
    if (!before.Ok()) {
        if (before.Error().exitCode != kQualityTooLow) return before.Error();
        return encoded(mapped.Value(), GuardChoice::kUnguarded, 0, 0);
    }
    auto previousOutput = before.Value().Map(previous->ditheringLevel);
    if (!previousOutput.Ok()) return previousOutput.Error();
    const BlurredPsnr psnr(image);
    const double chosenPsnr = psnr.Of(mapped.Value());
    const double previousPsnr = psnr.Of(previousOutput.Value());
    const double floor = previousPsnr - kAllowedLossDb;
    if (chosenPsnr >= floor) return encoded(mapped.Value(), GuardChoice::kChosen, chosenPsnr, previousPsnr);
    mapped.Value().indices = {};

    auto kept = encoded(previousOutput.Value(), GuardChoice::kPrevious, previousPsnr, previousPsnr);
    if (!kept.Ok()) return kept;
    previousOutput.Value().indices = {};
    // Less dithering than the previous settings' leaves smoother areas that
    // deflate better: the first level between the chosen one and theirs that
    // keeps the rule is tried on either palette, and the smallest file kept.
    // Where the chosen palette is the cause (too few shades where the picture
    // is smooth), only the previous one's does.
    const float lowest = settings.ditheringLevel;
    const float highest = previous->ditheringLevel;
    const float levels[] = {lowest, lowest + (highest - lowest) / 3, lowest + 2 * (highest - lowest) / 3, highest};
    for (Quantisation* palette : {&found.Value(), &before.Value()}) {
        const bool chosenPalette = palette == &found.Value();
        for (const float level : levels) {
            // The chosen mapping and the previous output were measured above.
            if (chosenPalette ? level == lowest : level == highest) continue;
            auto candidate = palette->Map(level);
            if (!candidate.Ok()) return candidate.Error();
            const double candidatePsnr = psnr.Of(candidate.Value());
            if (candidatePsnr < floor) continue;
            const GuardChoice choice = chosenPalette ? GuardChoice::kChosenPalette : GuardChoice::kPreviousPalette;
            auto file = encoded(candidate.Value(), choice, candidatePsnr, previousPsnr);
            if (!file.Ok()) return file;
            if (file.Value().encoded.size() < kept.Value().encoded.size()) kept = std::move(file);
            break;
        }
    }
    return kept;
}

}  // namespace pngquant_mod
