// Feeds arbitrary bytes to what our advpng and advdef do with a file: either
// they refuse it, or the file they make is one they accept again, is no larger,
// holds one IDAT, and inflates to rows that unfilter to the very samples the
// input held (the filters may be chosen anew).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tools/png-deflate/filters.hpp"
#include "tools/png-deflate/image_data.hpp"
#include "tools/png-deflate/png_file.hpp"
#include "tools/png-deflate/recompress.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::span<const std::uint8_t> file(bytes, size);
    for (const auto tool : {png_deflate::Tool::kAdvpng, png_deflate::Tool::kAdvdef}) {
        // The fastest level: the parse and the checks are what is fuzzed.
        const auto result = png_deflate::Recompress(file, tool, png_deflate::Effort::kFast);
        if (!result) continue;
        require(result->file.size() <= size);
        require(result->withNewStream >= result->file.size());

        const auto before = png_deflate::ParsePng(file);
        const auto after = png_deflate::ParsePng(result->file);
        require(before.Ok() && after.Ok());
        require(after->endImageData == after->firstImageData + 1);
        const auto rowsBefore = png_deflate::InflateImageData(before->header, before->imageStream);
        const auto rowsAfter = png_deflate::InflateImageData(after->header, after->imageStream);
        require(rowsBefore.Ok() && rowsAfter.Ok());
        require(png_deflate::Unfilter(before->header, rowsBefore->rows) ==
                png_deflate::Unfilter(after->header, rowsAfter->rows));
        require(rowsAfter->streamBytes == after->imageStream.size());
    }
    return 0;
}
