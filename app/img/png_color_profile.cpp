#include "app/img/png_meta.hpp"

#include <string>
#include <vector>

#include "app/util/string_in_slice.hpp"

namespace img {

namespace {

constexpr std::size_t kSignatureSize = 8;

// cHRM counts too: a file whose only colour information is its primaries
// would otherwise go to the step that drops every ancillary chunk.
const std::vector<std::string>& colorProfileTypes() {
    static const std::vector<std::string> types{"sRGB", "gAMA", "iCCP", "cHRM"};
    return types;
}

}  // namespace

bool PNGExistColorProfile(std::span<const std::uint8_t> file) {
    std::size_t offset = kSignatureSize;
    while (const auto chunk = PNGChunk::At(file, offset)) {
        // Advanced by 12 + the data size in full width: Length() is 32-bit and
        // would wrap for a chunk of nearly 4 GiB, sending the walk backwards.
        offset += 12 + chunk->Data().size();
        if (util::StringInSlice(chunk->TypeName(), colorProfileTypes())) return true;
    }
    return false;
}

}  // namespace img
