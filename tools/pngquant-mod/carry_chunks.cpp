#include "tools/pngquant-mod/carry_chunks.hpp"

#include <array>
#include <string>

#include "app/img/png_meta.hpp"
#include "app/util/string_in_slice.hpp"

namespace pngquant_mod {

namespace {

constexpr std::size_t kSignatureSize = 8;

// Where a carried chunk goes, relative to the critical chunks around it.
enum class Place { kAfterHeader, kBeforeData, kAfterData, kDropped };

const std::vector<std::string>& colorTypes() {
    static const std::vector<std::string> types{"sRGB", "gAMA", "cHRM", "iCCP"};
    return types;
}

bool isLower(char letter) { return letter >= 'a' && letter <= 'z'; }

// The PNG format's property bits: a lower-case first letter marks an
// ancillary chunk, a lower-case fourth letter one that may be copied into a
// file whose image data has changed.
bool isSafeToCopyAncillary(const std::string& type) { return isLower(type[0]) && isLower(type[3]); }

// When the picture was last changed is the owner's to keep: requantising
// changes its encoding, not the picture.
bool isKeptAnyway(const std::string& type) { return type == "tIME"; }

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<img::PNGChunk> chunksOf(std::span<const std::uint8_t> file) {
    std::vector<img::PNGChunk> chunks;
    std::size_t offset = kSignatureSize;
    while (auto chunk = img::PNGChunk::At(file, offset)) {
        offset += 12 + chunk->Data().size();
        chunks.push_back(*chunk);
    }
    return chunks;
}

}  // namespace

std::vector<std::uint8_t> CarryChunks(std::span<const std::uint8_t> input, std::span<const std::uint8_t> encoded) {
    std::array<std::vector<std::uint8_t>, 3> carried;
    // The input's side of PLTE and IDAT; without a PLTE, everything before IDAT is before it.
    Place side = Place::kAfterHeader;
    for (const auto& chunk : chunksOf(input)) {
        const std::string type = chunk.TypeName();
        if (type == "PLTE") side = Place::kBeforeData;
        if (type == "IDAT") side = Place::kAfterData;
        if (type == "IEND") break;
        // A chunk whose CRC fails is not the input's colour information, whatever it says.
        if (!chunk.IsValid()) continue;
        Place place = Place::kDropped;
        if (util::StringInSlice(type, colorTypes())) {
            // Colour chunks must precede PLTE and IDAT, wherever a damaged input had them.
            place = Place::kAfterHeader;
        } else if (isSafeToCopyAncillary(type) || isKeptAnyway(type)) {
            place = side;
        }
        if (place != Place::kDropped) append(carried[static_cast<std::size_t>(place)], chunk.Bytes());
    }

    std::vector<std::uint8_t> out(encoded.begin(), encoded.begin() + kSignatureSize);
    out.reserve(encoded.size() + carried[0].size() + carried[1].size() + carried[2].size());
    bool dataStarted = false;
    for (const auto& chunk : chunksOf(encoded)) {
        const std::string type = chunk.TypeName();
        if (type == "IDAT" && !dataStarted) {
            append(out, carried[static_cast<std::size_t>(Place::kBeforeData)]);
            dataStarted = true;
        }
        if (type == "IEND") append(out, carried[static_cast<std::size_t>(Place::kAfterData)]);
        append(out, chunk.Bytes());
        if (type == "IHDR") append(out, carried[static_cast<std::size_t>(Place::kAfterHeader)]);
    }
    return out;
}

}  // namespace pngquant_mod
