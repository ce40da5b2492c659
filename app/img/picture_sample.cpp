/*
 * Sets the size rules for picture samples and picks the PNG or JPEG sampler for an open file;
 * other formats give an error.
 */
#include "app/img/picture_sample.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/img/raster_limits.hpp"

namespace img {

Size SampleSize(Size stored, std::uint32_t box) {
    const std::uint32_t longest = std::max(stored.width, stored.height);
    // With a box of 64, a longest side of 1000 gives 64, 100 gives 50, and 1 gives 0, raised to 1.
    // The inner max covers a box of 0, since clamp is undefined when its upper bound is below its
    // lower.
    return ThumbnailSize(stored, std::clamp(longest / 2, std::uint32_t{1}, std::max(box, std::uint32_t{1})));
}

util::Error CheckSampledSize(Size stored, const SampleRules& rules) {
    if (!limits::WithinCheckedLimits(stored.width, stored.height)) {
        return util::Error(fmt::format("picture of {}x{} pixels is too large to check", stored.width, stored.height));
    }
    if (rules.size && stored != *rules.size) {
        return util::Error(fmt::format("picture is {}x{}, the original {}x{}", stored.width, stored.height,
                                       rules.size->width, rules.size->height));
    }
    return {};
}

util::Result<PictureSample> SamplePicture(int fd, ImageFormat format, const SampleRules& rules) {
    FileSource source(fd);
    if (format == ImageFormat::Png) return PNGSample(source, rules);
    if (format == ImageFormat::Jpg) return JPEGSample(source, rules);
    return util::Error(fmt::format("not an image format: {}", FormatName(format)));
}

}  // namespace img
