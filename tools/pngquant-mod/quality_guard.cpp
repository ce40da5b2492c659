#include "tools/pngquant-mod/quality_guard.hpp"

#include <span>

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
    // deflate better: on either palette the least dithering between the two
    // settings' that keeps the rule is taken, and of those the smaller file.
    // Blurred PSNR rises with the dithering level, so a palette whose full
    // dithering falls short (too few shades where the picture is smooth) is
    // given up after that one mapping; the previous palette's full dithering
    // is its output, which keeps the rule.
    const float lowest = settings.ditheringLevel;
    const float highest = previous->ditheringLevel;
    const float between[] = {lowest + (highest - lowest) / 3, lowest + 2 * (highest - lowest) / 3};
    const auto tryMapping = [&](Quantisation& palette, float level, GuardChoice choice) -> Result<bool> {
        auto candidate = palette.Map(level);
        if (!candidate.Ok()) return candidate.Error();
        const double candidatePsnr = psnr.Of(candidate.Value());
        if (candidatePsnr < floor) return false;
        auto file = encoded(candidate.Value(), choice, candidatePsnr, previousPsnr);
        if (!file.Ok()) return file.Error();
        if (file.Value().encoded.size() < kept.Value().encoded.size()) kept = std::move(file);
        return true;
    };
    const auto leastDithering = [&](Quantisation& palette, std::span<const float> levels,
                                    GuardChoice choice) -> Failure {
        for (const float level : levels) {
            auto held = tryMapping(palette, level, choice);
            if (!held.Ok()) return held.Error();
            if (held.Value()) break;
        }
        return {};
    };
    auto fullyHeld = tryMapping(found.Value(), highest, GuardChoice::kChosenPalette);
    if (!fullyHeld.Ok()) return fullyHeld.Error();
    if (fullyHeld.Value()) {
        if (Failure failure = leastDithering(found.Value(), between, GuardChoice::kChosenPalette)) return failure;
    }
    const float previousLevels[] = {lowest, between[0], between[1]};
    if (Failure failure = leastDithering(before.Value(), previousLevels, GuardChoice::kPreviousPalette)) return failure;
    return kept;
}

}  // namespace pngquant_mod
