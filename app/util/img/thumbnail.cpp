/*
 * Opens an image file, looks at its first bytes and hands the source to the PNG or the JPEG path
 * according to the signature found there. A failed open or read, or a head that matches neither
 * signature, comes back as an error beside an empty image.
 */
#include "app/util/img/thumbnail.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "app/util/fd.hpp"
#include "app/util/img/jpeg_decode.hpp"
#include "app/util/img/png_decode.hpp"
#include "app/util/img/thumbnail_source.hpp"

namespace img {

namespace {

constexpr std::uint8_t kPNGSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kJPEGSignature[] = {0xFF, 0xD8, 0xFF};

bool startsWith(std::span<const std::uint8_t> head, std::span<const std::uint8_t> signature) {
    // The size test must come first, since std::equal reads as many bytes of head as the signature
    // has: a 2-byte file fails here against the 3-byte JPEG signature.
    return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
}

}  // namespace

ImageResult MakeThumbnail(const std::string& path) {
    // The descriptor closes on every way out.
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY);
    if (!file.Valid()) return {{}, util::Error::FromErrno("open", path, errno)};
    FileSource source(file.Get());
    const std::span<const std::uint8_t> head = source.Peek(sizeof kPNGSignature);
    if (source.ReadErrno() != 0) return {{}, util::Error::FromErrno("read", path, source.ReadErrno())};
    // The content decides, whatever the file's name says.
    if (startsWith(head, kPNGSignature)) return PNGThumbnail(source, path);
    if (startsWith(head, kJPEGSignature)) return JPEGThumbnail(source, path);
    return {{}, util::Error("image: unknown format")};
}

}  // namespace img
