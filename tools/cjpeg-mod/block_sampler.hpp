#pragma once
// The samples of one 8x8 block of one output component, taken from the
// decoded picture the way libjpeg prepares them for its DCT: converted to
// the stored colour space, averaged down to the component's sampling, and
// carried past the picture's right and bottom edges by repeating its last
// column and row. Reads the picture; holds no state of its own.
#include <array>
#include <span>

#include "tools/cjpeg-mod/picture.hpp"

namespace cjpeg {

struct ComponentSampling {
    int horizontal;
    int vertical;
};

class BlockSampler {
public:
    // sampling: each output component's factors, which must divide the
    // largest ones; picture holds samples in the pixels colour space.
    BlockSampler(const Picture& picture, J_COLOR_SPACE pixels, J_COLOR_SPACE store,
                 std::span<const ComponentSampling> sampling);

    // Level-shifted (sample - 128), row after row.
    std::array<float, 64> Block(int component, JDIMENSION blockRow, JDIMENSION blockColumn) const;

private:
    float sampleAt(int component, JDIMENSION x, JDIMENSION y) const;

    const Picture& picture_;
    bool convertRgb_;
    // Picture pixels per component sample, across and down.
    std::array<int, 4> stepAcross_{};
    std::array<int, 4> stepDown_{};
};

}  // namespace cjpeg
