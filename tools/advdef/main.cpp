// advdef: recompresses PNG image data in place with libdeflate, its row
// filters chosen again, and keeps every other chunk as it is, as
// advancecomp's advdef -z does.
#include <string_view>
#include <vector>

#include "tools/png-deflate/run.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return png_deflate::Main(png_deflate::Tool::kAdvdef, arguments);
}
