#include "app/util/img/jpeg_decode.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "app/util/img/raster_limits.hpp"
#include "app/util/img/resize.hpp"
#include "app/util/img/thumbnail_exif.hpp"
#include "app/util/img/thumbnail_orient.hpp"

namespace img {

namespace {

// libjpeg ends a failed call through error_exit, which must not return. We
// longjmp back to the step that made the call: C frames cannot carry a C++
// exception.
struct ErrorManager {
    jpeg_error_mgr base;  // first, so libjpeg's pointer to it is one to us
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct SourceManager {
    jpeg_source_mgr base;  // first, as above
    FileSource* file;
};

[[noreturn]] void exitWithError(j_common_ptr info) {
    ErrorManager* errors = reinterpret_cast<ErrorManager*>(info->err);
    errors->base.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void dropMessage(j_common_ptr) {}

// Most warnings (stray bytes before a marker, a bad Huffman code) still leave
// a usable picture, so they pass unprinted. Entropy data that stops at a
// marker before the last row means the picture is missing, as in a cut file
// or a tiny file declaring a huge image: that one is fatal.
void judgeMessage(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_HIT_MARKER) info->err->error_exit(info);
    if (level < 0) ++info->err->num_warnings;
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

void failWith(j_decompress_ptr info, int code) {
    info->err->msg_code = code;
    info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
}

boolean fillInputBuffer(j_decompress_ptr info) {
    SourceManager* source = reinterpret_cast<SourceManager*>(info->src);
    const std::span<const std::uint8_t> bytes = source->file->Next();
    // libjpeg's own sources invent an end marker here and warn; a truncated
    // file is damaged, so it fails instead.
    if (bytes.empty()) {
        failWith(info, source->file->ReadErrno() != 0 ? JERR_FILE_READ : JERR_INPUT_EOF);
        return FALSE;
    }
    source->base.next_input_byte = bytes.data();
    source->base.bytes_in_buffer = bytes.size();
    return TRUE;
}

void skipInputData(j_decompress_ptr info, long count) {
    jpeg_source_mgr* source = info->src;
    while (count > static_cast<long>(source->bytes_in_buffer)) {
        count -= static_cast<long>(source->bytes_in_buffer);
        fillInputBuffer(info);
    }
    if (count > 0) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

// Everything libjpeg points into, kept at one address for its lifetime.
struct JpegState {
    explicit JpegState(FileSource& file) {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = exitWithError;
        errors.base.output_message = dropMessage;
        errors.base.emit_message = judgeMessage;
        source.base.init_source = initSource;
        source.base.fill_input_buffer = fillInputBuffer;
        source.base.skip_input_data = skipInputData;
        source.base.resync_to_restart = jpeg_resync_to_restart;
        source.base.term_source = termSource;
        source.file = &file;
    }
    JpegState(const JpegState&) = delete;
    JpegState& operator=(const JpegState&) = delete;
    // Safe on a struct that was never created: it only frees what exists.
    ~JpegState() { jpeg_destroy_decompress(&info); }

    jpeg_decompress_struct info{};
    ErrorManager errors{};
    SourceManager source{};
};

// Where decoded rows go; called between libjpeg calls, never from inside one.
class RowSink {
public:
    virtual void Take(const std::uint8_t* row) = 0;

protected:
    ~RowSink() = default;
};

// The steps below run libjpeg under setjmp. A longjmp back into them would
// skip destructors, so they hold no local that has one and only report
// whether the step finished.

bool readHeader(JpegState& state) {
    if (setjmp(state.errors.jump) != 0) return false;
    jpeg_CreateDecompress(&state.info, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    state.info.src = &state.source.base;
    // Past this, libjpeg asks for a backing store, which this build lacks:
    // the call fails instead of allocating.
    state.info.mem->max_memory_to_use = static_cast<long>(limits::kMaxDecodeBytes);
    jpeg_save_markers(&state.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&state.info, TRUE);
    return true;
}

bool startDecompress(JpegState& state) {
    if (setjmp(state.errors.jump) != 0) return false;
    jpeg_start_decompress(&state.info);
    return true;
}

constexpr int kMaxRowsPerRead = 4;

// rows holds kMaxRowsPerRead rows of the output's width.
bool readRows(JpegState& state, std::uint8_t* rows, RowSink& sink) {
    if (setjmp(state.errors.jump) != 0) return false;
    const std::size_t rowBytes = std::size_t{state.info.output_width} * state.info.output_components;
    while (state.info.output_scanline < state.info.output_height) {
        JSAMPROW pointers[kMaxRowsPerRead];
        for (int r = 0; r < kMaxRowsPerRead; ++r) pointers[r] = rows + rowBytes * static_cast<std::size_t>(r);
        const JDIMENSION wanted = static_cast<JDIMENSION>(std::min(state.info.rec_outbuf_height, kMaxRowsPerRead));
        const JDIMENSION got = jpeg_read_scanlines(&state.info, pointers, wanted);
        for (JDIMENSION r = 0; r < got; ++r) sink.Take(pointers[r]);
    }
    // Reads on to the end marker, so a file cut after its last row still fails.
    jpeg_finish_decompress(&state.info);
    return true;
}

// Adobe's CMYK JPEGs store every sample inverted (255 is no ink); others
// store plain ink amounts.
void cmykToRGB(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const unsigned black = inverted ? cmyk[3] : 255u - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
            rgb[c] = static_cast<std::uint8_t>((ink * black + 127) / 255);
        }
    }
}

struct Colour {
    J_COLOR_SPACE decodeAs;
    std::uint8_t channels;  // after conversion
    bool cmyk;
    bool inverted;
};

Colour colourOf(const jpeg_decompress_struct& info) {
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE: return {JCS_GRAYSCALE, 1, false, false};
    case JCS_CMYK:
    case JCS_YCCK: return {JCS_CMYK, 3, true, info.saw_Adobe_marker != 0};
    default: return {JCS_EXT_RGB, 3, false, false};
    }
}

// Writes rows straight into an image of the decoded size.
class ImageRows final : public RowSink {
public:
    ImageRows(Image& image, const Colour& colour) : image_(image), colour_(colour) {}
    void Take(const std::uint8_t* row) override {
        std::uint8_t* target = image_.pixels.data() + image_.RowBytes() * next_++;
        if (colour_.cmyk) {
            cmykToRGB(row, target, image_.width, colour_.inverted);
        } else {
            std::copy_n(row, image_.RowBytes(), target);
        }
    }

private:
    Image& image_;
    Colour colour_;
    std::size_t next_ = 0;
};

class ResampledRows final : public RowSink {
public:
    ResampledRows(Resampler& resampler, const Colour& colour, std::uint32_t width)
        : resampler_(resampler), colour_(colour), width_(width),
          converted_(colour.cmyk ? std::size_t{width} * 3 : 0) {}
    void Take(const std::uint8_t* row) override {
        if (colour_.cmyk) {
            cmykToRGB(row, converted_.data(), width_, colour_.inverted);
            row = converted_.data();
        }
        resampler_.PushRow(row, 8);
    }

private:
    Resampler& resampler_;
    Colour colour_;
    std::uint32_t width_;
    std::vector<std::uint8_t> converted_;
};

Orientation orientationOf(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) continue;
        const Orientation found = ExifOrientation({marker->data, marker->data_length});
        if (found != Orientation::kNormal) return found;
    }
    return Orientation::kNormal;
}

util::Error failure(const JpegState& state, const std::string& path) {
    const int readErrno = state.source.file->ReadErrno();
    if (readErrno != 0) return util::Error::FromErrno("read", path, readErrno);
    if (state.errors.base.msg_code == JERR_NO_BACKING_STORE) {
        return util::Error(fmt::format("jpeg: image needs more than {} MiB to decode", limits::kMaxDecodeBytes >> 20));
    }
    std::string message = state.errors.message;
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return util::Error("jpeg: " + message);
}

}  // namespace

