#include "tools/cjpeg-mod/progressive.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "tools/cjpeg-mod/picture.hpp"
#include "tools/cjpeg-mod/scan_plan.hpp"
#include "tools/cjpeg-mod/trellis_output.hpp"

namespace cjpeg {
namespace {

constexpr std::size_t kOutputChunk = std::size_t{1} << 20;
// About how many pixels the scan scripts are compared on: enough for the
// statistics of a photo, a small part of the time of a large one. On a set of
// 20 photos and screenshots, twice as many picked what trials on whole
// pictures picked; this many costs 0.02% more bytes there and takes a third
// of the CPU from a 2 MP picture.
constexpr std::size_t kTrialPixels = std::size_t{1} << 19;

ComponentRole roleOf(J_COLOR_SPACE store, int component) {
    // The components jpeg_set_colorspace quantises with table slot 0.
    const bool luma = component == 0 || store == JCS_CMYK || (store == JCS_YCCK && component == 3);
    return luma ? ComponentRole::Luma : ComponentRole::Chroma;
}

ScanScript scriptFor(J_COLOR_SPACE store, std::span<const int> trialOfComponent) {
    std::array<AcLayout, kMaxScriptComponents> layouts{};
    const auto components = std::min<std::size_t>(trialOfComponent.size(), kMaxScriptComponents);
    for (std::size_t c = 0; c < components; ++c) {
        layouts[c] = Layout(roleOf(store, static_cast<int>(c)), trialOfComponent[c]);
    }
    return BuildScript(std::span(layouts.data(), components));
}

// Whole bands of rows, evenly spread, that stand in for the picture when the
// scripts are compared; a band holds whole iMCU rows, so its blocks are
// blocks of the full picture.
std::vector<JSAMPROW> trialRows(const Picture& picture, JDIMENSION width, const Options& options) {
    const std::size_t bandRows = 16 * static_cast<std::size_t>(options.lumaVertical);
    const std::size_t bands = (picture.rows.size() + bandRows - 1) / bandRows;
    const std::size_t wantedBands =
        std::max<std::size_t>(kTrialPixels / (std::max<std::size_t>(width, 1) * bandRows), 1);
    const std::size_t stride = std::max<std::size_t>(bands / wantedBands, 1);
    std::vector<JSAMPROW> rows;
    for (std::size_t band = stride / 2; band < bands; band += stride) {
        const std::size_t first = band * bandRows;
        const std::size_t last = std::min(first + bandRows, picture.rows.size());
        rows.insert(rows.end(), picture.rows.begin() + static_cast<std::ptrdiff_t>(first),
                    picture.rows.begin() + static_cast<std::ptrdiff_t>(last));
    }
    return rows;
}

void useScript(jpeg_compress_struct& encoder, const ScanScript& script) {
    encoder.optimize_coding = TRUE;
    encoder.scan_info = script.scans.data();
    encoder.num_scans = script.count;
}

// Runs under Trapped; Configure has set up the encoder for the full picture.
void encodeRows(jpeg_compress_struct& encoder, const ScanScript& script, const OutputPlan* markersFrom,
                std::span<JSAMPROW> rows) {
    encoder.image_height = static_cast<JDIMENSION>(rows.size());
    useScript(encoder, script);
    jpeg_start_compress(&encoder, TRUE);
    if (markersFrom != nullptr) WriteMarkers(encoder, *markersFrom);
    while (encoder.next_scanline < encoder.image_height) {
        jpeg_write_scanlines(&encoder, rows.data() + encoder.next_scanline,
                             encoder.image_height - encoder.next_scanline);
    }
    jpeg_finish_compress(&encoder);
}

}  // namespace

util::Error EncodeProgressive(const Options& options, ErrorTrap& trap, jpeg_decompress_struct& decoder,
                              const OutputPlan& plan, int outputFd) {
    const JDIMENSION width = decoder.image_width;
    const JDIMENSION height = decoder.image_height;
    Picture picture(width, height, ComponentsOf(plan.colour.pixels));
    if (!Trapped(trap, [&] { DecodeWhole(decoder, trap, picture); })) return TrapFailure(options.path, trap);

    std::vector<JSAMPROW> sample = trialRows(picture, width, options);
    const auto components = static_cast<std::size_t>(std::min(ComponentsOf(plan.colour.store), kMaxScriptComponents));
    std::array<ScanScript, kTrialCount> scripts;
    std::array<std::vector<std::size_t>, kTrialCount> scanSizes;
    MemorySink trialSink(std::size_t{1} << 20);
    for (std::size_t t = 0; t < scripts.size(); ++t) {
        const std::vector<int> everyComponent(components, static_cast<int>(t));
        scripts[t] = scriptFor(plan.colour.store, everyComponent);
        Compressor trial(trap);
        if (!Trapped(trap, [&] {
                Configure(trial.Info(), width, height, plan, options);
                trialSink.Attach(trial.Info());
                encodeRows(trial.Info(), scripts[t], nullptr, sample);
            })) {
            return TrapFailure(options.path, trap);
        }
        scanSizes[t] = MeasureScans(trialSink.Bytes()).value_or(std::vector<std::size_t>{});
    }

    const ScanScript best = scriptFor(plan.colour.store, PickTrials(static_cast<int>(components), scripts, scanSizes));
    FdSink output(outputFd, kOutputChunk);
    Compressor encoder(trap);
    if (options.quantisation == Quantisation::Trellis) {
        const bool coded = Trapped(trap,
                                   [&] {
                                       Configure(encoder.Info(), width, height, plan, options);
                                       output.Attach(encoder.Info());
                                       useScript(encoder.Info(), best);
                                   }) &&
                           WriteTrellisCoded(encoder.Info(), trap, picture, plan);
        return coded ? util::Error() : TrapFailure(options.path, trap);
    }
    if (!Trapped(trap, [&] {
            Configure(encoder.Info(), width, height, plan, options);
            output.Attach(encoder.Info());
            encodeRows(encoder.Info(), best, &plan, picture.rows);
        })) {
        return TrapFailure(options.path, trap);
    }
    return {};
}

}  // namespace cjpeg
