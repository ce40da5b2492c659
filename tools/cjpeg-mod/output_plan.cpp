#include "tools/cjpeg-mod/output_plan.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "tools/cjpeg-mod/exif_orientation.hpp"
#include "tools/cjpeg-mod/exif_thumbnail.hpp"
#include "tools/cjpeg-mod/quant_tables.hpp"

namespace cjpeg {
namespace {

constexpr std::string_view kIccPrefix{"ICC_PROFILE\0", 12};
constexpr std::string_view kXmpPrefix{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExtendedXmpPrefix{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view kAdobePrefix{"Adobe"};
// "Adobe", version, two flag words, transform.
constexpr std::size_t kAdobeSize = 12;
constexpr std::size_t kAdobeTransformAt = 11;

// Pixels travel in the colour space the file stores them in wherever libjpeg
// can do that without conversion, so no rounding is added on the way.
std::optional<ColourPlan> planColour(J_COLOR_SPACE stored) {
    switch (stored) {
        case JCS_GRAYSCALE: return ColourPlan{JCS_GRAYSCALE, JCS_GRAYSCALE};
        case JCS_YCbCr: return ColourPlan{JCS_YCbCr, JCS_YCbCr};
        // RGB-coded files (Adobe transform 0) compress far better as YCbCr.
        case JCS_RGB: return ColourPlan{JCS_RGB, JCS_YCbCr};
        case JCS_CMYK: return ColourPlan{JCS_CMYK, JCS_CMYK};
        case JCS_YCCK: return ColourPlan{JCS_YCCK, JCS_YCCK};
        default: return std::nullopt;
    }
}

bool startsWith(std::span<const JOCTET> data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

bool startsWith(const jpeg_marker_struct& marker, std::string_view prefix) {
    return startsWith(std::span<const JOCTET>(marker.data, marker.data_length), prefix);
}

bool isXmp(const jpeg_marker_struct& marker) {
    return marker.marker == JPEG_APP0 + 1 && (startsWith(marker, kXmpPrefix) || startsWith(marker, kExtendedXmpPrefix));
}

// What libjpeg reads as an Adobe segment: the name and at least the transform byte.
bool isAdobe(const jpeg_marker_struct& marker) {
    return marker.marker == JPEG_APP0 + 14 && marker.data_length >= kAdobeSize && startsWith(marker, kAdobePrefix);
}

// The Adobe transform code that says how the output's colours are coded.
JOCTET adobeTransformFor(J_COLOR_SPACE store) {
    if (store == JCS_YCbCr) return 1;
    return store == JCS_YCCK ? 2 : 0;
}

// In file order: the first Exif segment (Orientation lives there, its
// thumbnail is cut), every XMP and extended XMP segment, every ICC chunk,
// every IPTC/Photoshop segment, every comment, and the first Adobe segment
// with its transform made true of the output (an RGB-coded source becomes
// YCbCr). Other segments (MPF, JFXX thumbnails, a second Exif) are dropped.
// Stripped, only the ICC chunks, the Adobe segment and an Exif segment of
// the orientation alone (when it is not the upright 1) stay.
std::vector<Marker> keptMarkers(const jpeg_decompress_struct& decoder, J_COLOR_SPACE store, bool strip) {
    std::vector<Marker> kept;
    bool haveExif = false;
    bool haveAdobe = false;
    for (auto* marker = decoder.marker_list; marker != nullptr; marker = marker->next) {
        const bool exif = marker->marker == JPEG_APP0 + 1 && !haveExif && startsWith(*marker, kExifSegmentPrefix);
        const bool icc = marker->marker == JPEG_APP0 + 2 && startsWith(*marker, kIccPrefix);
        const bool photoshop = marker->marker == JPEG_APP0 + 13;
        const bool comment = marker->marker == JPEG_COM;
        const bool adobe = !haveAdobe && isAdobe(*marker);
        const std::span<const JOCTET> data(marker->data, marker->data_length);
        if (strip) {
            if (exif) {
                haveExif = true;
                const std::optional<int> orientation = ExifOrientation(data);
                if (orientation && *orientation != 1)
                    kept.push_back({marker->marker, OrientationOnlyExif(*orientation)});
                continue;
            }
            if (!icc && !adobe) continue;
        } else if (!exif && !icc && !photoshop && !comment && !adobe && !isXmp(*marker)) {
            continue;
        }
        haveExif = haveExif || exif;
        haveAdobe = haveAdobe || adobe;
        Marker copy{marker->marker, exif ? DropExifThumbnail(data) : std::vector<JOCTET>(data.begin(), data.end())};
        if (adobe) copy.data[kAdobeTransformAt] = adobeTransformFor(store);
        kept.push_back(std::move(copy));
    }
    return kept;
}

}  // namespace

std::optional<OutputPlan> PlanOutput(const jpeg_decompress_struct& decoder, const Options& options) {
    auto colour = planColour(decoder.jpeg_color_space);
    if (!colour || decoder.num_components != ComponentsOf(decoder.jpeg_color_space)) return std::nullopt;
    // The coefficients copied as they are stay in the colours they were coded in.
    if (options.lossless) colour->store = decoder.jpeg_color_space;
    OutputPlan plan{*colour,
                    false,
                    decoder.density_unit,
                    decoder.X_density,
                    decoder.Y_density,
                    keptMarkers(decoder, colour->store, options.strip)};
    const bool haveExif = std::any_of(plan.markers.begin(), plan.markers.end(), [](const Marker& marker) {
        return marker.code == JPEG_APP0 + 1 && startsWith(marker.data, kExifSegmentPrefix);
    });
    // A JFIF segment in front of Exif says nothing new; keep it only where it was.
    plan.writeJfif = decoder.saw_JFIF_marker || !haveExif;
    return plan;
}

int ComponentsOf(J_COLOR_SPACE space) {
    if (space == JCS_GRAYSCALE) return 1;
    return space == JCS_CMYK || space == JCS_YCCK ? 4 : 3;
}

void Configure(jpeg_compress_struct& encoder, JDIMENSION width, JDIMENSION height, const OutputPlan& plan,
               const Options& options) {
    encoder.image_width = width;
    encoder.image_height = height;
    encoder.input_components = ComponentsOf(plan.colour.pixels);
    encoder.in_color_space = plan.colour.pixels;
    jpeg_set_defaults(&encoder);
    jpeg_set_colorspace(&encoder, plan.colour.store);
    encoder.dct_method = JDCT_ISLOW;
    const int scale = jpeg_quality_scaling(options.quality);
    const BaseTables& base = BaseQuantTables(options.quantTable);
    jpeg_add_quant_table(&encoder, 0, base.luminance.data(), scale * base.luminanceScalePercent / 100, TRUE);
    jpeg_add_quant_table(&encoder, 1, base.chrominance.data(), scale, TRUE);
    for (int c = 0; c < encoder.num_components; ++c) {
        encoder.comp_info[c].h_samp_factor = 1;
        encoder.comp_info[c].v_samp_factor = 1;
    }
    if (plan.colour.store == JCS_YCbCr || plan.colour.store == JCS_YCCK) {
        encoder.comp_info[0].h_samp_factor = options.lumaHorizontal;
        encoder.comp_info[0].v_samp_factor = options.lumaVertical;
    }
    encoder.optimize_coding = options.huffman == HuffmanTables::Optimised ? TRUE : FALSE;
    ConfigureHeader(encoder, plan);
}

void ConfigureHeader(jpeg_compress_struct& encoder, const OutputPlan& plan) {
    encoder.write_JFIF_header = encoder.write_JFIF_header && plan.writeJfif;
    // The source's Adobe segment, made true of the output, takes the place
    // of libjpeg's own: a file never carries two.
    const bool carriesAdobe = std::any_of(plan.markers.begin(), plan.markers.end(),
                                          [](const Marker& marker) { return marker.code == JPEG_APP0 + 14; });
    if (carriesAdobe) encoder.write_Adobe_marker = FALSE;
    encoder.density_unit = plan.densityUnit;
    encoder.X_density = plan.xDensity;
    encoder.Y_density = plan.yDensity;
}

void WriteMarkers(jpeg_compress_struct& encoder, const OutputPlan& plan) {
    for (const Marker& marker : plan.markers) {
        jpeg_write_marker(&encoder, marker.code, marker.data.data(), static_cast<unsigned int>(marker.data.size()));
    }
}

}  // namespace cjpeg
