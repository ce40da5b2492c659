/*
 * Hands an open picture to the PNG or JPEG sampler by its format, and checks a stored size against
 * the limits and any exact size the rules carry.
 */
#include "app/util/img/picture_sample.hpp"

#include <fmt/format.h>

#include "app/util/img/raster_limits.hpp"

namespace img {

util::Error CheckSampledSize(Size stored, const SampleRules& rules) {
    // Comes first, so an oversized picture is refused even when it matches the size in the rules.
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
