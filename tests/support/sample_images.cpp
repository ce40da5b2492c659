#include "tests/support/sample_images.hpp"

#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

std::string BigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
    void operator()(void* buffer) const { std::free(buffer); }
};

void CheckSpng(int code, const char* step) {
    if (code != 0) throw std::runtime_error(std::string("libspng: ") + step + ": " + spng_strerror(code));
}

// libjpeg reports an error by calling error_exit, which must not return: it
// jumps back into EncodeJpeg, so the code in between keeps trivial locals.
struct Trap {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void TrapError(j_common_ptr info) {
    Trap& trap = *reinterpret_cast<Trap*>(info->err);
    (*info->err->format_message)(info, trap.message);
    std::longjmp(trap.jump, 1);
}

struct MemoryOutput {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    ~MemoryOutput() { std::free(data); }
};

// Runs under setjmp: trivial locals only.
void Compress(jpeg_compress_struct& info, const JpegPicture& picture, JSAMPROW* rows) {
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = picture.space == JCS_GRAYSCALE ? 1 : picture.space == JCS_CMYK ? 4 : 3;
    info.in_color_space = picture.space;
    jpeg_set_defaults(&info);
    if (picture.stored) jpeg_set_colorspace(&info, *picture.stored);
    jpeg_set_quality(&info, picture.quality, TRUE);
    if (picture.lumaSampling) {
        info.comp_info[0].h_samp_factor = (*picture.lumaSampling)[0];
        info.comp_info[0].v_samp_factor = (*picture.lumaSampling)[1];
    }
    if (picture.adobe) info.write_Adobe_marker = *picture.adobe ? TRUE : FALSE;
    if (picture.optimizeCoding) info.optimize_coding = TRUE;
    info.restart_interval = picture.restartInterval;
    if (picture.progressive) jpeg_simple_progression(&info);
    if (!picture.scans.empty()) {
        info.scan_info = picture.scans.data();
        info.num_scans = static_cast<int>(picture.scans.size());
    }
    if (picture.jfif) info.write_JFIF_header = *picture.jfif ? TRUE : FALSE;
    if (picture.density) {
        info.density_unit = picture.density->first;
        info.X_density = picture.density->second;
        info.Y_density = picture.density->second;
    }
    jpeg_start_compress(&info, TRUE);
    for (const JpegMarker& marker : picture.markers) {
        jpeg_write_marker(&info, marker.code, reinterpret_cast<const JOCTET*>(marker.data.data()),
                          static_cast<unsigned>(marker.data.size()));
    }
    if (!picture.iccProfile.empty()) {
        jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(picture.iccProfile.data()),
                               static_cast<unsigned>(picture.iccProfile.size()));
    }
    jpeg_write_scanlines(&info, rows, info.image_height);
    jpeg_finish_compress(&info);
}

}  // namespace

std::vector<std::uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string_view TextOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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

std::string PngChunk(std::string_view type, std::string_view data) {
    return BigEndian(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) +
           BigEndian(PngCrc(type, data));
}

std::string Deflate(std::string_view data, int level) {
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
    if (picture.transparent) {
        spng_trns trns{};
        trns.gray = (*picture.transparent)[0];
        trns.red = (*picture.transparent)[0];
        trns.green = (*picture.transparent)[1];
        trns.blue = (*picture.transparent)[2];
        CheckSpng(spng_set_trns(context.get(), &trns), "tRNS");
    }
    CheckSpng(spng_encode_image(context.get(), picture.samples.data(), picture.samples.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE),
              "image");
    std::size_t length = 0;
    int error = 0;
    const std::unique_ptr<void, SpngFree> buffer(spng_get_png_buffer(context.get(), &length, &error));
    CheckSpng(error, "buffer");
    return std::string(static_cast<const char*>(buffer.get()), length);
}

