/*
 * Builds PNG files with libspng or chunk by chunk, and takes them apart again. EncodePng and
 * DecodePng go through the library, the first throwing on failure and the second returning
 * nothing. PngChunk assembles a single chunk with its length and checksum, PngChunks splits a file
 * into such chunks, and WithPngChunks uses that split to insert further ones.
 */
#include "tests/support/png_toolkit.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

std::string BigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::uint32_t BigEndianAt(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Cast to unsigned first: where char is signed, a byte such as 0x89 would extend its sign and
    // set all the higher bits.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// One deleter for both kinds of pointer, picked by overload: contexts go back to libspng, while
// the PNG buffer it hands over was allocated with malloc.
struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
    void operator()(void* buffer) const { std::free(buffer); }
};

void CheckSpng(int code, const char* step) {
    if (code != 0) throw std::runtime_error(std::string("libspng: ") + step + ": " + spng_strerror(code));
}

}  // namespace

std::vector<std::uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The view borrows the bytes, which must outlive it.
std::string_view TextOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The checksum covers the type and then the data, but not the length. It works bit by bit, lowest
// bit first, with no table. An IEND chunk, which has no data, gives 0xAE426082.
std::uint32_t PngCrc(std::string_view type, std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    const auto feed = [&crc](std::string_view bytes) {
        for (const char byte : bytes) {
            crc ^= static_cast<std::uint8_t>(byte);
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    };
    feed(type);
    feed(data);
    return crc ^ 0xFFFFFFFFu;
}

// The length counts the data alone, so an empty chunk still takes 12 bytes. The type must be four
// characters.
std::string PngChunk(std::string_view type, std::string_view data) {
    return BigEndian(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) +
           BigEndian(PngCrc(type, data));
}

std::string Deflate(std::string_view data, int level) {
    // compressBound gives the largest size the result can have, so the buffer suffices. compress2
    // then overwrites size with the actual length, to which the string is cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK) {
        throw std::runtime_error("zlib refused to compress");
    }
    out.resize(size);
    return out;
}

std::string EncodePng(const PngPicture& picture) {
    const std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) throw std::runtime_error("libspng: out of memory");
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (picture.compressionStrategy) {
        spng_set_option(context.get(), SPNG_IMG_COMPRESSION_STRATEGY, *picture.compressionStrategy);
    }
    if (picture.filterChoice) spng_set_option(context.get(), SPNG_FILTER_CHOICE, *picture.filterChoice);
    spng_ihdr header{};
    header.width = picture.width;
    header.height = picture.height;
    header.bit_depth = picture.bitDepth;
    header.color_type = picture.colourType;
    header.interlace_method = picture.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    CheckSpng(spng_set_ihdr(context.get(), &header), "IHDR");
    if (!picture.palette.empty()) {
        spng_plte plte{};
        spng_trns trns{};
        plte.n_entries = static_cast<std::uint32_t>(picture.palette.size());
        // Alphas of 255, 0, 255 give two tRNS entries, the third being opaque by default; if all
        // are 255, no tRNS is written. The palette may hold at most 256 entries, the size of
        // libspng's arrays.
        for (std::size_t i = 0; i < picture.palette.size(); ++i) {
            const auto& [red, green, blue, alpha] = picture.palette[i];
            plte.entries[i] = {red, green, blue, 255};
            trns.type3_alpha[i] = alpha;
            // Entries after the last translucent one are left out: opaque.
            if (alpha != 255) trns.n_type3_entries = static_cast<std::uint32_t>(i + 1);
        }
        CheckSpng(spng_set_plte(context.get(), &plte), "PLTE");
        if (trns.n_type3_entries > 0) CheckSpng(spng_set_trns(context.get(), &trns), "tRNS");
    }
    // The first value serves as both grey and red, as libspng uses the fields that fit the colour
    // type.
    if (picture.transparent) {
        spng_trns trns{};
        trns.gray = (*picture.transparent)[0];
        trns.red = (*picture.transparent)[0];
        trns.green = (*picture.transparent)[1];
        trns.blue = (*picture.transparent)[2];
        CheckSpng(spng_set_trns(context.get(), &trns), "tRNS");
    }
    // SPNG_FMT_PNG means the samples are already laid out as the header describes, so no format
    // conversion takes place. Finalising adds the IEND chunk.
    CheckSpng(spng_encode_image(context.get(), picture.samples.data(), picture.samples.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE),
              "image");
    std::size_t length = 0;
    int error = 0;
    // Ownership of the buffer passes to the caller here, so it is held for freeing before the
    // error is checked.
    const std::unique_ptr<void, SpngFree> buffer(spng_get_png_buffer(context.get(), &length, &error));
    CheckSpng(error, "buffer");
    return std::string(static_cast<const char*>(buffer.get()), length);
}

std::optional<DecodedPng> DecodePng(std::string_view file, int format, int flags) {
    const std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(0));
    if (!context) return std::nullopt;
    // libspng reads from file in place, so the context must not outlive those bytes.
    if (spng_set_png_buffer(context.get(), file.data(), file.size()) != 0) return std::nullopt;
    DecodedPng decoded;
    if (spng_get_ihdr(context.get(), &decoded.header) != 0) return std::nullopt;
    // The size depends on the format asked for as well as on the header, so it can be found only
    // after the header is read.
    std::size_t size = 0;
    if (spng_decoded_image_size(context.get(), format, &size) != 0) return std::nullopt;
    decoded.pixels.resize(size);
    if (spng_decode_image(context.get(), decoded.pixels.data(), size, format, flags) != 0) return std::nullopt;
    return decoded;
}

std::vector<PngFileChunk> PngChunks(std::string_view file) {
    std::vector<PngFileChunk> chunks;
    std::size_t offset = kPngSignature.size();
    while (offset + 12 <= file.size()) {
        const std::size_t length = BigEndianAt(file, offset);
        // The loop condition ensures the subtraction cannot wrap. The 12 bytes are the length,
        // type and checksum fields; a chunk claiming more data than remains ends the list.
        if (length > file.size() - offset - 12) break;
        chunks.push_back({std::string(file.substr(offset + 4, 4)), std::string(file.substr(offset, 12 + length)),
                          std::string(file.substr(offset + 8, length))});
        // An IHDR with 13 bytes of data starts at 8, so the next chunk starts at 33.
        offset += 12 + length;
    }
    return chunks;
}

std::string WithPngChunks(std::string_view file, std::string_view head, std::string_view tail) {
    std::string out(file.substr(0, kPngSignature.size()));
    for (const PngFileChunk& chunk : PngChunks(file)) {
        // The tail goes in before IEND, which must stay last, and the head right after IHDR, which
        // must stay first. Both are inserted as given, so they should be whole chunks such as
        // PngChunk makes. Bytes after the last complete chunk are not carried over.
        if (chunk.type == "IEND") out += tail;
        out += chunk.whole;
        if (chunk.type == "IHDR") out += head;
    }
    return out;
}

}  // namespace testing_support
