/*
 * Names a picture's format from its leading bytes. The path version only opens and reads, then
 * leaves the choice to the byte version, so the signatures are kept in one place.
 */
#include "app/util/img/format.hpp"

#include <fcntl.h>

#include <array>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "app/util/img/img_log.hpp"

namespace img {

std::string DetectFileFormat(const std::string& path) {
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY);
    if (!file.Valid()) {
        ImgLog().Error("!!!DetectFormat {}", util::Error::FromErrno("open", path, errno).Text());
        return "";
    }
    std::array<char, 4> head{};
    if (util::ReadAt(file.Get(), head, 0) != static_cast<ssize_t>(head.size())) return "";
    // Plain char may be signed: without the casts 0x89 could compare as -119 and no PNG would
    // match.
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(head[0]), static_cast<std::uint8_t>(head[1]),
                                            static_cast<std::uint8_t>(head[2]), static_cast<std::uint8_t>(head[3])};
    return DetectBytesFormat(bytes);
}

std::string DetectBytesFormat(std::span<const std::uint8_t> head) {
    // Two bytes settle jpg and bmp, but png and gif index up to head[3], so shorter heads stop
    // here.
    if (head.size() < 4) return "";
    if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') return "png";
    if (head[0] == 0xFF && head[1] == 0xD8) return "jpg";
    if (head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8') return "gif";
    if (head[0] == 'B' && head[1] == 'M') return "bmp";
    return "";
}

}  // namespace img
