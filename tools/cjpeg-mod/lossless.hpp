#pragma once
// The lossless mode: the source's quantised DCT coefficients copied as they
// are into a progressive JPEG with optimised Huffman tables, so that every
// decoder gives back exactly the pixels it gave before. Single-threaded.
#include "app/util/error.hpp"
#include "tools/cjpeg-mod/jpeg_codec.hpp"
#include "tools/cjpeg-mod/options.hpp"
#include "tools/cjpeg-mod/output_plan.hpp"

namespace cjpeg {

// decoder: has read the header of the source, under trap.
[[nodiscard]] util::Error TranscodeLossless(const Options& options, ErrorTrap& trap, jpeg_decompress_struct& decoder,
                                            const OutputPlan& plan, int outputFd);

}  // namespace cjpeg
