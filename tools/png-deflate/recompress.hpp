#pragma once
// What advpng and advdef make of one PNG file's bytes: the new file, built in
// memory. Deciding whether to write it is the caller's. No state, no I/O.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/util/result.hpp"
#include "tools/png-deflate/options.hpp"

namespace png_deflate {

enum class Tool {
    // Keeps IHDR, PLTE, tRNS, IDAT and IEND, as advancecomp's advpng does,
    // and unlike it the owner's metadata (tEXt, zTXt, iTXt, tIME, eXIf), byte
    // for byte, in order and where each stood.
    kAdvpng,
    // Keeps every chunk other than IDAT byte for byte and in order, as advancecomp's advdef does.
    kAdvdef,
};

struct Recompressed {
    // The smallest file made: the image data as one IDAT where the first
    // stood, holding our stream (its rows filtered as deflates smallest, the
    // same pixels) or the file's own, whichever is shorter.
    std::vector<std::uint8_t> file;
    // The size the file would have with our stream in it, for the report when
    // nothing shrinks.
    std::size_t withNewStream = 0;
};

// An error when the bytes are not a PNG, are truncated or corrupt, or (advpng)
// hold a critical chunk that it does not know and so cannot drop.
// strip: the owner's metadata (tEXt, zTXt, iTXt, tIME, eXIf) is dropped too.
util::Result<Recompressed> Recompress(std::span<const std::uint8_t> file, Tool tool, Effort effort, bool strip = false);

}  // namespace png_deflate
