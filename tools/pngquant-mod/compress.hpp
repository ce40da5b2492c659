#pragma once
// One input file's bytes to the output file's bytes: decode, quantise (or keep
// the exact colours when that is smaller), encode, carry the colour chunks
// over. Computation on memory only; the benchmarks call it with other settings.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/options.hpp"
#include "tools/pngquant-mod/quality_guard.hpp"
#include "tools/pngquant-mod/quantize.hpp"

namespace pngquant_mod {

// What the quantiser's output is held to.
struct Guard {
    // None: settings' mapping as it comes (for benchmarks of the settings).
    std::optional<QuantizeSettings> previous = kPreviousSettings;
    // When given, told what the guard chose.
    GuardedImage* report = nullptr;
};

// name is only used in messages.
Result<std::vector<std::uint8_t>> Compress(std::span<const std::uint8_t> input, std::string_view name, Quality quality,
                                           const QuantizeSettings& settings = {}, const Guard& guard = {});

}  // namespace pngquant_mod
