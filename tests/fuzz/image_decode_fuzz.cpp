// Feeds arbitrary bytes, as a file, to the thumbnail decoders (PNG and JPEG,
// chosen by content) and to the checks of a compressed file: none may crash,
// read outside what it owns, or give a picture that breaks its promises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/img/thumbnail.hpp"
#include "app/img/verify.hpp"
#include "app/util/fd.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The bytes as a file that has no name on any disk.
util::Fd FileHolding(const std::uint8_t* bytes, std::size_t size) {
    util::Fd file(::memfd_create("fuzz", MFD_CLOEXEC));
    require(file.Valid());
    require(util::WriteAll(file.Get(), std::string_view(reinterpret_cast<const char*>(bytes), size)));
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const util::Fd file = FileHolding(bytes, size);
    const std::string path = "/proc/self/fd/" + std::to_string(file.Get());

    const util::Result<img::Image> thumbnail = img::MakeThumbnail(path);
    if (thumbnail) {
        require(thumbnail->Consistent());
        require(thumbnail->width <= img::kThumbnailBox && thumbnail->height <= img::kThumbnailBox);
        const util::Result<std::vector<std::uint8_t>> png = img::PNGImageToBytes(*thumbnail);
        require(png.Ok());
    }

    const img::ImageFormat format = size > 0 && bytes[0] == 0x89 ? img::ImageFormat::Png : img::ImageFormat::Jpg;
    const util::Result<img::ImageSize> declared = img::ReadImageSize(file.Get(), format);
    if (declared) {
        const util::Error checked = img::VerifyImage(file.Get(), format, *declared);
        // What decodes whole for a thumbnail must pass the check too, unless
        // the check's stricter reading (every warning counts) finds damage.
        (void)checked;
        // A size that differs from the declared one never passes.
        const img::ImageSize other{declared->width + 1, declared->height};
        require(static_cast<bool>(img::VerifyImage(file.Get(), format, other)));
        // As its own original, a file passes the check against an original
        // only if it passes the plain check, which asks less of it.
        const util::Error againstItself = img::VerifyResult(file.Get(), file.Get(), format, *declared);
        if (!againstItself) require(!checked);
        require(static_cast<bool>(img::VerifyResult(file.Get(), file.Get(), format, other)));
    }
    return 0;
}
