#include "tools/pngquant-mod/png_encode.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tools/pngquant-mod/palette_order.hpp"

namespace pngquant_mod {

namespace {

using Bytes = std::vector<std::uint8_t>;

// libdeflate's level for the image data: close to zlib's best on palette rows
// and much quicker on filtered ones, where zlib's longest chains crawl. The
// service's deflate step compresses the rows again, harder.
constexpr int kDeflateLevel = 9;

struct FreeDeflater {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

void putBigEndian(Bytes& out, std::uint32_t value) {
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putChunk(Bytes& out, std::string_view type, std::span<const std::uint8_t> data) {
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt));
    putBigEndian(out, static_cast<std::uint32_t>(crc));
}

// The sum of a filtered row's bytes read as signed, in magnitude: the
// heuristic libpng and libspng pick a row's filter by.
std::size_t magnitude(std::span<const std::uint8_t> filtered) {
    std::size_t sum = 0;
    for (const std::uint8_t value : filtered) sum += value < 128 ? value : 256 - value;
    return sum;
}

// The packed rows, each after its filter type byte: filter's for every row,
// or with none given, whichever filter gives each row the least magnitude.
Bytes filteredRows(const IndexedImage& image, int bitDepth, std::optional<RowFilter> filter) {
    const std::size_t rowBytes = PackedRowBytes(image.width, bitDepth);
    Bytes rows((rowBytes + 1) * image.height);
    Bytes current(rowBytes);
    Bytes above(rowBytes, 0);
    Bytes trial(rowBytes);
    for (std::size_t y = 0; y < image.height; ++y) {
        PackRow(std::span(image.indices).subspan(y * image.width, image.width), bitDepth, current);
        const std::span out = std::span(rows).subspan(y * (rowBytes + 1), rowBytes + 1);
        if (filter) {
            out[0] = static_cast<std::uint8_t>(*filter);
            FilterRow(*filter, current, above, out.subspan(1));
        } else {
            std::size_t least = 0;
            for (const RowFilter each :
                 {RowFilter::kNone, RowFilter::kSub, RowFilter::kUp, RowFilter::kAverage, RowFilter::kPaeth}) {
                FilterRow(each, current, above, trial);
                const std::size_t sum = magnitude(trial);
                if (each == RowFilter::kNone || sum < least) {
                    least = sum;
                    out[0] = static_cast<std::uint8_t>(each);
                    std::copy(trial.begin(), trial.end(), out.begin() + 1);
                }
            }
        }
        std::swap(current, above);
    }
    return rows;
}

// image tidied; filter: every row's, or nullopt for a choice row by row.
Result<Bytes> encodeTidied(const IndexedImage& image, std::optional<RowFilter> filter) {
    const int bitDepth = BitDepthFor(image.palette.size());
    const Bytes rows = filteredRows(image, bitDepth, filter);
    const std::unique_ptr<libdeflate_compressor, FreeDeflater> compressor(libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor) return Failure{kOutOfMemory, "encode: out of memory"};
    Bytes stream(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
    const std::size_t streamBytes =
        libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(), stream.data(), stream.size());
    if (streamBytes == 0) return Failure{kInternalError, "encode: the image data does not deflate"};
    stream.resize(streamBytes);

    Bytes file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    putBigEndian(header, image.width);
    putBigEndian(header, image.height);
    // Bit depth, palette colour type, deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {static_cast<std::uint8_t>(bitDepth), 3, 0, 0, 0});
    putChunk(file, "IHDR", header);
    Bytes palette;
    for (const PaletteColor& entry : image.palette) palette.insert(palette.end(), {entry.red, entry.green, entry.blue});
    putChunk(file, "PLTE", palette);
    if (const std::size_t length = image.TransparencyLength(); length > 0) {
        Bytes alphas;
        for (std::size_t entry = 0; entry < length; ++entry) alphas.push_back(image.palette[entry].alpha);
        putChunk(file, "tRNS", alphas);
    }
    putChunk(file, "IDAT", stream);
    putChunk(file, "IEND", {});
    return file;
}

}  // namespace

int BitDepthFor(std::size_t paletteSize) {
    if (paletteSize <= 2) return 1;
    if (paletteSize <= 4) return 2;
    if (paletteSize <= 16) return 4;
    return 8;
}

Result<std::vector<std::uint8_t>> EncodeIndexedPNG(const IndexedImage& image, Filtering filtering) {
    if (image.width == 0 || image.height == 0 || image.palette.empty()) {
        return Failure{kInternalError, "encode: no pixels or no palette"};
    }
    if (filtering == Filtering::kNone) return encodeTidied(Tidied(image), RowFilter::kNone);
    // Palette indices are not magnitudes: predicting them from neighbours
    // pays only where neighbouring entries hold similar colours.
    if (filtering == Filtering::kAdaptive) return encodeTidied(Tidied(image), std::nullopt);
    const OrderedImage ordered = OrderedForDeflate(image);
    auto chosen = encodeTidied(ordered.image, ordered.filter);
    if (!chosen.Ok() || ordered.settled) return chosen;
    auto tidied = encodeTidied(Tidied(image), RowFilter::kNone);
    if (!tidied.Ok() || chosen.Value().size() <= tidied.Value().size()) return chosen;
    return tidied;
}

}  // namespace pngquant_mod
