#pragma once
// The source decoded whole, in the colour space the output plan chose for the
// pixels, for coding more than once. Owns its samples; no state beyond them.
#include <cstddef>
#include <cstdio>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE undeclared.
#include <jpeglib.h>

#include "tools/cjpeg-mod/jpeg_codec.hpp"

namespace cjpeg {

struct Picture {
    Picture(JDIMENSION pictureWidth, JDIMENSION pictureHeight, int componentCount);
    JDIMENSION width;
    JDIMENSION height;
    int components;
    // Interleaved samples, row after row.
    std::vector<JSAMPLE> samples;
    std::vector<JSAMPROW> rows;
};

// Runs under Trapped: decoder has read the header and has its output colour
// space set; picture was made for its output size.
void DecodeWhole(jpeg_decompress_struct& decoder, ErrorTrap& trap, Picture& picture);

}  // namespace cjpeg
