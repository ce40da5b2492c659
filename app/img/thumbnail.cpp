/*
 * Turns a path into a thumbnail by opening the file, rejecting what is not a regular file, and
 * matching its first bytes against two signatures. The matching decoder then gets the same source,
 * along with the path and the clamped box, and its result is returned as it is.
 */
#include "app/img/thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "app/img/decode_slots.hpp"
#include "app/img/jpeg_decode.hpp"
#include "app/img/png_decode.hpp"
#include "app/img/thumbnail_source.hpp"
#include "app/util/fd.hpp"

namespace img {

namespace {

constexpr std::uint8_t kPNGSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kJPEGSignature[] = {0xFF, 0xD8, 0xFF};

// The size test must come first: std::equal reads as many bytes as the signature has, which would
// run past the end of a shorter head.
bool startsWith(std::span<const std::uint8_t> head, std::span<const std::uint8_t> signature) {
    return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
}

}  // namespace

util::Result<Image> MakeThumbnail(const std::string& path, std::uint32_t box) {
    // The descriptor closes on every way out. Non-blocking, so that a named
    // pipe in the image's place cannot hold the open up.
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!file.Valid()) return util::Error::FromErrno("open", path, errno);
    struct stat status {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // below.
    if (::fstat(file.Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    if (S_ISDIR(status.st_mode)) return util::Error::FromErrno("read", path, EISDIR);
    if (!S_ISREG(status.st_mode)) return util::Error("read " + path + ": not a regular file");
    box = std::clamp(box, kSmallestThumbnailBox, kThumbnailBox);
    // Made only after the file checks, so a rejected path never takes one; it lives until the
    // decoder has returned.
    const DecodeSlot slot;
    FileSource source(file.Get());
    const std::span<const std::uint8_t> head = source.Peek(sizeof kPNGSignature);
    // Tested before the signatures, since a failed read would otherwise be reported as an unknown
    // format.
    if (source.ReadErrno() != 0) return util::Error::FromErrno("read", path, source.ReadErrno());
    // The content decides, whatever the file's name says.
    if (startsWith(head, kPNGSignature)) return PNGThumbnail(source, path, box);
    if (startsWith(head, kJPEGSignature)) return JPEGThumbnail(source, path, box);
    return util::Error("image: unknown format");
}

}  // namespace img
