// advpng: recompresses PNG image data in place with libdeflate, its row
// filters chosen again, and keeps only the chunks that make the picture (IHDR,
// PLTE, tRNS, IDAT, IEND), as advancecomp's advpng -z does, and the owner's
// text, time and Exif chunks.
#include <string_view>
#include <vector>

#include "tools/png-deflate/run.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return png_deflate::Main(png_deflate::Tool::kAdvpng, arguments);
}
