#pragma once
// The base quantisation tables that -quant-table chooses from, in natural
// (row-major) order, before quality scaling. Constant data; no state.
#include <array>

namespace cjpeg {

struct BaseTables {
    std::array<unsigned int, 64> luminance;
    std::array<unsigned int, 64> chrominance;
    // The luminance table's quality scaling is multiplied by this much.
    int luminanceScalePercent;
};

inline constexpr int kQuantTableCount = 10;

// index: 0 .. kQuantTableCount - 1.
const BaseTables& BaseQuantTables(int index);

}  // namespace cjpeg
