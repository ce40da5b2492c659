#include "app/img/png_stream.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "app/img/raster_limits.hpp"
#include "app/img/resize.hpp"
#include "app/img/thumbnail_size.hpp"

namespace img {

namespace {

constexpr std::array<std::uint8_t, 8> kStreamedSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t bigEndian(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

bool isType(const std::uint8_t* type, const char (&name)[5]) { return std::memcmp(type, name, 4) == 0; }

std::uint8_t channelsOf(std::uint8_t colourType) {
    switch (colourType) {
        case 0: return 1;
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 0;
    }
}

// One pixel's samples widened to 16-bit lanes (a GCC and Clang vector
// extension), so that the filters that depend on the pixel to the left work
// a whole pixel per step instead of a byte.
using Lanes = std::int16_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));

// Eight bytes from a pixel on when as many are there (one plain load; the
// lanes past the pixel are never stored), otherwise only the pixel's own.
template <std::uint32_t Bpp>
Lanes loadPixel(const std::uint8_t* from, const std::uint8_t* end) {
    Bytes8 bytes = {};
    if (end - from >= 8) {
        std::memcpy(&bytes, from, sizeof bytes);
    } else {
        std::memcpy(&bytes, from, Bpp);
    }
    return __builtin_convertvector(bytes, Lanes);
}

template <std::uint32_t Bpp>
void storePixel(std::uint8_t* to, Lanes value) {
    const Bytes8 bytes = __builtin_convertvector(value & 0xFF, Bytes8);
    std::memcpy(to, &bytes, Bpp);
}

Lanes absolute(Lanes value) { return value < 0 ? -value : value; }

// Sixteen bytes a step, written out: g++ -O2 vectorises no loop of unknown
// length on its own.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

void unfilterUp(std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes) {
    std::size_t i = 0;
    for (; i + 16 <= rowBytes; i += 16) {
        Bytes16 value;
        Bytes16 up;
        std::memcpy(&value, row + i, 16);
        std::memcpy(&up, above + i, 16);
        value += up;
        std::memcpy(row + i, &value, 16);
    }
    for (; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
}

// The bytes of value moved up (towards the end of the row) by Count lanes,
// zeros coming in: one SSE2 instruction. Lane 16 is the zero vector's first.
template <std::uint32_t Count, std::size_t... Lane>
Bytes16 shiftUp(Bytes16 value, std::index_sequence<Lane...> /*lanes*/) {
    return __builtin_shufflevector(value, Bytes16{}, (Lane < Count ? 16 : Lane - Count)...);
}

template <std::uint32_t Count>
Bytes16 shiftUp(Bytes16 value) {
    if constexpr (Count >= 16) {
        return Bytes16{};
    } else {
        return shiftUp<Count>(value, std::make_index_sequence<16>());
    }
}

// The same the other way, towards the start.
template <std::uint32_t Count, std::size_t... Lane>
Bytes16 shiftDown(Bytes16 value, std::index_sequence<Lane...> /*lanes*/) {
    return __builtin_shufflevector(value, Bytes16{}, (Lane + Count < 16 ? Lane + Count : 16)...);
}

template <std::uint32_t Count>
Bytes16 shiftDown(Bytes16 value) {
    return shiftDown<Count>(value, std::make_index_sequence<16>());
}

// Sub is a running sum of pixels along the row, byte by byte modulo 256: a
// vector's pixels summed in log steps of shifts and adds, then the last
// pixel before them added to all, whole pixels a vector at a time.
template <std::uint32_t Bpp>
void unfilterSub(std::uint8_t* row, std::size_t rowBytes) {
    constexpr std::size_t step = 16 / Bpp * Bpp;
    Bytes16 carry = {};
    std::size_t i = 0;
    for (; i + 16 <= rowBytes; i += step) {
        Bytes16 value;
        std::memcpy(&value, row + i, sizeof value);
        value += shiftUp<Bpp>(value);
        value += shiftUp<2 * Bpp>(value);
        value += shiftUp<4 * Bpp>(value);
        value += shiftUp<8 * Bpp>(value);
        value += carry;
        std::memcpy(row + i, &value, step);
        // The last whole pixel, repeated across the vector.
        Bytes16 last = shiftDown<step - Bpp>(value);
        if constexpr (step < 16) last &= shiftDown<16 - Bpp>(Bytes16{} - 1);
        last |= shiftUp<Bpp>(last);
        last |= shiftUp<2 * Bpp>(last);
        last |= shiftUp<4 * Bpp>(last);
        last |= shiftUp<8 * Bpp>(last);
        carry = last;
    }
    for (i = std::max(i, std::size_t{Bpp}); i < rowBytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - Bpp]);
}

template <std::uint32_t Bpp>
void unfilterAverage(std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes) {
    Lanes left = {};
    for (std::size_t i = 0; i + Bpp <= rowBytes; i += Bpp) {
        left = (loadPixel<Bpp>(row + i, row + rowBytes) + ((left + loadPixel<Bpp>(above + i, above + rowBytes)) >> 1)) &
               0xFF;
        storePixel<Bpp>(row + i, left);
    }
}

template <std::uint32_t Bpp>
void unfilterPaeth(std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes) {
    Lanes left = {};
    Lanes corner = {};
    for (std::size_t i = 0; i + Bpp <= rowBytes; i += Bpp) {
        const Lanes up = loadPixel<Bpp>(above + i, above + rowBytes);
        const Lanes pa = absolute(up - corner);
        const Lanes pb = absolute(left - corner);
        const Lanes pc = absolute(left + up - corner - corner);
        // The neighbour nearest to left + up - corner, ties going to left, then up.
        const Lanes pickLeft = (pa <= pb) & (pa <= pc);
        const Lanes pickUp = ~pickLeft & (pb <= pc);
        const Lanes predicted = (left & pickLeft) | (up & pickUp) | (corner & ~(pickLeft | pickUp));
        left = (loadPixel<Bpp>(row + i, row + rowBytes) + predicted) & 0xFF;
        storePixel<Bpp>(row + i, left);
        corner = up;
    }
}

template <std::uint32_t Bpp>
bool unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes) {
    switch (filter) {
        case 0: return true;
        case 1: unfilterSub<Bpp>(row, rowBytes); return true;
        case 2: unfilterUp(row, above, rowBytes); return true;
        case 3: unfilterAverage<Bpp>(row, above, rowBytes); return true;
        case 4: unfilterPaeth<Bpp>(row, above, rowBytes); return true;
        default: return false;
    }
}