std::string EncodeJpeg(const JpegPicture& picture) {
    const std::size_t rowBytes =
        std::size_t{picture.width} * (picture.space == JCS_GRAYSCALE ? 1 : picture.space == JCS_CMYK ? 4 : 3);
    if (picture.samples.size() != rowBytes * picture.height) throw std::runtime_error("JPEG samples do not fit");
    std::vector<JSAMPROW> rows;
    for (std::size_t y = 0; y < picture.height; ++y) {
        // libjpeg's interface is not const-correct; it only reads the rows.
        rows.push_back(const_cast<JSAMPLE*>(picture.samples.data()) + rowBytes * y);
    }
    MemoryOutput output;
    Trap trap{};
    jpeg_compress_struct info{};
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = TrapError;
    info.err = &trap.manager;
    if (setjmp(trap.jump) != 0) {
        jpeg_destroy_compress(&info);
        throw std::runtime_error(std::string("libjpeg: ") + trap.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &output.data, &output.size);
    Compress(info, picture, rows.data());
    jpeg_destroy_compress(&info);
    return std::string(reinterpret_cast<const char*>(output.data), output.size);
}

std::string ExifWithOrientation(std::uint16_t orientation) {
    return std::string("Exif\0\0MM\0\x2a\0\0\0\x08", 14) + std::string("\0\x01", 2) +
           std::string("\x01\x12\0\x03\0\0\0\x01", 8) + static_cast<char>(orientation >> 8) +
           static_cast<char>(orientation) + std::string("\0\0", 2) + std::string("\0\0\0\0", 4);
}

std::string ExifWithThumbnail(std::uint16_t orientation, const std::string& thumbnail) {
    const auto big32 = [](std::size_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                           static_cast<char>(value)};
    };
    // TIFF offsets: IFD0 at 8 (18 bytes), padding to a word, IFD1 at 28 (30
    // bytes), the image at 58.
    std::string exif = ExifWithOrientation(orientation);
    exif.replace(exif.size() - 4, 4, big32(28));
    exif += std::string(2, '\0');
    exif += std::string("\0\x02", 2) + std::string("\x02\x01\0\x04\0\0\0\x01", 8) + big32(58) +
            std::string("\x02\x02\0\x04\0\0\0\x01", 8) + big32(thumbnail.size()) + big32(0);
    return exif + thumbnail;
}

img::Image PhotoLike(std::uint32_t width, std::uint32_t height) {
    img::Image image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.pixels.resize(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &image.pixels[(std::size_t{y} * width + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
            pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
            pixel[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 60 + (x * y) % 7);
        }
    }
    return image;
}

std::string PhotoPng(std::uint32_t width, std::uint32_t height, const std::string& chunksAfterHeader) {
    // Run-length matching, as the service's own PNGs: they compress as
    // badly as a camera's, so the tools have something to take away.
    const std::string bytes = EncodePng(
        {.width = width, .height = height, .samples = PhotoLike(width, height).pixels, .compressionStrategy = Z_RLE});
    const std::size_t afterHeader = kPngSignature.size() + 25;
    return bytes.substr(0, afterHeader) + chunksAfterHeader + bytes.substr(afterHeader);
}

std::string PhotoJpeg(std::uint32_t width, std::uint32_t height, int quality, const std::string& exif,
                      const std::string& icc) {
    JpegPicture picture{.width = width, .height = height, .samples = PhotoLike(width, height).pixels,
                        .quality = quality, .iccProfile = icc};
    if (!exif.empty()) picture.markers.push_back({JPEG_APP0 + 1, exif});
    return EncodeJpeg(picture);
}

PaddedImage PaddedPng(std::size_t padding, const std::string& chunksAfterHeader) {
    const std::string png = PhotoPng(8, 8, chunksAfterHeader);
    return {png + std::string(padding, 'p'), static_cast<int>(png.size())};
}

PaddedImage PaddedJpeg(std::size_t padding) {
    const std::string jpeg = PhotoJpeg(8, 8, 90);
    return {jpeg + std::string(padding, 'j'), static_cast<int>(jpeg.size())};
}

}  // namespace testing_support
