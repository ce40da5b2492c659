#pragma once
// Walks a PNG file's chunks from the signature to IEND without decoding
// them, to find where the image ends and, for a tool's output, to check
// every chunk's CRC. Keeps no state; blocks on the file.
#include <cstdint>

#include "app/util/result.hpp"

namespace img {

enum class ChunkCRCs { Checked, Skipped };

// The offset just past IEND's CRC, read from the file's start. Checked, every
// chunk's CRC must match its type and data, IEND's too ("PNG chunk IDAT: bad
// CRC"); Skipped, only the lengths are followed, so the walk reads a few
// bytes a chunk. Errors also for a missing signature, a length beyond 2^31 - 1
// and a file that ends before IEND does.
util::Result<std::uint64_t> PNGEnd(int fd, ChunkCRCs crcs);

}  // namespace img
