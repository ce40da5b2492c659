/*
 * Re-encodes a JPEG from memory by one of four routes: lossless transcoding, progressive coding,
 * sequential coding with the trellis, or a plain sequential pass that streams rows. Recompress
 * installs the error trap, reads the header and settles the size check and the output plan before
 * any pixels are decoded. The routes share that decoder and trap, and a libjpeg failure inside
 * Trapped comes back as false and is turned into an error naming the input.
 */
#include "tools/cjpeg-mod/recompress.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cjpeg-mod/jpeg_codec.hpp"
#include "tools/cjpeg-mod/limits.hpp"
#include "tools/cjpeg-mod/lossless.hpp"
#include "tools/cjpeg-mod/output_plan.hpp"
#include "tools/cjpeg-mod/picture.hpp"
#include "tools/cjpeg-mod/progressive.hpp"
#include "tools/cjpeg-mod/trellis_output.hpp"

namespace cjpeg {
namespace {

// The plain and the trellis sequential routes both give their output sink this size, 1 MiB.
constexpr std::size_t kRecompressChunk = std::size_t{1} << 20;
constexpr std::size_t kRowsPerBatch = 16;

// A batch of rows for handing pixels from the decoder to the encoder.
struct RowBuffer {
    // The row pointers aim into samples, so samples must not be resized afterwards, and a copied
    // RowBuffer would still point into the original. With 300 bytes a row, row 2 starts at offset
    // 600.
    RowBuffer(std::size_t rowBytes, std::size_t rows) : samples(rowBytes * rows) {
        for (std::size_t r = 0; r < rows; ++r) pointers.push_back(samples.data() + rowBytes * r);
    }
    std::vector<JSAMPLE> samples;
    std::vector<JSAMPROW> pointers;
};

// The functions below run under Trapped: only trivially destructible locals.

void readHeader(jpeg_decompress_struct& decoder, std::span<const unsigned char> input) {
    // libjpeg reads from this memory without copying it, so input has to outlive all decoding, not
    // just this call.
    jpeg_mem_src(&decoder, input.data(), static_cast<unsigned long>(input.size()));
    // Saving must be requested before jpeg_read_header, which otherwise skips these segments. The
    // limit of 0xFFFF is above the longest data a segment can carry, so none is cut short.
    jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&decoder, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&decoder, JPEG_APP0 + 13, 0xFFFF);
    // libjpeg still reads the colour transform from a saved Adobe segment.
    jpeg_save_markers(&decoder, JPEG_APP0 + 14, 0xFFFF);
    jpeg_save_markers(&decoder, JPEG_COM, 0xFFFF);
    // TRUE makes a stream that holds tables but no image an error.
    jpeg_read_header(&decoder, TRUE);
}

// Sequential output needs no second look at the picture: rows go straight
// from the decoder to the encoder.
void transferRows(jpeg_decompress_struct& decoder, jpeg_compress_struct& encoder, ErrorTrap& trap, RowBuffer& rows) {
    const auto batch = static_cast<JDIMENSION>(rows.pointers.size());
    while (decoder.output_scanline < decoder.output_height) {
        // The decoder may return fewer rows than asked for, so the encoder is given the number
        // that arrived, not the batch size.
        const JDIMENSION got = jpeg_read_scanlines(&decoder, rows.pointers.data(), batch);
        // With no rows delivered output_scanline would stand still and the loop would not end.
        if (got == 0) Fail(trap, "the decoder stopped early");
        jpeg_write_scanlines(&encoder, rows.pointers.data(), got);
    }
    // Damaged data at the end shows here, before the output is complete.
    jpeg_finish_decompress(&decoder);
    jpeg_finish_compress(&encoder);
}

// The trellis works on coefficients of the whole picture, so the picture is
// decoded whole first.
util::Error encodeSequentialTrellis(const Options& options, ErrorTrap& trap, jpeg_decompress_struct& decoder,
                                    const OutputPlan& plan, int outputFd) {
    Picture picture(decoder.image_width, decoder.image_height, ComponentsOf(plan.colour.pixels));
    if (!Trapped(trap, [&] { DecodeWhole(decoder, trap, picture); })) return TrapFailure(options.path, trap);
    // Declared before the encoder and so destroyed after it: the sink outlives the compressor it
    // is attached to.
    FdSink output(outputFd, kRecompressChunk);
    Compressor encoder(trap);
    // Setup and coding report through the same trap, and the && keeps coding from starting on an
    // encoder whose setup failed.
    const bool coded = Trapped(trap,
                               [&] {
                                   Configure(encoder.Info(), picture.width, picture.height, plan, options);
                                   output.Attach(encoder.Info());
                               }) &&
                       WriteTrellisCoded(encoder.Info(), trap, picture, plan);
    return coded ? util::Error() : TrapFailure(options.path, trap);
}

}  // namespace

util::Error Recompress(const Options& options, std::span<const unsigned char> input, int outputFd) {
    ErrorTrap trap;
    InstallTrap(trap);
    Decompressor source(trap);
    jpeg_decompress_struct& decoder = source.Info();
    const ScanLimit scanLimit(decoder, kMaxScans);
    if (!Trapped(trap, [&] { readHeader(decoder, input); })) return TrapFailure(options.path, trap);

    // Widening one factor first makes the product 64 bits wide, so it cannot wrap. An image of
    // exactly kMaxPixels is accepted.
    const std::uint64_t pixels = std::uint64_t{decoder.image_width} * decoder.image_height;
    if (pixels > kMaxPixels) {
        return util::Error(options.path + ": image of " + std::to_string(decoder.image_width) + "x" +
                           std::to_string(decoder.image_height) + " pixels is beyond the limit of " +
                           std::to_string(kMaxPixels) + " pixels");
    }
    const std::optional<OutputPlan> plan = PlanOutput(decoder, options);
    if (!plan) {
        return util::Error(options.path + ": unsupported colour space (" + std::to_string(decoder.num_components) +
                           " components)");
    }
    // Tested first, so a lossless request wins over the progression and quantisation options.
    if (options.lossless) return TranscodeLossless(options, trap, decoder, *plan, outputFd);
    // Has to be set before decompression starts, since libjpeg picks its colour conversion then.
    decoder.out_color_space = plan->colour.pixels;
    if (options.progression == Progression::Progressive) {
        return EncodeProgressive(options, trap, decoder, *plan, outputFd);
    }
    if (options.quantisation == Quantisation::Trellis)
        return encodeSequentialTrellis(options, trap, decoder, *plan, outputFd);

    // Built outside Trapped because it owns vectors. A picture 4000 pixels wide with 3 components
    // needs 12000 bytes a row, 192000 for the batch.
    RowBuffer rows(std::size_t{decoder.image_width} * static_cast<std::size_t>(ComponentsOf(plan->colour.pixels)),
                   kRowsPerBatch);
    FdSink output(outputFd, kRecompressChunk);
    Compressor encoder(trap);
    jpeg_compress_struct& sequential = encoder.Info();
    // The order matters: starting the decoder fixes the output size that Configure reads, the sink
    // must be attached before compression starts, and markers go after jpeg_start_compress but
    // before the first row.
    const bool coded = Trapped(trap, [&] {
        jpeg_start_decompress(&decoder);
        Configure(sequential, decoder.output_width, decoder.output_height, *plan, options);
        output.Attach(sequential);
        jpeg_start_compress(&sequential, TRUE);
        WriteMarkers(sequential, *plan);
        transferRows(decoder, sequential, trap, rows);
    });
    return coded ? util::Error() : TrapFailure(options.path, trap);
}

}  // namespace cjpeg
