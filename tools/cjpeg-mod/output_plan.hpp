#pragma once
// How the output of one run is made from its source: the colour spaces the
// pixels travel and are stored in, what of the source's header and markers is
// carried over, and the encoder settings the options ask for. Built once per
// run from the source's header, read-only afterwards.
#include <cstddef>
#include <cstdio>
#include <optional>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE undeclared.
#include <jpeglib.h>

#include "tools/cjpeg-mod/options.hpp"

namespace cjpeg {

struct ColourPlan {
    // Decoded to and encoded from.
    J_COLOR_SPACE pixels;
    // Written in the output file.
    J_COLOR_SPACE store;
};

struct Marker {
    int code;
    std::vector<JOCTET> data;
};

struct OutputPlan {
    ColourPlan colour;
    bool writeJfif;
    UINT8 densityUnit;
    UINT16 xDensity;
    UINT16 yDensity;
    std::vector<Marker> markers;
};

// From a decoder that has read the header; nullopt for a colour space that
// is not handled (anything but grey, YCbCr, RGB, CMYK and YCCK). The
// options say whether the coefficients are copied (lossless) and which
// markers go (strip).
std::optional<OutputPlan> PlanOutput(const jpeg_decompress_struct& decoder, const Options& options);

int ComponentsOf(J_COLOR_SPACE space);

// Both run under Trapped: libjpeg may fail inside them.
void Configure(jpeg_compress_struct& encoder, JDIMENSION width, JDIMENSION height, const OutputPlan& plan,
               const Options& options);
// The header's JFIF, Adobe and density fields as the plan says (Configure
// sets them too; a lossless copy takes the rest from the source).
void ConfigureHeader(jpeg_compress_struct& encoder, const OutputPlan& plan);
void WriteMarkers(jpeg_compress_struct& encoder, const OutputPlan& plan);

}  // namespace cjpeg
