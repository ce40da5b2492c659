#include "tools/pngquant-mod/quality_guard.hpp"

#include "tools/pngquant-mod/banding_risk.hpp"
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
    // The previous settings' quantisation is most of the guard's cost. Where
    // too little of the mapping's blurred error lies in smooth gradients for
    // banding to cost more than its part of the allowance, it is not made.
    const BlurredPsnr psnr(image);
    const SmoothAreas smooth(image);
    const BlurredScore chosen = psnr.Score(mapped.Value(), &smooth);
    if (smooth.Judged() && BandingBoundDb(chosen.smoothErrorShare) < kBandingAllowanceDb) {
        return encoded(mapped.Value(), GuardChoice::kCannotBand, chosen.psnr, 0);
    }
    // A picture the previous settings could not quantise within the quality
    // range has no output to hold to: the settings' own one stands.
    auto before = Quantisation::Find(image, quality, previous->speed);
    if (!before.Ok()) {
        if (before.Error().exitCode != kQualityTooLow) return before.Error();
        return encoded(mapped.Value(), GuardChoice::kUnguarded, 0, 0);
    }
    auto previousOutput = before.Value().Map(previous->ditheringLevel);
    if (!previousOutput.Ok()) return previousOutput.Error();
    const double chosenPsnr = chosen.psnr;
    const double previousPsnr = psnr.Of(previousOutput.Value());
    const double floor = previousPsnr - kAllowedLossDb;
    if (chosenPsnr >= floor) return encoded(mapped.Value(), GuardChoice::kChosen, chosenPsnr, previousPsnr);
    mapped.Value().indices = {};

    // The settings' palette itself is what falls short where a gradient
    // bands (too few shades where the picture is smooth): the previous
    // palette is dithered less instead, which deflates better. Blurred PSNR
    // rises with the dithering level, so the least level that keeps the rule
    // gives the smallest file of the ones tried; the previous palette's full
    // dithering is its output, which keeps it.
    const float lowest = settings.ditheringLevel;
    const float highest = previous->ditheringLevel;
    const float levels[] = {lowest, lowest + (highest - lowest) / 3, lowest + 2 * (highest - lowest) / 3};
    for (const float level : levels) {
        auto candidate = before.Value().Map(level);
        if (!candidate.Ok()) return candidate.Error();
        const double candidatePsnr = psnr.Of(candidate.Value());
        if (candidatePsnr >= floor) {
            return encoded(candidate.Value(), GuardChoice::kPreviousPalette, candidatePsnr, previousPsnr);
        }
    }
    return encoded(previousOutput.Value(), GuardChoice::kPrevious, previousPsnr, previousPsnr);
}

}  // namespace pngquant_mod
