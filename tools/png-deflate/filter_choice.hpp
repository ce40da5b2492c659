#pragma once
// The image data deflated with the filtering that deflates smallest of those
// tried: the file's own and each that filters.hpp makes, ranked by quick
// deflates of a sample of the rows; the leader is deflated at the effort's
// level when it comes near the file's own, which always is, so the stream is
// never longer than deflating the rows as they stand. No state between calls;
// the one slow step of advpng and advdef.
#include <cstdint>
#include <span>
#include <vector>

#include "tools/png-deflate/options.hpp"
#include "tools/png-deflate/png_file.hpp"

namespace png_deflate {

// rows as InflateImageData gives them. A zlib stream of rows that decode to
// the same samples.
std::vector<std::uint8_t> DeflateWithBestFiltering(const ImageHeader& header, std::span<const std::uint8_t> rows,
                                                   Effort effort);

}  // namespace png_deflate
