// Feeds arbitrary bytes to the colour-profile probe and to the chunk records it
// walks, checking that each record lays out exactly the bytes it was viewed
// from and that a copy views the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "app/img/png_meta.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool counts(const std::string& type) { return type == "sRGB" || type == "gAMA" || type == "iCCP" || type == "cHRM"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::span<const std::uint8_t> file(bytes, size);
    const bool answer = img::PNGExistColorProfile(file);

    bool found = false;
    std::size_t offset = 8;
    while (const auto chunk = img::PNGChunk::At(file, offset)) {
        const auto laidOut = chunk->Bytes();
        require(laidOut.size() == 12 + chunk->Data().size());
        require(std::memcmp(laidOut.data(), bytes + offset, laidOut.size()) == 0);
        require(laidOut.size() == chunk->Length());

        const img::PNGChunk copied = *chunk;
        require(copied.Bytes() == laidOut);
        require(copied.IsValid() == chunk->IsValid());

        offset += laidOut.size();
        if (counts(chunk->TypeName())) {
            found = true;
            break;
        }
    }
    require(found == answer);
    return 0;
}
