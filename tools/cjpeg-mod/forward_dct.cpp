#include "tools/cjpeg-mod/forward_dct.hpp"

#include <cmath>
#include <numbers>

namespace cjpeg {
namespace {

// basis[u][x] = C(u) / 2 * cos((2x + 1) u pi / 16), C(0) = 1 / sqrt(2).
std::array<std::array<float, 8>, 8> makeDctBasis() {
    std::array<std::array<float, 8>, 8> basis{};
    for (int u = 0; u < 8; ++u) {
        const double scale = u == 0 ? std::sqrt(0.125) : 0.5;
        for (int x = 0; x < 8; ++x) {
            basis[u][x] = static_cast<float>(scale * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
        }
    }
    return basis;
}

const std::array<std::array<float, 8>, 8> kDctBasis = makeDctBasis();

// kDctBasisByPosition[x][u] = kDctBasis[u][x].
std::array<std::array<float, 8>, 8> transposed(const std::array<std::array<float, 8>, 8>& basis) {
    std::array<std::array<float, 8>, 8> result{};
    for (std::size_t u = 0; u < 8; ++u) {
        for (std::size_t x = 0; x < 8; ++x) result[x][u] = basis[u][x];
    }
    return result;
}

const std::array<std::array<float, 8>, 8> kDctBasisByPosition = transposed(kDctBasis);

}  // namespace

std::array<float, 64> ForwardDct(const std::array<float, 64>& samples) {
    // Rows first, then columns: 1024 multiplications instead of 4096. The
    // frequency is the innermost loop, so that the compiler codes eight
    // sums at once; each sum still adds its terms in the same order.
    std::array<float, 64> rows{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const float sample = samples[y * 8 + x];
            for (int u = 0; u < 8; ++u) rows[y * 8 + u] += kDctBasisByPosition[x][u] * sample;
        }
    }
    std::array<float, 64> coefficients{};
    for (int v = 0; v < 8; ++v) {
        for (int y = 0; y < 8; ++y) {
            const float basis = kDctBasis[v][y];
            for (int u = 0; u < 8; ++u) coefficients[v * 8 + u] += basis * rows[y * 8 + u];
        }
    }
    return coefficients;
}

}  // namespace cjpeg
