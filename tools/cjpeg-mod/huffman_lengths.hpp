#pragma once
// The code lengths of the optimal JPEG Huffman table for a set of symbol
// counts: a Huffman code limited to 16 bits with no code of all ones, built
// the way the JPEG standard lays out. Pure function.
#include <array>
#include <cstdint>

namespace cjpeg {

// 0 for a symbol that does not occur.
std::array<std::uint8_t, 256> HuffmanCodeLengths(const std::array<std::uint64_t, 256>& counts);

}  // namespace cjpeg
