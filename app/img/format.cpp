/*
 * Recognises an image format from a file's leading bytes. A path is opened and handed on as a
 * descriptor, whose first four bytes go to the signature test; callers holding a descriptor or the
 * bytes can enter at that step. Failures along the way end as Unknown, and only a failed open is
 * logged.
 */
#include "app/img/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "app/img/img_log.hpp"
#include "app/util/error.hpp"
#include "app/util/fd.hpp"

namespace img {

ImageFormat DetectFileFormat(const std::string& path) {
    // Non-blocking: a named pipe in the file's place must not hold us up.
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!file.Valid()) return UnopenedFileFormat(util::Error::FromErrno("open", path, errno).Text());
    return DetectOpenFileFormat(file.Get());
}

ImageFormat UnopenedFileFormat(const std::string& openError) {
    ImgLog().Error("!!!DetectFormat {}", openError);
    return ImageFormat::Unknown;
}

ImageFormat DetectOpenFileFormat(int fd) {
    struct stat status {};
    // Only a regular file holds an image; anything else cannot be read as one.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return ImageFormat::Unknown;
    std::array<char, 4> head{};
    // A short read counts as failure too, so a three-byte file is Unknown even if it starts like a
    // JPEG.
    if (util::ReadAt(fd, head, 0) != static_cast<ssize_t>(head.size())) return ImageFormat::Unknown;
    // Plain char may be signed; 0x89 would then be -119 and never equal the signature's 0x89.
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(head[0]), static_cast<std::uint8_t>(head[1]),
                                            static_cast<std::uint8_t>(head[2]), static_cast<std::uint8_t>(head[3])};
    return DetectBytesFormat(bytes);
}

ImageFormat DetectBytesFormat(std::span<const std::uint8_t> head) {
    if (head.size() < 4) return ImageFormat::Unknown;
    if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') return ImageFormat::Png;
    if (head[0] == 0xFF && head[1] == 0xD8) return ImageFormat::Jpg;
    if (head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8') return ImageFormat::Gif;
    if (head[0] == 'B' && head[1] == 'M') return ImageFormat::Bmp;
    return ImageFormat::Unknown;
}

}  // namespace img
