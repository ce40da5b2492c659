#include "tools/cjpeg-mod/exif_thumbnail.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

namespace cjpeg {
namespace {

constexpr std::uint64_t kTiffHeaderBytes = 8;

// Real blocks hold IFD0, IFD1, Exif, GPS and Interop; a walk that meets more
// than this is following a crafted chain.
constexpr std::size_t kMaxIfds = 32;

constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeIfd = 13;

// Tags whose values are offsets of further IFDs (Exif, GPS, Interop, SubIFDs).
constexpr std::uint16_t kIfdPointerTags[] = {0x8769, 0x8825, 0xA005, 0x014A};

// The pairs of tags that locate IFD1's image: a JPEG stream, strips or tiles.
struct ImageDataTags {
    std::uint16_t offsets;
    std::uint16_t lengths;
};
constexpr ImageDataTags kImageDataTags[] = {{0x0201, 0x0202}, {0x0111, 0x0117}, {0x0144, 0x0145}};

struct TiffRange {
    std::uint64_t begin;
    std::uint64_t end;
};

struct Tiff {
    std::span<const unsigned char> bytes;
    bool bigEndian;
};

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    // Where the four-byte value field sits: the value itself when it fits
    // there, else the offset of the value.
    std::uint64_t fieldAt;
};

struct TiffIfd {
    std::vector<TiffEntry> entries;
    std::uint32_t next;
    std::uint64_t nextAt;
    TiffRange table;
};

// Everything the walk learnt: the bytes the kept IFDs need, and the bytes
// that belong to the thumbnail alone.
struct ExifLayout {
    std::vector<TiffRange> kept;
    std::vector<TiffRange> thumbnail;
    // IFD0's link to IFD1.
    std::uint64_t ifd1LinkAt = 0;
};

std::optional<std::uint32_t> readTiff16(const Tiff& tiff, std::uint64_t at) {
    if (at + 2 > tiff.bytes.size()) return std::nullopt;
    const std::uint32_t a = tiff.bytes[at];
    const std::uint32_t b = tiff.bytes[at + 1];
    return tiff.bigEndian ? (a << 8 | b) : (b << 8 | a);
}

std::optional<std::uint32_t> readTiff32(const Tiff& tiff, std::uint64_t at) {
    const auto high = readTiff16(tiff, tiff.bigEndian ? at : at + 2);
    const auto low = readTiff16(tiff, tiff.bigEndian ? at + 2 : at);
    if (!high || !low) return std::nullopt;
    return *high << 16 | *low;
}

// Bytes per value; 0 for a type whose size nobody can know.
std::uint64_t tiffTypeSize(std::uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10:
        case 12: return 8;
        default: return 0;
    }
}

bool insideTiff(const Tiff& tiff, TiffRange range) {
    return range.begin <= range.end && range.end <= tiff.bytes.size();
}

std::optional<TiffIfd> readIfd(const Tiff& tiff, std::uint64_t offset) {
    const auto count = readTiff16(tiff, offset);
    if (!count) return std::nullopt;
    TiffIfd ifd;
    ifd.nextAt = offset + 2 + 12 * std::uint64_t{*count};
    ifd.table = {offset, ifd.nextAt + 4};
    const auto next = readTiff32(tiff, ifd.nextAt);
    if (!next) return std::nullopt;
    ifd.next = *next;
    for (std::uint64_t at = offset + 2; at < ifd.nextAt; at += 12) {
        // The table lies inside the block, as reading its link showed.
        ifd.entries.push_back({static_cast<std::uint16_t>(*readTiff16(tiff, at)),
                               static_cast<std::uint16_t>(*readTiff16(tiff, at + 2)), *readTiff32(tiff, at + 4),
                               at + 8});
    }
    return ifd;
}

// Where the value lies, when it does not fit in the value field; false when
// its size cannot be known or it reaches outside the block.
bool addValueRange(const Tiff& tiff, const TiffEntry& entry, std::vector<TiffRange>& ranges) {
    const std::uint64_t size = tiffTypeSize(entry.type) * entry.count;
    if (size == 0 && entry.count != 0) return false;
    if (size <= 4) return true;
    const TiffRange value{*readTiff32(tiff, entry.fieldAt), *readTiff32(tiff, entry.fieldAt) + size};
    if (!insideTiff(tiff, value)) return false;
    ranges.push_back(value);
    return true;
}

// The entry's values as numbers (offsets or lengths); nullopt unless it is
// of an integer type, in the field or in the block.
std::optional<std::vector<std::uint32_t>> numbersOf(const Tiff& tiff, const TiffEntry& entry) {
    const bool isShort = entry.type == kTypeShort;
    if (!isShort && entry.type != kTypeLong && entry.type != kTypeIfd) return std::nullopt;
    const std::uint64_t size = tiffTypeSize(entry.type) * entry.count;
    const std::uint64_t first = size <= 4 ? entry.fieldAt : *readTiff32(tiff, entry.fieldAt);
    if (!insideTiff(tiff, {first, first + size})) return std::nullopt;
    std::vector<std::uint32_t> numbers;
    for (std::uint64_t i = 0; i < entry.count; ++i) {
        numbers.push_back(isShort ? *readTiff16(tiff, first + 2 * i) : *readTiff32(tiff, first + 4 * i));
    }
    return numbers;
}

bool pointsAtIfd(const TiffEntry& entry) {
    return entry.type == kTypeIfd ||
           std::find(std::begin(kIfdPointerTags), std::end(kIfdPointerTags), entry.tag) != std::end(kIfdPointerTags);
}

