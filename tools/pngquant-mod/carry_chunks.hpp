#pragma once
// Puts the input file's colour information and its other portable metadata
// into the file that we encoded, as the input's own chunk bytes.
#include <cstdint>
#include <span>
#include <vector>

namespace pngquant_mod {

// encoded: our IHDR, PLTE, tRNS, IDAT, IEND. The result has, byte for byte,
// the input's sRGB, gAMA, cHRM and iCCP chunks (those whose CRC checks, in the
// input's order) right after IHDR, and the input's safe-to-copy ancillary
// chunks (pHYs, text, eXIf, ...) and tIME kept on their side of PLTE and IDAT. Every
// other chunk of the input is dropped: it describes pixels or a palette that
// the output no longer has.
std::vector<std::uint8_t> CarryChunks(std::span<const std::uint8_t> input, std::span<const std::uint8_t> encoded);

}  // namespace pngquant_mod
