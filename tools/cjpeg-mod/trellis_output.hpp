#pragma once
// Output whose coefficients cjpeg-mod quantises itself with the trellis, in
// place of libjpeg's DCT and rounding. The picture is transformed twice:
// first rounded, to count the symbols that set the rates, then quantised
// with the trellis, the DC levels of each component chosen along the chain of
// differences they are coded as, luma's block ends priced by the progressive
// scans the encoder was configured with, if any; libjpeg codes the result
// with those scans and Huffman choice. Holds the coefficients of the
// whole picture (two bytes per sample of every component) in the encoder's
// memory pool.
#include "tools/cjpeg-mod/jpeg_codec.hpp"
#include "tools/cjpeg-mod/output_plan.hpp"
#include "tools/cjpeg-mod/picture.hpp"

namespace cjpeg {

// encoder: configured for the picture by Configure, with its scan script or
// Huffman choice set and its destination attached; the plan's markers are
// written too. False when libjpeg failed, with trap.message saying why.
[[nodiscard]] bool WriteTrellisCoded(jpeg_compress_struct& encoder, ErrorTrap& trap, const Picture& picture,
                                     const OutputPlan& plan);

}  // namespace cjpeg
