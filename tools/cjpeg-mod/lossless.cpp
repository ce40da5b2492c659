#include "tools/cjpeg-mod/lossless.hpp"

#include <algorithm>

namespace cjpeg {
namespace {

constexpr std::size_t kOutputChunk = std::size_t{1} << 20;

// Runs under Trapped: only trivially destructible locals.
void transcode(jpeg_decompress_struct& decoder, jpeg_compress_struct& encoder, const OutputPlan& plan, FdSink& output) {
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&decoder);
    jpeg_copy_critical_parameters(&decoder, &encoder);
    encoder.optimize_coding = TRUE;
    jpeg_simple_progression(&encoder);
    encoder.write_JFIF_header = encoder.write_JFIF_header && plan.writeJfif;
    // The source's Adobe segment, carried over, is the only one.
    const bool carriesAdobe = std::any_of(plan.markers.begin(), plan.markers.end(),
                                          [](const Marker& marker) { return marker.code == JPEG_APP0 + 14; });
    if (carriesAdobe) encoder.write_Adobe_marker = FALSE;
    encoder.density_unit = plan.densityUnit;
    encoder.X_density = plan.xDensity;
    encoder.Y_density = plan.yDensity;
    output.Attach(encoder);
    jpeg_write_coefficients(&encoder, coefficients);
    WriteMarkers(encoder, plan);
    jpeg_finish_compress(&encoder);
    // Damaged data at the end of the source shows here.
    jpeg_finish_decompress(&decoder);
}

}  // namespace

util::Error TranscodeLossless(const Options& options, ErrorTrap& trap, jpeg_decompress_struct& decoder,
                              const OutputPlan& plan, int outputFd) {
    FdSink output(outputFd, kOutputChunk);
    Compressor encoder(trap);
    const bool coded = Trapped(trap, [&] { transcode(decoder, encoder.Info(), plan, output); });
    return coded ? util::Error() : TrapFailure(options.path, trap);
}

}  // namespace cjpeg
