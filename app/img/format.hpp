#pragma once
// ImageFormat: tells image formats apart by the first four bytes of a file, never by its
// name. Stateless; DetectFileFormat reads at most four bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace img {

enum class ImageFormat { Unknown, Png, Jpg, Gif, Bmp };

// The format's name as the log writes it: "png", "jpg", "gif", "bmp", or ""
// for Unknown.
constexpr std::string_view FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "png";
        case ImageFormat::Jpg: return "jpg";
        case ImageFormat::Gif: return "gif";
        case ImageFormat::Bmp: return "bmp";
        case ImageFormat::Unknown: break;
    }
    return "";
}

// Unknown when the file cannot be opened or read, is shorter than four
// bytes, or has none of the signatures. An open failure is logged
// ("!!!DetectFormat %v").
ImageFormat DetectFileFormat(const std::string& path);

// The same for a file already open: Unknown when it is not a regular file.
ImageFormat DetectOpenFileFormat(int fd);
// The answer for a file that could not be opened: logs the open error as
// DetectFileFormat does and gives Unknown.
ImageFormat UnopenedFileFormat(const std::string& openError);

// The format the leading bytes announce; Unknown for fewer than four bytes.
ImageFormat DetectBytesFormat(std::span<const std::uint8_t> head);

}  // namespace img
