#pragma once
// The image data of a PNG: its size as the header gives it, inflating it
// from the IDAT stream, and deflating it again as it is given. No state
// between calls; compressing is the one slow step.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/util/result.hpp"
#include "tools/png-deflate/options.hpp"
#include "tools/png-deflate/png_file.hpp"

namespace png_deflate {

// The bytes the header's image takes filtered: one filter byte and the packed
// samples for each row, of each of the seven passes when interlaced. An error
// past kMaxFilteredBytes.
util::Result<std::size_t> FilteredSize(const ImageHeader& header);

struct InflatedImage {
    // The filtered rows.
    std::vector<std::uint8_t> rows;
    // How much of the stream the zlib data took; bytes after it are ignored.
    std::size_t streamBytes = 0;
};

// Inflates the zlib stream of the IDAT chunks; an error when it is corrupt,
// holds more or fewer bytes than the header asks for, or has a row with an
// unknown filter type.
util::Result<InflatedImage> InflateImageData(const ImageHeader& header, std::span<const std::uint8_t> stream);

// The rows as a zlib stream, at libdeflate's level for the effort: 6, 9 or 12
// (-1, -2, -3). At -3, small images also try levels 10 and 11 and keep the
// smallest; -4 tries those on every image.
std::vector<std::uint8_t> DeflateImageData(std::span<const std::uint8_t> rows, Effort effort);

// The length the rows take deflated at libdeflate's level (1 to 12), to rank
// ways of filtering them by at a quicker level than the final one.
std::size_t DeflatedSize(std::span<const std::uint8_t> rows, int level);

}  // namespace png_deflate
