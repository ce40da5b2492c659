/*
 * Turns RGBA pixels into palette indices without losing a colour, and rearranges the entries of
 * such a palette. ExactPalette sends pixel values through a ColorTable, which numbers colours as
 * they first turn up, and gives up when one more would not fit. InGivenOrder and InLumaOrder only
 * work out a list of old entry numbers; renumbered then applies it to the palette and the indices
 * together, so the picture stays the same.
 */
#include "tools/pngquant-mod/exact_palette.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace pngquant_mod {

namespace {

constexpr std::size_t kMaxEntries = 256;

// Open addressing over packed RGBA values: 257 colours at most are ever
// inserted, so a table of 1024 slots stays sparse.
class ColorTable {
public:
    // The entry of color, adding it when new; nothing once a 257th colour turns up.
    std::optional<std::uint8_t> IndexOf(std::uint32_t color) {
        // The multiplication scatters similar colours, and the top 10 bits of the 32-bit product
        // are the slot, so it lies in 0 to 1023. The packed value 1, for instance, starts at slot
        // 632.
        std::size_t slot = (color * 2654435761u) >> (32 - kSlotBits);
        // A slot taken by another colour passes the search on to the next, wrapping from 1023 to
        // 0. The search ends because at most 256 of the 1024 slots are ever taken.
        while (used_[slot]) {
            if (keys_[slot] == color) return entries_[slot];
            slot = (slot + 1) & (kSlots - 1);
        }
        // Tested only after the search, so a full table still finds the colours it has. It also
        // keeps entry numbers at 255 or less, which fits their byte.
        if (colors_.size() == kMaxEntries) return std::nullopt;
        used_[slot] = true;
        keys_[slot] = color;
        entries_[slot] = static_cast<std::uint8_t>(colors_.size());
        colors_.push_back(color);
        return entries_[slot];
    }
    const std::vector<std::uint32_t>& Colors() const { return colors_; }

private:
    static constexpr int kSlotBits = 10;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    // Needed beside the keys, since a key of 0 is also a real colour: black with alpha 0.
    std::array<bool, kSlots> used_{};
    std::array<std::uint32_t, kSlots> keys_{};
    std::array<std::uint8_t, kSlots> entries_{};
    std::vector<std::uint32_t> colors_;
};

// Undoes the memcpy in ExactPalette byte by byte, so the machine's byte order does not matter.
PaletteColor unpack(std::uint32_t color) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &color, sizeof color);
    return PaletteColor{bytes[0], bytes[1], bytes[2], bytes[3]};
}

// oldEntries lists every entry once, in the order they are to have.
IndexedImage renumbered(IndexedImage image, const std::vector<std::size_t>& oldEntries) {
    // The inverse of oldEntries: for {2, 0, 1}, old entry 2 becomes 0, 0 becomes 1 and 1 becomes
    // 2. The palette may have at most 256 entries.
    std::array<std::uint8_t, kMaxEntries> newEntryOf{};
    std::vector<PaletteColor> palette;
    palette.reserve(oldEntries.size());
    for (const std::size_t old : oldEntries) {
        newEntryOf[old] = static_cast<std::uint8_t>(palette.size());
        palette.push_back(image.palette[old]);
    }
    image.palette = std::move(palette);
    for (std::uint8_t& index : image.indices) index = newEntryOf[index];
    return image;
}

}  // namespace

std::optional<IndexedImage> ExactPalette(const RGBAImage& image) {
    IndexedImage indexed;
    indexed.width = image.width;
    indexed.height = image.height;
    const std::size_t pixelCount = std::size_t{image.width} * image.height;
    indexed.indices.resize(pixelCount);
    ColorTable table;
    // Runs of one colour are common in images that have few: skip the table for them.
    std::optional<std::uint32_t> previous;
    std::uint8_t previousEntry = 0;
    for (std::size_t pixel = 0; pixel < pixelCount; ++pixel) {
        std::uint32_t color = 0;
        std::memcpy(&color, image.pixels.data() + pixel * 4, sizeof color);
        // previous is empty at the first pixel and so differs from every colour, which sends that
        // pixel to the table.
        if (color != previous) {
            const auto entry = table.IndexOf(color);
            if (!entry) return std::nullopt;
            previous = color;
            previousEntry = *entry;
        }
        indexed.indices[pixel] = previousEntry;
    }
    for (const std::uint32_t color : table.Colors()) indexed.palette.push_back(unpack(color));
    return indexed;
}

IndexedImage InGivenOrder(IndexedImage image, std::span<const PaletteColor> order) {
    std::vector<std::size_t> oldEntries;
    std::vector<bool> placed(image.palette.size(), false);
    for (const PaletteColor& wanted : order) {
        const auto found = std::find(image.palette.begin(), image.palette.end(), wanted);
        if (found == image.palette.end()) continue;
        const auto old = static_cast<std::size_t>(found - image.palette.begin());
        // A colour that order repeats is found at the same entry again; listing it twice would
        // duplicate the entry in the new palette.
        if (placed[old]) continue;
        placed[old] = true;
        oldEntries.push_back(old);
    }
    for (std::size_t old = 0; old < image.palette.size(); ++old) {
        if (!placed[old]) oldEntries.push_back(old);
    }
    return renumbered(std::move(image), oldEntries);
}

IndexedImage InLumaOrder(IndexedImage image) {
    // Rec. 601 weights in integers; the order only needs to be stable and monotone.
    const auto luma = [](const PaletteColor& c) { return 299 * c.red + 587 * c.green + 114 * c.blue; };
    std::vector<std::size_t> oldEntries(image.palette.size());
    std::iota(oldEntries.begin(), oldEntries.end(), 0);
    std::stable_sort(oldEntries.begin(), oldEntries.end(), [&](std::size_t a, std::size_t b) {
        const PaletteColor& first = image.palette[a];
        const PaletteColor& second = image.palette[b];
        // Weighted this way, pure blue (29070) comes before pure red (76245) and pure green
        // (149685).
        if (luma(first) != luma(second)) return luma(first) < luma(second);
        return first.alpha < second.alpha;
    });
    return renumbered(std::move(image), oldEntries);
}

}  // namespace pngquant_mod
