#include "tools/pngquant-mod/lossless_encoding.hpp"

#include <optional>

#include "tools/pngquant-mod/exact_palette.hpp"
#include "tools/pngquant-mod/png_encode.hpp"

namespace pngquant_mod {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps candidate when it is the first or smaller than what was kept.
Failure keepSmaller(std::optional<Bytes>& kept, Result<Bytes> candidate) {
    if (!candidate.Ok()) return candidate.Error();
    if (!kept || candidate.Value().size() < kept->size()) kept = std::move(candidate.Value());
    return {};
}

}  // namespace

Result<Bytes> EncodeLossless(IndexedImage exact, std::span<const PaletteColor> inputPalette) {
    // Unfiltered, the order of the entries hardly changes the size, and the
    // input's own order is the one its author chose; filtered, the input's
    // order may already suit prediction, and a luma order often does (grey
    // ramps, gradients), so both are tried. Our advpng and advdef keep the
    // filters chosen here and only deflate the rows again.
    std::optional<Bytes> smallest;
    if (!inputPalette.empty()) exact = InGivenOrder(std::move(exact), inputPalette);
    for (const Filtering filtering : {Filtering::kNone, Filtering::kAdaptive}) {
        if (Failure failure = keepSmaller(smallest, EncodeIndexedPNG(exact, filtering))) return failure;
    }
    // Then the order and filter that a ranking of several chooses.
    if (Failure failure = keepSmaller(smallest, EncodeIndexedPNG(exact, Filtering::kChosen))) return failure;
    exact = InLumaOrder(std::move(exact));
    if (Failure failure = keepSmaller(smallest, EncodeIndexedPNG(exact, Filtering::kAdaptive))) return failure;
    return std::move(*smallest);
}

}  // namespace pngquant_mod
