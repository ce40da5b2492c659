#pragma once
// The picture a PNG or JPEG file shows, reduced to grey at a small scale, for
// telling whether two files show the same picture. Decodes the whole file a
// row at a time; keeps no state; blocks on the file.
#include <cstdint>
#include <optional>

#include "app/img/format.hpp"
#include "app/img/raster.hpp"
#include "app/img/thumbnail_size.hpp"
#include "app/img/thumbnail_source.hpp"
#include "app/util/result.hpp"

namespace img {

// The longest side of a sample. Samples are compared as wholes, so their
// size weighs little; this one keeps a picture's layout and its larger
// details (bench/README.md).
inline constexpr std::uint32_t kSampleBox = 256;

// An original may carry the small damage cameras and editors leave (an
// ancillary chunk's bad CRC, stray bytes before a marker); a tool's output
// has no excuse for any.
enum class Damage { Tolerated, Fatal };

struct SampleRules {
    Damage damage = Damage::Fatal;
    // The longest side of the sample (see SampleSize).
    std::uint32_t box = kSampleBox;
    // The stored size the file must declare, when one is required.
    std::optional<Size> size = std::nullopt;
};

struct PictureSample {
    // 8-bit grey (Rec. 601 luma, shown over mid grey where transparent) of
    // SampleSize, turned as EXIF orientation says, each pixel the mean of the
    // pixels it covers.
    Image luma;
    // The width and height the file declares.
    Size stored;
    // Where the JPEG's end marker ends; PNG decoding does not tell.
    std::optional<std::uint64_t> end;
};

// The sample of the file, read from its start. Errors: the declared size
// when it is not rules.size ("picture is 8x9, the original 8x8"), beyond the
// checked limits, or the decoder's own text.
util::Result<PictureSample> SamplePicture(int fd, ImageFormat format, const SampleRules& rules);

// The same, each for one format, from a source at the file's start.
util::Result<PictureSample> PNGSample(FileSource& source, const SampleRules& rules);
util::Result<PictureSample> JPEGSample(FileSource& source, const SampleRules& rules);

// The size of the sample of a stored picture: it fits box, and every sample
// pixel averages at least two by two pixels (or the whole side, where a side
// is one pixel), so that the grain, dithering and blocking of compression
// average away in small pictures too.
Size SampleSize(Size stored, std::uint32_t box);

// Why a declared size is refused, if it is.
util::Error CheckSampledSize(Size stored, const SampleRules& rules);

}  // namespace img
