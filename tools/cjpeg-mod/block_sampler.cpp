/*
 * Turns the picture's interleaved rows into 8x8 blocks of floats, one output component at a time.
 * The constructor reduces the sampling factors to whole pixel steps, and Block picks its path from
 * them: a direct copy when a sample is one unconverted pixel, otherwise an average of sampleAt
 * over the rectangle of pixels that a sample covers. The picture is held by reference, so it must
 * outlive the sampler.
 */
#include "tools/cjpeg-mod/block_sampler.hpp"

#include <algorithm>

namespace cjpeg {

BlockSampler::BlockSampler(const Picture& picture, J_COLOR_SPACE pixels, J_COLOR_SPACE store,
                           std::span<const ComponentSampling> sampling)
    : picture_(picture), convertRgb_(pixels == JCS_RGB && store == JCS_YCbCr) {
    int maxAcross = 1;
    int maxDown = 1;
    for (const ComponentSampling& factors : sampling) {
        maxAcross = std::max(maxAcross, factors.horizontal);
        maxDown = std::max(maxDown, factors.vertical);
    }
    // With factors 2x2, 1x1, 1x1 the largest are 2, so the first component steps by 1 pixel and
    // the others by 2 each way. Slots without a component keep step 0, so Block must not be asked
    // for them.
    for (std::size_t c = 0; c < sampling.size() && c < stepAcross_.size(); ++c) {
        stepAcross_[c] = maxAcross / sampling[c].horizontal;
        stepDown_[c] = maxDown / sampling[c].vertical;
    }
}

// Past the edges the last column and row repeat.
float BlockSampler::sampleAt(int component, JDIMENSION x, JDIMENSION y) const {
    // JDIMENSION is unsigned, so height - 1 and width - 1 need a picture of at least one row and
    // one column.
    const JSAMPLE* pixel = picture_.rows[std::min(y, picture_.height - 1)] +
                           std::size_t{std::min(x, picture_.width - 1)} * static_cast<std::size_t>(picture_.components);
    if (!convertRgb_) return pixel[component];
    // JFIF's YCbCr, kept unrounded.
    const float red = pixel[0];
    const float green = pixel[1];
    const float blue = pixel[2];
    switch (component) {
        // The weights here add up to 1 and those of the two chroma rows to 0, so a grey pixel of
        // 100, 100, 100 gives about 100, 128, 128.
        case 0: return 0.299f * red + 0.587f * green + 0.114f * blue;
        case 1: return -0.168735892f * red - 0.331264108f * green + 0.5f * blue + 128.0f;
        default: return 0.5f * red - 0.418687589f * green - 0.081312411f * blue + 128.0f;
    }
}

std::array<float, 64> BlockSampler::Block(int component, JDIMENSION blockRow, JDIMENSION blockColumn) const {
    const auto c = static_cast<std::size_t>(component);
    const auto across = static_cast<JDIMENSION>(stepAcross_[c]);
    const auto down = static_cast<JDIMENSION>(stepDown_[c]);
    std::array<float, 64> block;
    if (across == 1 && down == 1 && !convertRgb_) {
        // The common case, one pixel a sample, read row by row.
        const auto stride = static_cast<std::size_t>(picture_.components);
        for (JDIMENSION row = 0; row < 8; ++row) {
            const JSAMPLE* line = picture_.rows[std::min(blockRow * 8 + row, picture_.height - 1)] + component;
            for (JDIMENSION column = 0; column < 8; ++column) {
                const JDIMENSION x = std::min(blockColumn * 8 + column, picture_.width - 1);
                block[row * 8 + column] = static_cast<float>(line[x * stride]) - 128.0f;
            }
        }
        return block;
    }
    // With steps of 2x2 the share is 0.25: pixels 100, 102, 104 and 106 sum to 412, and the sample
    // becomes 103 - 128 = -25.
    const float share = 1.0f / static_cast<float>(across * down);
    for (JDIMENSION row = 0; row < 8; ++row) {
        const JDIMENSION top = (blockRow * 8 + row) * down;
        for (JDIMENSION column = 0; column < 8; ++column) {
            const JDIMENSION left = (blockColumn * 8 + column) * across;
            float sum = 0;
            for (JDIMENSION dy = 0; dy < down; ++dy) {
                for (JDIMENSION dx = 0; dx < across; ++dx) sum += sampleAt(component, left + dx, top + dy);
            }
            block[row * 8 + column] = sum * share - 128.0f;
        }
    }
    return block;
}

}  // namespace cjpeg
