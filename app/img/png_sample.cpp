// PNGSample: every row decoded as RGBA and averaged into the sample as it
// comes, interlaced passes included, so no picture is ever held whole.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <spng.h>

#include "app/img/box_reduce.hpp"
#include "app/img/picture_sample.hpp"
#include "app/img/raster_limits.hpp"

namespace img {
namespace {

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Where each Adam7 pass's pixels start in a row, and how far apart they are.
constexpr std::array<std::uint32_t, 7> kPassFirstColumn = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<std::uint32_t, 7> kPassColumnStep = {8, 8, 4, 4, 2, 2, 1};

int readSampledSource(spng_ctx*, void* user, void* destination, std::size_t length) {
    FileSource& source = *static_cast<FileSource*>(user);
    if (source.Read(static_cast<std::uint8_t*>(destination), length) == length) return 0;
    return source.ReadErrno() != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

class PNGSampler {
public:
    PNGSampler(FileSource& source, const SampleRules& rules)
        : source_(source), rules_(rules), context_(spng_ctx_new(0), spng_ctx_free) {}

    util::Result<PictureSample> Run() {
        if (!context_) return util::Error("png: out of memory");
        spng_ctx* context = context_.get();
        spng_set_png_stream(context, readSampledSource, &source_);
        spng_set_image_limits(context, limits::kMaxCheckedSide, limits::kMaxCheckedSide);
        spng_set_chunk_limits(context, limits::kMaxCheckedChunkBytes, limits::kMaxCheckedChunkCacheBytes);
        // libspng's own default, which skips an ancillary chunk whose CRC is
        // wrong, is what an original gets.
        if (rules_.damage == Damage::Fatal) spng_set_crc_action(context, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
        spng_ihdr header{};
        if (const int code = spng_get_ihdr(context, &header)) return failure(code);
        const Size stored{header.width, header.height};
        if (util::Error error = CheckSampledSize(stored, rules_)) return error;
        const Size target = SampleSize(stored, rules_.box);
        // One layout for every colour type and depth: the sample is 8-bit grey.
        std::size_t bytes = 0;
        if (const int code = spng_decoded_image_size(context, SPNG_FMT_RGBA8, &bytes)) return failure(code);
        const int flags = SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE;
        if (const int code = spng_decode_image(context, nullptr, 0, SPNG_FMT_RGBA8, flags)) return failure(code);
        std::vector<std::uint8_t> row(bytes / header.height);
        std::vector<std::uint8_t> gathered;
        BoxReducer reducer(stored, target);
        const bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
        int code = 0;
        do {
            spng_row_info next{};
            if (const int info = spng_get_row_info(context, &next)) return failure(info);
            code = spng_decode_row(context, row.data(), row.size());
            if (code != 0 && code != SPNG_EOI) return failure(code);
            if (!interlaced) {
                reducer.AddRGBA(next.row_num, row.data(), header.width);
                continue;
            }
            // A pass's row holds only that pass's pixels, each in its place in the row.
            const auto pass = static_cast<std::size_t>(next.pass);
            const std::uint32_t first = kPassFirstColumn.at(pass);
            const std::uint32_t step = kPassColumnStep.at(pass);
            if (first >= header.width) continue;
            const std::size_t count = (header.width - first + step - 1) / step;
            gathered.resize(count * 4);
            for (std::size_t i = 0; i < count; ++i) {
                std::copy_n(row.data() + (first + i * step) * 4, 4, gathered.data() + i * 4);
            }
            reducer.AddRGBA(next.row_num, gathered.data(), count, first, step);
        } while (code == 0);
        // On to IEND, so that a file cut after its last row fails too.
        if (const int end = spng_decode_chunks(context)) return failure(end);
        return PictureSample{reducer.Finish(), stored, std::nullopt};
    }

private:
    util::Error failure(int code) const {
        if (source_.ReadErrno() != 0) return util::Error("png: read: " + util::SystemMessage(source_.ReadErrno()));
        return util::Error(fmt::format("png: {}", spng_strerror(code)));
    }

    FileSource& source_;
    const SampleRules& rules_;
    SpngContext context_;
};

}  // namespace

util::Result<PictureSample> PNGSample(FileSource& source, const SampleRules& rules) {
    return PNGSampler(source, rules).Run();
}

}  // namespace img
