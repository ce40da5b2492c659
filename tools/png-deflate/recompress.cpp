#include "tools/png-deflate/recompress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tools/png-deflate/filter_choice.hpp"
#include "tools/png-deflate/image_data.hpp"
#include "tools/png-deflate/png_file.hpp"

namespace png_deflate {

namespace {

// Critical chunks have an upper-case first letter; a decoder must understand them.
bool isCritical(const std::string& type) { return type[0] >= 'A' && type[0] <= 'Z'; }

bool isPicture(const std::string& type) { return type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IEND"; }

// What people write into a picture and expect to find again: captions,
// copyright, the settings an image tool made it with, its time, and Exif
// (whose orientation turns the picture where no colour chunk sent the file
// to advdef).
bool isOwnersMetadata(const std::string& type) {
    return type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME" || type == "eXIf";
}

bool keptByAdvpng(const std::string& type) { return isPicture(type) || isOwnersMetadata(type); }

std::vector<std::uint8_t> build(const PngFile& png, Tool tool, bool strip, std::span<const std::uint8_t> stream) {
    std::vector<std::uint8_t> out(std::begin(kSignature), std::end(kSignature));
    out.reserve(out.size() + stream.size() + 4096);
    for (std::size_t index = 0; index < png.chunks.size(); ++index) {
        if (index == png.firstImageData) AppendNewChunk(out, "IDAT", stream);
        if (index >= png.firstImageData && index < png.endImageData) continue;
        const img::PNGChunk& chunk = png.chunks[index];
        if (tool == Tool::kAdvpng && !keptByAdvpng(chunk.TypeName())) continue;
        if (strip && isOwnersMetadata(chunk.TypeName())) continue;
        AppendChunk(out, chunk);
    }
    return out;
}

}  // namespace

util::Result<Recompressed> Recompress(std::span<const std::uint8_t> file, Tool tool, Effort effort, bool strip) {
    auto png = ParsePng(file);
    if (!png) return png.Error();
    if (tool == Tool::kAdvpng) {
        for (const auto& chunk : png->chunks) {
            const std::string type = chunk.TypeName();
            if (isCritical(type) && type != "IDAT" && !isPicture(type)) {
                return util::Error(fmt::format("unsupported critical chunk {}", type));
            }
        }
    }
    const auto image = InflateImageData(png->header, png->imageStream);
    if (!image) return image.Error();
    const std::vector<std::uint8_t> stream = DeflateWithBestFiltering(png->header, image->rows, effort);

    Recompressed result;
    // The file's own stream holds the same pixels; where it is shorter, it goes
    // into the single IDAT instead, so that joining IDATs and dropping chunks
    // still pay.
    const auto own = std::span<const std::uint8_t>(png->imageStream).first(image->streamBytes);
    result.file = build(*png, tool, strip, own.size() < stream.size() ? own : std::span<const std::uint8_t>(stream));
    result.withNewStream = result.file.size() - std::min(own.size(), stream.size()) + stream.size();
    return result;
}

}  // namespace png_deflate