// Reads the file chunk by chunk, each checked against its CRC.
class Chunks {
public:
    explicit Chunks(FileSource& source) : source_(source) {}

    // The next chunk's header; false at a read error or the end of the file.
    bool Next() {
        std::uint8_t header[8];
        if (source_.Read(header, sizeof header) != sizeof header) return false;
        length_ = bigEndian(header);
        std::memcpy(type_, header + 4, 4);
        crc_ = libdeflate_crc32(0, type_, 4);
        left_ = length_;
        return length_ <= 0x7FFFFFFFu;
    }
    // Up to count bytes of the chunk's data; false at a read error or the end
    // of the file.
    bool Read(std::uint8_t* destination, std::size_t count) {
        if (source_.Read(destination, count) != count) return false;
        crc_ = libdeflate_crc32(crc_, destination, count);
        left_ -= static_cast<std::uint32_t>(count);
        return true;
    }
    // Reads the rest of the chunk's data and its CRC; true when they match.
    bool Finish() {
        std::uint8_t scratch[4096];
        while (left_ > 0) {
            if (!Read(scratch, std::min<std::size_t>(left_, sizeof scratch))) return false;
        }
        std::uint8_t stored[4];
        return source_.Read(stored, sizeof stored) == sizeof stored && bigEndian(stored) == crc_;
    }

    const std::uint8_t* Type() const { return type_; }
    std::uint32_t Length() const { return length_; }
    std::uint32_t Left() const { return left_; }

private:
    FileSource& source_;
    std::uint8_t type_[4] = {};
    std::uint32_t length_ = 0;
    std::uint32_t left_ = 0;
    std::uint32_t crc_ = 0;
};

// Where in the zlib stream the image data has got to.
enum class Part { kHeader, kData, kTrailer, kDone };

// Deflate with a window of at most 32 KiB and no preset dictionary.
bool zlibHeaderIsPlain(std::uint8_t method, std::uint8_t flags) {
    return (method & 0x0F) == 8 && (method >> 4) <= 7 && (method * 256u + flags) % 31 == 0 && (flags & 0x20) == 0;
}

