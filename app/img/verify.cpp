#include "app/img/verify.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spng.h>

#include "app/img/decode_slots.hpp"
#include "app/img/file_tail.hpp"
#include "app/img/jpeg_decode_session.hpp"
#include "app/img/picture_sample.hpp"
#include "app/img/png_walk.hpp"
#include "app/img/raster_limits.hpp"
#include "app/img/ssim.hpp"
#include "app/img/thumbnail_source.hpp"

namespace img {
namespace {

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

using limits::kMaxCheckedChunkBytes;
using limits::kMaxCheckedChunkCacheBytes;
using limits::kMaxCheckedSide;

int readCheckedSource(spng_ctx*, void* user, void* destination, std::size_t length) {
    FileSource& source = *static_cast<FileSource*>(user);
    if (source.Read(static_cast<std::uint8_t*>(destination), length) == length) return 0;
    return source.ReadErrno() != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

class PNGCheck {
public:
    explicit PNGCheck(int fd) : source_(fd), context_(spng_ctx_new(0), spng_ctx_free) {}

    util::Result<ImageSize> Header() {
        if (!context_) return util::Error("png: out of memory");
        spng_set_png_stream(context_.get(), readCheckedSource, &source_);
        spng_set_image_limits(context_.get(), kMaxCheckedSide, kMaxCheckedSide);
        spng_set_chunk_limits(context_.get(), kMaxCheckedChunkBytes, kMaxCheckedChunkCacheBytes);
        // A damaged chunk of any kind is damage, not something to skip.
        spng_set_crc_action(context_.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
        spng_ihdr header{};
        if (const int code = spng_get_ihdr(context_.get(), &header)) return failure(code);
        return ImageSize{header.width, header.height};
    }

    util::Error Decode() {
        std::size_t bytes = 0;
        spng_ctx* context = context_.get();
        if (const int code = spng_decoded_image_size(context, SPNG_FMT_PNG, &bytes)) return failure(code);
        spng_ihdr header{};
        if (const int code = spng_get_ihdr(context, &header)) return failure(code);
        // Rows as stored, one at a time: no conversion and no whole picture in memory.
        if (const int code = spng_decode_image(context, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE)) {
            return failure(code);
        }
        std::vector<std::uint8_t> row(bytes / header.height);
        int code = 0;
        do {
            code = spng_decode_row(context, row.data(), row.size());
        } while (code == 0);
        if (code != SPNG_EOI) return failure(code);
        // On to IEND, so that a file cut after its last row fails too.
        if (const int end = spng_decode_chunks(context)) return failure(end);
        return {};
    }

private:
    util::Error failure(int code) const {
        if (source_.ReadErrno() != 0) return util::Error("png: read: " + util::SystemMessage(source_.ReadErrno()));
        return util::Error(fmt::format("png: {}", spng_strerror(code)));
    }

    FileSource source_;
    SpngContext context_;
};

class JPEGCheck {
public:
    JPEGCheck(int fd, JpegWarnings warnings) : source_(fd), session_(source_, warnings) {}

    util::Result<ImageSize> Header() {
        if (!session_.ReadHeader()) return session_.Failure("jpeg");
        const jpeg_decompress_struct& info = session_.Info();
        return ImageSize{info.image_width, info.image_height};
    }

    util::Error Decode() {
        if (!session_.ReadCoefficients()) return session_.Failure("jpeg");
        return {};
    }

private:
    FileSource source_;
    JpegSession session_;
};

template <class Check>
util::Error VerifyWith(Check& check, ImageSize want) {
    const util::Result<ImageSize> found = check.Header();
    if (!found) return found.Error();
    if (!limits::WithinCheckedLimits(found->width, found->height)) {
        return util::Error(fmt::format("picture of {}x{} pixels is too large to check", found->width, found->height));
    }
    if (*found != want) {
        return util::Error(
            fmt::format("picture is {}x{}, the original {}x{}", found->width, found->height, want.width, want.height));
    }
    return check.Decode();
}

}  // namespace

util::Result<ImageSize> ReadImageSize(int fd, ImageFormat format) {
    // An original may carry the small damage many cameras leave (stray bytes
    // before a marker): its size is still what its header says.
    if (format == ImageFormat::Png) return PNGCheck(fd).Header();
    if (format == ImageFormat::Jpg) return JPEGCheck(fd, JpegWarnings::Tolerated).Header();
    return util::Error(fmt::format("not an image format: {}", FormatName(format)));
}

util::Error VerifyImage(int fd, ImageFormat format, ImageSize size) {
    // A decode may hold much memory; only a few run at once.
    const DecodeSlot slot;
    if (format == ImageFormat::Png) {
        PNGCheck check(fd);
        return VerifyWith(check, size);
    }
    if (format == ImageFormat::Jpg) {
        // A tool has no excuse for damage of any kind in what it writes.
        JPEGCheck check(fd, JpegWarnings::Fatal);
        return VerifyWith(check, size);
    }
    return util::Error(fmt::format("not an image format: {}", FormatName(format)));
}

util::Error VerifyResult(int originalFd, int resultFd, ImageFormat format, ImageSize size) {
    if (format != ImageFormat::Png && format != ImageFormat::Jpg) {
        return util::Error(fmt::format("not an image format: {}", FormatName(format)));
    }
    const bool png = format == ImageFormat::Png;
    // The cheap walk first: a damaged chunk fails before any decoding.
    std::optional<std::uint64_t> resultEnd;
    if (png) {
        const util::Result<std::uint64_t> end = PNGEnd(resultFd, ChunkCRCs::Checked);
        if (!end) return end.Error();
        resultEnd = *end;
    }
    // Two decodes, one after the other, in one slot.
    const DecodeSlot slot;
    const Size want{size.width, size.height};
    const util::Result<PictureSample> result = SamplePicture(resultFd, format, {Damage::Fatal, kSampleBox, want});
    if (!result) return result.Error();
    const util::Result<PictureSample> original =
        SamplePicture(originalFd, format, {Damage::Tolerated, kSampleBox, want});
    if (!original) return util::Error("original: " + original.Error().Text());
    std::optional<std::uint64_t> originalEnd = original->end;
    if (png) {
        const util::Result<std::uint64_t> end = PNGEnd(originalFd, ChunkCRCs::Skipped);
        if (!end) return util::Error("original: " + end.Error().Text());
        originalEnd = *end;
    } else {
        resultEnd = result->end;
    }
    if (!resultEnd || !originalEnd) return util::Error("image end not found");
    if (util::Error error = CheckTrailingBytes(originalFd, *originalEnd, resultFd, *resultEnd, png ? "IEND" : "EOI")) {
        return error;
    }
    // The same stored size shown at another size: EXIF turns one and not the other.
    if (result->luma.width != original->luma.width || result->luma.height != original->luma.height) {
        return util::Error("picture differs from the original (turned by its EXIF orientation)");
    }
    const double similarity = GlobalSSIM(original->luma, result->luma);
    if (similarity < kSimilarityFloor) {
        return util::Error(fmt::format("picture differs from the original (similarity {:.3f}, floor {:.3f})",
                                       similarity, kSimilarityFloor));
    }
    return {};
}

}  // namespace img
