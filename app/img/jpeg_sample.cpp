// JPEGSample: a scaled decode straight to luma, so that libjpeg skips most of
// the inverse DCT, the chroma and the colour conversion.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it

#include <jpeglib.h>

#include <algorithm>
#include <vector>

#include "app/img/box_reduce.hpp"
#include "app/img/jpeg_decode.hpp"
#include "app/img/jpeg_decode_session.hpp"
#include "app/img/picture_sample.hpp"
#include "app/img/thumbnail_orient.hpp"

namespace img {
namespace {

class GreyRows final : public RowSink {
public:
    GreyRows(BoxReducer& reducer, std::uint32_t width, bool cmyk, bool inverted)
        : reducer_(reducer),
          width_(width),
          cmyk_(cmyk),
          inverted_(inverted),
          rgba_(cmyk ? std::size_t{width} * 4 : 0, 255),
          rgb_(cmyk ? std::size_t{width} * 3 : 0) {}

    void Take(const std::uint8_t* row) override {
        if (!cmyk_) {
            reducer_.AddGrey(next_++, row);
            return;
        }
        CMYKToRGB(row, rgb_.data(), width_, inverted_);
        for (std::size_t x = 0; x < width_; ++x) std::copy_n(rgb_.data() + 3 * x, 3, rgba_.data() + 4 * x);
        reducer_.AddRGBA(next_++, rgba_.data(), width_);
    }

private:
    BoxReducer& reducer_;
    std::uint32_t width_;
    bool cmyk_;
    bool inverted_;
    // Opaque RGBA for a CMYK picture's rows, the alpha set once.
    std::vector<std::uint8_t> rgba_;
    std::vector<std::uint8_t> rgb_;
    std::uint32_t next_ = 0;
};

}  // namespace

util::Result<PictureSample> JPEGSample(FileSource& source, const SampleRules& rules) {
    JpegSession session(source, rules.damage == Damage::Fatal ? JpegWarnings::Fatal : JpegWarnings::Tolerated);
    jpeg_decompress_struct& info = session.Info();
    if (!session.ReadHeader()) return session.Failure("jpeg");
    const Size stored{info.image_width, info.image_height};
    if (util::Error error = CheckSampledSize(stored, rules)) return error;
    const Size target = SampleSize(stored, rules.box);
    // Now: the saved segments go when the decode finishes.
    const Orientation orientation = JPEGOrientation(info);
    // libjpeg gives grey from YCbCr by taking Y as it is, and from RGB with
    // the same weights; CMYK it cannot turn into anything but itself.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
    info.scale_num = JPEGScale(stored, target);
    info.scale_denom = 8;
    if (!session.Start()) return session.Failure("jpeg");
    BoxReducer reducer({info.output_width, info.output_height}, target);
    GreyRows rows(reducer, info.output_width, cmyk, info.saw_Adobe_marker != 0);
    if (!session.ReadRows(rows)) return session.Failure("jpeg");
    return PictureSample{Orient(reducer.Finish(), orientation), stored, session.ConsumedBytes()};
}

}  // namespace img
