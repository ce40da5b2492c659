#pragma once
// Progressive output: the source is decoded whole, a few scan scripts are
// tried on a sample of the picture, and the whole picture is coded with the
// smallest layout of each component, from the trellis's coefficients unless
// the options ask for rounding. Single-threaded; blocks only on writing.
#include "app/util/error.hpp"
#include "tools/cjpeg-mod/jpeg_codec.hpp"
#include "tools/cjpeg-mod/options.hpp"
#include "tools/cjpeg-mod/output_plan.hpp"

namespace cjpeg {

// decoder: has read the header and has its output colour space set; trap is
// the one its errors go to.
[[nodiscard]] util::Error EncodeProgressive(const Options& options, ErrorTrap& trap, jpeg_decompress_struct& decoder,
                                            const OutputPlan& plan, int outputFd);

}  // namespace cjpeg
