/*
 * Decodes a JPEG into an upright thumbnail. The header is read first, since the size limit,
 * orientation, colour and scale all depend on it; the output settings must be in place before the
 * session starts. Decoded rows then pass through a sink, straight into an image when the picture
 * already fits the box and otherwise into a resampler, with CMYK converted on the way. Orientation
 * is applied last, to the finished small picture.
 */
#include "app/img/jpeg_decode.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/img/jpeg_decode_session.hpp"
#include "app/img/raster_limits.hpp"
#include "app/img/resize.hpp"
#include "app/img/thumbnail_exif.hpp"
#include "app/img/thumbnail_orient.hpp"

namespace img {

namespace {

struct Colour {
    J_COLOR_SPACE decodeAs;
    std::uint8_t channels;  // after conversion
    bool cmyk;
    bool inverted;
};

// Needs a header already read. libjpeg cannot turn CMYK or YCCK into RGB, so both are decoded as
// four-byte CMYK and converted here, which is why channels is 3 for them; the remaining colour
// spaces are left to libjpeg.
Colour colourOf(const jpeg_decompress_struct& info) {
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE: return {JCS_GRAYSCALE, 1, false, false};
        case JCS_CMYK:
        case JCS_YCCK: return {JCS_CMYK, 3, true, info.saw_Adobe_marker != 0};
        default: return {JCS_EXT_RGB, 3, false, false};
    }
}

// Writes rows straight into an image of the decoded size.
class ImageRows final : public RowSink {
public:
    ImageRows(Image& image, const Colour& colour) : image_(image), colour_(colour) {}
    void Take(const std::uint8_t* row) override {
        // The pixels must be sized before the first row arrives. Rows carry no number, so their
        // place rests on coming in order from the top.
        std::uint8_t* target = image_.pixels.data() + image_.RowBytes() * next_++;
        if (colour_.cmyk) {
            CMYKToRGB(row, target, image_.width, colour_.inverted);
        } else {
            std::copy_n(row, image_.RowBytes(), target);
        }
    }

private:
    Image& image_;
    Colour colour_;
    std::size_t next_ = 0;
};

// Feeds a resampler instead of keeping the full decoded picture. CMYK rows go through a buffer of
// one RGB row, which stays empty for other colours.
class ResampledRows final : public RowSink {
public:
    ResampledRows(Resampler& resampler, const Colour& colour, std::uint32_t width)
        : resampler_(resampler), colour_(colour), width_(width), converted_(colour.cmyk ? std::size_t{width} * 3 : 0) {}
    void Take(const std::uint8_t* row) override {
        if (colour_.cmyk) {
            CMYKToRGB(row, converted_.data(), width_, colour_.inverted);
            row = converted_.data();
        }
        resampler_.PushRow(row, 8);
    }

private:
    Resampler& resampler_;
    Colour colour_;
    std::uint32_t width_;
    std::vector<std::uint8_t> converted_;
};

}  // namespace

Orientation JPEGOrientation(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) continue;
        const Orientation found = ExifOrientation({marker->data, marker->data_length});
        // APP1 segments can hold data other than EXIF, so a normal result does not end the search;
        // the first segment with another orientation wins.
        if (found != Orientation::kNormal) return found;
    }
    return Orientation::kNormal;
}

void CMYKToRGB(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
    // Adobe's CMYK JPEGs store every sample inverted (255 is no ink); others
    // store plain ink amounts.
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        // From here both factors mean light let through, not ink: 255 is none of that ink, 0 is
        // full.
        const unsigned black = inverted ? cmyk[3] : 255u - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
            // Adding 127 rounds to the nearest: 200 and 200 give 40127 / 255 = 157, where plain
            // division would give 156. Two factors of 255 give 255, so the result fits a byte.
            rgb[c] = static_cast<std::uint8_t>((ink * black + 127) / 255);
        }
    }
}

unsigned JPEGScale(Size stored, Size target) {
    for (unsigned scale = 1; scale < 8; ++scale) {
        // libjpeg rounds the scaled size up.
        const std::uint64_t width = (std::uint64_t{stored.width} * scale + 7) / 8;
        const std::uint64_t height = (std::uint64_t{stored.height} * scale + 7) / 8;
        // For 4000x3000 reduced to 400x300 both sides must reach 800x600: scale 1 gives 500x375,
        // scale 2 gives 1000x750, so 2 is returned.
        if (width >= 2 * std::uint64_t{target.width} && height >= 2 * std::uint64_t{target.height}) return scale;
    }
    return 8;
}

util::Result<Image> JPEGThumbnail(FileSource& source, const std::string& path, std::uint32_t box) {
    JpegSession session(source);
    jpeg_decompress_struct& info = session.Info();
    if (!session.ReadHeader()) return session.Failure(path);
    const Size stored{info.image_width, info.image_height};
    if (!limits::WithinPixelLimits(stored.width, stored.height)) {
        return util::Error(fmt::format("jpeg: image too large: {}x{} pixels", stored.width, stored.height));
    }
    // The box and the size rule apply to the picture as a viewer shows it.
    const Orientation orientation = JPEGOrientation(info);
    const Size shown = DisplayedSize(stored, orientation);
    const bool fits = FitsBox(shown, box);
    const Size thumbnail = ThumbnailSize(shown, box);
    // Rows are resampled before turning, so the target goes back to the stored sides: a thumbnail
    // of 300x400 for a picture lying on its side is resampled to 400x300.
    const Size target = SwapsSides(orientation) ? Size{thumbnail.height, thumbnail.width} : thumbnail;

    const Colour colour = colourOf(info);
    info.out_color_space = colour.decodeAs;
    info.scale_num = fits ? 8 : JPEGScale(stored, target);
    info.scale_denom = 8;
    if (!session.Start()) return session.Failure(path);
    // Read only after the start, when libjpeg has worked out the scaled size.
    const Size decoded{info.output_width, info.output_height};

    // At 8/8 the decoded picture is the stored one, so it needs no resampling, only orientation.
    if (fits) {
        Image image;
        image.width = decoded.width;
        image.height = decoded.height;
        image.channels = colour.channels;
        image.pixels.resize(image.RowBytes() * image.height);
        ImageRows sink(image, colour);
        if (!session.ReadRows(sink)) return session.Failure(path);
        return Orient(std::move(image), orientation);
    }
    Resampler resampler(decoded, colour.channels, target);
    ResampledRows sink(resampler, colour, decoded.width);
    if (!session.ReadRows(sink)) return session.Failure(path);
    return Orient(resampler.Finish(), orientation);
}

}  // namespace img
