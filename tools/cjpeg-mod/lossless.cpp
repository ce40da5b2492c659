/*
 * Hands the decoder's coefficient arrays straight to a second libjpeg object inside one Trapped
 * step, with the output going through an FdSink.
 */
#include "tools/cjpeg-mod/lossless.hpp"

#include <cstddef>

namespace cjpeg {
namespace {

constexpr std::size_t kOutputChunk = std::size_t{1} << 20;

// Runs under Trapped: only trivially destructible locals.
void transcode(jpeg_decompress_struct& decoder, jpeg_compress_struct& encoder, const OutputPlan& plan, FdSink& output) {
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&decoder);
    // This resets the encoder to defaults before copying, so the Huffman, scan and header settings
    // must come after it.
    jpeg_copy_critical_parameters(&decoder, &encoder);
    encoder.optimize_coding = TRUE;
    jpeg_simple_progression(&encoder);
    ConfigureHeader(encoder, plan);
    output.Attach(encoder);
    jpeg_write_coefficients(&encoder, coefficients);
    WriteMarkers(encoder, plan);
    // The coefficients are read from the decoder's arrays only during this call, so the decoder
    // must not be finished earlier.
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
