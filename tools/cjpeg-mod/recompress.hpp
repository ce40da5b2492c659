#pragma once
// Re-encodes one JPEG held in memory with the given options and writes the new
// JPEG to a file descriptor, keeping the Exif segment (less its thumbnail), the
// ICC profile, XMP, IPTC/Photoshop, comments and the Adobe segment.
// Single-threaded; blocks only on writing the output.
#include <span>

#include "app/util/error.hpp"
#include "tools/cjpeg-mod/options.hpp"

namespace cjpeg {

// options.path names the input in messages only. On failure the output may
// have received part of a stream.
[[nodiscard]] util::Error Recompress(const Options& options, std::span<const unsigned char> input, int outputFd);

}  // namespace cjpeg