const TiffEntry* findTiffTag(const TiffIfd& ifd, std::uint16_t tag) {
    const auto found =
        std::find_if(ifd.entries.begin(), ifd.entries.end(), [&](const TiffEntry& e) { return e.tag == tag; });
    return found == ifd.entries.end() ? nullptr : &*found;
}

// Walks IFD0 and every IFD reachable from it but IFD1, noting the bytes
// they use; returns IFD1's offset (0 for none), or nullopt for a block that
// does not parse or loops.
std::optional<std::uint32_t> walkKept(const Tiff& tiff, std::uint32_t ifd0, std::set<std::uint32_t>& seen,
                                      ExifLayout& layout) {
    std::vector<std::uint32_t> pending{ifd0};
    std::optional<std::uint32_t> ifd1;
    while (!pending.empty()) {
        const std::uint32_t offset = pending.back();
        pending.pop_back();
        if (!seen.insert(offset).second || seen.size() > kMaxIfds) return std::nullopt;
        const auto ifd = readIfd(tiff, offset);
        if (!ifd) return std::nullopt;
        layout.kept.push_back(ifd->table);
        for (const TiffEntry& entry : ifd->entries) {
            if (!addValueRange(tiff, entry, layout.kept)) return std::nullopt;
            if (!pointsAtIfd(entry)) continue;
            const auto targets = numbersOf(tiff, entry);
            if (!targets) return std::nullopt;
            for (const std::uint32_t target : *targets) {
                if (target != 0) pending.push_back(target);
            }
        }
        if (offset == ifd0) {
            ifd1 = ifd->next;
            layout.ifd1LinkAt = ifd->nextAt;
        } else if (ifd->next != 0) {
            // Only IFD0 should link on; whatever another IFD links to stays.
            pending.push_back(ifd->next);
        }
    }
    return ifd1;
}

// Notes the bytes of IFD1, its values and its image; false for anything
// that might be shared or that is not fully understood.
bool walkThumbnail(const Tiff& tiff, std::uint32_t offset, const std::set<std::uint32_t>& seen, ExifLayout& layout) {
    if (seen.contains(offset)) return false;
    const auto ifd = readIfd(tiff, offset);
    if (!ifd || ifd->next != 0) return false;
    layout.thumbnail.push_back(ifd->table);
    for (const TiffEntry& entry : ifd->entries) {
        if (pointsAtIfd(entry) || !addValueRange(tiff, entry, layout.thumbnail)) return false;
    }
    for (const ImageDataTags& tags : kImageDataTags) {
        const TiffEntry* offsets = findTiffTag(*ifd, tags.offsets);
        const TiffEntry* lengths = findTiffTag(*ifd, tags.lengths);
        if (offsets == nullptr && lengths == nullptr) continue;
        if (offsets == nullptr || lengths == nullptr) return false;
        const auto starts = numbersOf(tiff, *offsets);
        const auto sizes = numbersOf(tiff, *lengths);
        if (!starts || !sizes || starts->size() != sizes->size()) return false;
        for (std::size_t i = 0; i < starts->size(); ++i) {
            const TiffRange data{(*starts)[i], std::uint64_t{(*starts)[i]} + (*sizes)[i]};
            if (!insideTiff(tiff, data)) return false;
            layout.thumbnail.push_back(data);
        }
    }
    return true;
}

// The length of the TIFF block without its thumbnail, or nullopt when it
// has none that can go.
std::optional<std::uint64_t> keptLength(const Tiff& tiff, ExifLayout& layout) {
    const bool little = tiff.bytes.size() >= 2 && tiff.bytes[0] == 'I' && tiff.bytes[1] == 'I';
    const bool big = tiff.bytes.size() >= 2 && tiff.bytes[0] == 'M' && tiff.bytes[1] == 'M';
    if ((!little && !big) || readTiff16(tiff, 2) != 42u) return std::nullopt;
    const auto ifd0 = readTiff32(tiff, 4);
    if (!ifd0) return std::nullopt;
    layout.kept.push_back({0, kTiffHeaderBytes});
    std::set<std::uint32_t> seen;
    const auto ifd1 = walkKept(tiff, *ifd0, seen, layout);
    if (!ifd1 || *ifd1 == 0 || !walkThumbnail(tiff, *ifd1, seen, layout)) return std::nullopt;
    std::uint64_t keptEnd = 0;
    for (const TiffRange& range : layout.kept) keptEnd = std::max(keptEnd, range.end);
    std::uint64_t thumbnailBegin = tiff.bytes.size();
    for (const TiffRange& range : layout.thumbnail) thumbnailBegin = std::min(thumbnailBegin, range.begin);
    // Dropping a thumbnail that lies among the kept data would mean moving
    // that data, and MakerNotes hold offsets nobody can rewrite for them.
    if (thumbnailBegin < keptEnd) return std::nullopt;
    return keptEnd;
}

}  // namespace

std::vector<unsigned char> DropExifThumbnail(std::span<const unsigned char> segment) {
    std::vector<unsigned char> result(segment.begin(), segment.end());
    if (segment.size() < kExifSegmentPrefix.size() ||
        std::memcmp(segment.data(), kExifSegmentPrefix.data(), kExifSegmentPrefix.size()) != 0) {
        return result;
    }
    const bool bigEndian = segment.size() > kExifSegmentPrefix.size() && segment[kExifSegmentPrefix.size()] == 'M';
    const Tiff tiff{segment.subspan(kExifSegmentPrefix.size()), bigEndian};
    ExifLayout layout;
    const auto length = keptLength(tiff, layout);
    if (!length) return result;
    result.resize(kExifSegmentPrefix.size() + *length);
    std::fill_n(result.begin() + static_cast<std::ptrdiff_t>(kExifSegmentPrefix.size() + layout.ifd1LinkAt), 4, 0);
    return result;
}

}  // namespace cjpeg