unsigned JPEGScale(Size stored, Size target) {
    for (unsigned scale = 1; scale < 8; ++scale) {
        // libjpeg rounds the scaled size up.
        const std::uint64_t width = (std::uint64_t{stored.width} * scale + 7) / 8;
        const std::uint64_t height = (std::uint64_t{stored.height} * scale + 7) / 8;
        if (width >= 2 * std::uint64_t{target.width} && height >= 2 * std::uint64_t{target.height}) return scale;
    }
    return 8;
}

ImageResult JPEGThumbnail(FileSource& source, const std::string& path) {
    const auto state = std::make_unique<JpegState>(source);
    jpeg_decompress_struct& info = state->info;
    if (!readHeader(*state)) return {{}, failure(*state, path)};
    const Size stored{info.image_width, info.image_height};
    if (!limits::WithinPixelLimits(stored.width, stored.height)) {
        return {{}, util::Error(fmt::format("jpeg: image too large: {}x{} pixels", stored.width, stored.height))};
    }
    // The box and the size rule apply to the picture as a viewer shows it.
    const Orientation orientation = orientationOf(info);
    const Size shown = DisplayedSize(stored, orientation);
    const bool fits = FitsBox(shown, kThumbnailBox);
    const Size thumbnail = ThumbnailSize(shown, kThumbnailBox);
    const Size target = SwapsSides(orientation) ? Size{thumbnail.height, thumbnail.width} : thumbnail;

    const Colour colour = colourOf(info);
    info.out_color_space = colour.decodeAs;
    info.scale_num = fits ? 8 : JPEGScale(stored, target);
    info.scale_denom = 8;
    if (!startDecompress(*state)) return {{}, failure(*state, path)};
    const Size decoded{info.output_width, info.output_height};
    std::vector<std::uint8_t> rows(std::size_t{decoded.width} * info.output_components * kMaxRowsPerRead);

    if (fits) {
        Image image;
        image.width = decoded.width;
        image.height = decoded.height;
        image.channels = colour.channels;
        image.pixels.resize(image.RowBytes() * image.height);
        ImageRows sink(image, colour);
        if (!readRows(*state, rows.data(), sink)) return {{}, failure(*state, path)};
        return {Orient(std::move(image), orientation), {}};
    }
    Resampler resampler(decoded, colour.channels, target);
    ResampledRows sink(resampler, colour, decoded.width);
    if (!readRows(*state, rows.data(), sink)) return {{}, failure(*state, path)};
    return {Orient(resampler.Finish(), orientation), {}};
}

}  // namespace img