// A raw inflater: the zlib wrapper around the data is read by the caller.
class Inflater {
public:
    Inflater() { ready_ = inflateInit2(&stream_, -15) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool Ready() const { return ready_; }
    z_stream& Stream() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

struct Header {
    Size size;
    std::uint8_t channels = 0;
};

// The IHDR of a file this path takes, read with the signature; nullopt for
// any other.
std::optional<Header> readHeader(FileSource& source, Chunks& chunks) {
    std::uint8_t signature[8];
    if (source.Read(signature, sizeof signature) != sizeof signature) return std::nullopt;
    if (!std::equal(kStreamedSignature.begin(), kStreamedSignature.end(), signature)) return std::nullopt;
    if (!chunks.Next() || !isType(chunks.Type(), "IHDR") || chunks.Length() != 13) return std::nullopt;
    std::uint8_t data[13];
    if (!chunks.Read(data, sizeof data) || !chunks.Finish()) return std::nullopt;
    const Header header{{bigEndian(data), bigEndian(data + 4)}, channelsOf(data[9])};
    const bool plain = data[8] == 8 && header.channels != 0 && data[10] == 0 && data[11] == 0 && data[12] == 0;
    if (!plain || header.size.width == 0 || header.size.height == 0) return std::nullopt;
    if (!limits::WithinPixelLimits(header.size.width, header.size.height)) return std::nullopt;
    return header;
}

// Inflates the image data with zlib as each IDAT's bytes arrive, a row at a
// time, unfiltering each row and handing it on: memory stays at two rows
// whatever the picture's size. Leaves chunks at the first chunk after the
// image data; false at anything wrong.
bool reduceStreamed(Chunks& chunks, const Header& header, Resampler& resampler) {
    const Size size = header.size;
    const std::size_t rowBytes = std::size_t{size.width} * header.channels;
    Inflater inflater;
    if (!inflater.Ready()) return false;
    z_stream& stream = inflater.Stream();
    // Each a filter byte and a row: the one being inflated, and the one
    // above it, unfiltered (zeros above the first).
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(rowBytes + 1),
                                            std::vector<std::uint8_t>(rowBytes + 1, 0)};
    std::uint8_t* row = buffers[0].data();
    std::uint8_t* above = buffers[1].data();
    std::vector<std::uint8_t> input(64 * 1024);
    std::uint32_t rows = 0;
    std::size_t filled = 0;
    // The zlib wrapper is read here, its checksum taken with libdeflate's
    // faster Adler-32 over the inflated rows.
    Part part = Part::kHeader;
    std::uint8_t wrapper[4] = {};
    std::size_t wrapperBytes = 0;
    std::uint32_t adler = 1;
    // Every IDAT in turn, inflated into rows as its bytes arrive.
    for (;;) {
        while (chunks.Left() > 0) {
            const std::size_t take = std::min<std::size_t>(chunks.Left(), input.size());
            if (!chunks.Read(input.data(), take)) return false;
            std::uint8_t* next = input.data();
            std::size_t available = take;
            while (available > 0) {
                if (part == Part::kDone) return false;  // data past the end of the stream
                if (part != Part::kData) {
                    wrapper[wrapperBytes++] = *next++;
                    --available;
                    if (part == Part::kHeader && wrapperBytes == 2) {
                        if (!zlibHeaderIsPlain(wrapper[0], wrapper[1])) return false;
                        part = Part::kData;
                        wrapperBytes = 0;
                    } else if (part == Part::kTrailer && wrapperBytes == 4) {
                        if (bigEndian(wrapper) != adler) return false;
                        part = Part::kDone;
                    }
                    continue;
                }
                // Past the last row only the stream's end may come: a byte
                // of room shows whether more pixels would.
                std::uint8_t spare = 0;
                const bool allRows = rows == size.height;
                stream.next_in = next;
                stream.avail_in = static_cast<uInt>(available);
                stream.next_out = allRows ? &spare : row + filled;
                stream.avail_out = allRows ? 1 : static_cast<uInt>(rowBytes + 1 - filled);
                const int code = inflate(&stream, Z_NO_FLUSH);
                if (code == Z_STREAM_END) {
                    part = Part::kTrailer;
                } else if (code != Z_OK) {
                    return false;
                }
                next = stream.next_in;
                available = stream.avail_in;
                if (allRows) {
                    if (stream.avail_out == 0) return false;
                    continue;
                }
                filled = rowBytes + 1 - stream.avail_out;
                if (filled < rowBytes + 1) continue;
                adler = libdeflate_adler32(adler, row, rowBytes + 1);
                if (!Unfilter(row[0], row + 1, above + 1, rowBytes, header.channels)) return false;
                resampler.PushRow(row + 1, 8);
                std::swap(row, above);
                filled = 0;
                ++rows;
            }
        }
        if (!chunks.Finish() || !chunks.Next()) return false;
        if (!isType(chunks.Type(), "IDAT")) break;
    }
    return part == Part::kDone && rows == size.height;
}

// The same with the whole image data gathered and inflated in one call to
// libdeflate, which inflates at about twice zlib's speed; unfiltered in place
// a row at a time after.
bool reduceWhole(Chunks& chunks, const Header& header, Resampler& resampler) {
    const Size size = header.size;
    const std::size_t rowBytes = std::size_t{size.width} * header.channels;
    const std::size_t inflatedBytes = (rowBytes + 1) * size.height;
    // Deflate's stored blocks cost five bytes in 65535, so anything much
    // longer than this is not plain image data: left to libspng.
    const std::size_t mostDeflated = inflatedBytes + inflatedBytes / 1024 + 1024;
    std::vector<std::uint8_t> deflated;
    while (isType(chunks.Type(), "IDAT")) {
        const std::size_t at = deflated.size();
        if (chunks.Length() > mostDeflated - at) return false;
        deflated.resize(at + chunks.Length());
        if (!chunks.Read(deflated.data() + at, chunks.Length()) || !chunks.Finish() || !chunks.Next()) return false;
    }
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!decompressor) return false;
    // Not cleared first: every byte is inflated into, or the call fails.
    const std::unique_ptr<std::uint8_t[]> rows = std::make_unique_for_overwrite<std::uint8_t[]>(inflatedBytes);
    std::size_t used = 0;
    std::size_t made = 0;
    // libdeflate checks the zlib wrapper as zlibHeaderIsPlain does, and the
    // Adler-32; the stream must fill the rows exactly and end where the image
    // data does.
    const libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor.get(), deflated.data(), deflated.size(),
                                                                   rows.get(), inflatedBytes, &used, &made);
    if (result != LIBDEFLATE_SUCCESS || used != deflated.size() || made != inflatedBytes) return false;
    deflated = {};
    const std::vector<std::uint8_t> zeros(rowBytes + 1, 0);
    const std::uint8_t* above = zeros.data();
    for (std::uint32_t y = 0; y < size.height; ++y) {
        std::uint8_t* row = rows.get() + std::size_t{y} * (rowBytes + 1);
        if (!Unfilter(row[0], row + 1, above + 1, rowBytes, header.channels)) return false;
        resampler.PushRow(row + 1, 8);
        above = row;
    }
    return true;
}

}  // namespace

bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
              std::uint32_t bytesPerPixel) {
    switch (bytesPerPixel) {
        case 1: return unfilter<1>(filter, row, above, rowBytes);
        case 2: return unfilter<2>(filter, row, above, rowBytes);
        case 3: return unfilter<3>(filter, row, above, rowBytes);
        default: return unfilter<4>(filter, row, above, rowBytes);
    }
}

std::optional<Image> StreamPNGThumbnail(FileSource& source, std::uint32_t box, std::size_t wholeInflateBytes) {
    Chunks chunks(source);
    const std::optional<Header> header = readHeader(source, chunks);
    if (!header || FitsBox(header->size, box)) return std::nullopt;
    const Size size = header->size;
    const std::size_t rowBytes = std::size_t{size.width} * header->channels;

    // Up to the image data. Chunks past the limits libspng is given are left
    // to libspng to refuse; so are tRNS, a palette where it matters or an unknown
    // critical chunk is for libspng.
    std::size_t kept = 0;
    for (;;) {
        if (!chunks.Next()) return std::nullopt;
        const std::uint8_t* type = chunks.Type();
        if (isType(type, "IDAT")) break;
        const bool critical = (type[0] & 0x20) == 0;
        if (isType(type, "tRNS") || isType(type, "IEND") || (critical && !isType(type, "PLTE"))) return std::nullopt;
        kept += chunks.Length();
        if (chunks.Length() > limits::kMaxThumbnailChunkBytes || kept > limits::kMaxThumbnailChunkCacheBytes ||
            !chunks.Finish())
            return std::nullopt;
    }

    Resampler resampler(size, header->channels, ThumbnailSize(size, box));
    const std::size_t inflatedBytes = (rowBytes + 1) * size.height;
    const bool reduced = inflatedBytes <= wholeInflateBytes ? reduceWhole(chunks, *header, resampler)
                                                            : reduceStreamed(chunks, *header, resampler);
    if (!reduced) return std::nullopt;

    // On to IEND, so that a file cut after its last row is left to fail as
    // libspng fails it; no more image data may follow.
    for (;;) {
        const std::uint8_t* type = chunks.Type();
        if (isType(type, "IEND")) {
            if (chunks.Length() != 0 || !chunks.Finish()) return std::nullopt;
            break;
        }
        const bool critical = (type[0] & 0x20) == 0;
        if (critical) return std::nullopt;
        kept += chunks.Length();
        if (chunks.Length() > limits::kMaxThumbnailChunkBytes || kept > limits::kMaxThumbnailChunkCacheBytes ||
            !chunks.Finish())
            return std::nullopt;
        if (!chunks.Next()) return std::nullopt;
    }
    return resampler.Finish();
}

}  // namespace img
