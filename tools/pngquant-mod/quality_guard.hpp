#pragma once
// The quantiser's promise that no picture looks worse than under its previous
// settings: where the chosen dithering loses more than half a decibel of
// blurred PSNR against them (smooth gradients that band), another mapping is
// taken. Computation on memory only.
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/options.hpp"
#include "tools/pngquant-mod/png_decode.hpp"
#include "tools/pngquant-mod/quantize.hpp"

namespace pngquant_mod {

// libimagequant's default speed and pngquant's full dithering.
inline constexpr QuantizeSettings kPreviousSettings{.speed = 4, .ditheringLevel = 1.0f};
// The most blurred PSNR a picture may lose against kPreviousSettings.
inline constexpr double kAllowedLossDb = 0.5;

enum class GuardChoice {
    kChosen,           // the settings' own mapping kept the rule
    kCannotBand,       // the settings' own mapping: too little of its error in smooth gradients to band
    kPreviousPalette,  // the previous settings' palette, dithered less
    kPrevious,         // the previous settings' output
    kUnguarded,        // no previous settings to hold to
};

struct GuardedImage {
    // The palette file as EncodeIndexedPNG writes it.
    std::vector<std::uint8_t> encoded;
    GuardChoice choice = GuardChoice::kUnguarded;
    // Blurred PSNR of what was kept and of the previous settings' output;
    // both 0 when unguarded, the second when the previous output was not made.
    double blurredPsnr = 0;
    double previousBlurredPsnr = 0;
};

// image quantised with settings and encoded; with previous given (and
// different) and a mapping that may band (BandingBoundDb of the share of
// its blurred error in SmoothAreas at least kBandingAllowanceDb), held to
// within kAllowedLossDb of previous's blurred PSNR: when settings' mapping falls
// short, previous's palette at the least dithering between the two settings'
// that keeps the rule, else previous's own output.
Result<GuardedImage> GuardedQuantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings,
                                     std::optional<QuantizeSettings> previous = kPreviousSettings);

}  // namespace pngquant_mod
