// pngquant-mod's palette writer on small indexed images: the file it writes
// against the one written with the palette as given (made here with libspng
// and zlib's best, unfiltered), both decoded with libspng.
#include <spng.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/png_toolkit.hpp"
#include "tools/pngquant-mod/png_encode.hpp"

namespace palette_order_test {

using pngquant_mod::IndexedImage;
using pngquant_mod::PaletteColor;

// The palette exactly as given, entries in place and translucent ones
// wherever they are, rows unfiltered, at zlib's best: the file as it was
// written before the palette was tidied and ordered.
std::string asGiven(const IndexedImage& image) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> encoder(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
    // Makes libspng collect the output in memory, which spng_get_png_buffer needs at the end.
    spng_set_option(encoder.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(encoder.get(), SPNG_IMG_COMPRESSION_LEVEL, Z_BEST_COMPRESSION);
    spng_set_option(encoder.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
    const int depth = pngquant_mod::BitDepthFor(image.palette.size());
    spng_ihdr header{};
    header.width = image.width;
    header.height = image.height;
    header.bit_depth = static_cast<std::uint8_t>(depth);
    header.color_type = SPNG_COLOR_TYPE_INDEXED;
    EXPECT_EQ(spng_set_ihdr(encoder.get(), &header), 0);
    spng_plte palette{};
    palette.n_entries = static_cast<std::uint32_t>(image.palette.size());
    spng_trns transparency{};
    for (std::size_t entry = 0; entry < image.palette.size(); ++entry) {
        const PaletteColor& c = image.palette[entry];
        // PLTE stores only red, green and blue; the real alpha goes to the transparency table on
        // the next line.
        palette.entries[entry] = spng_plte_entry{c.red, c.green, c.blue, 255};
        transparency.type3_alpha[entry] = c.alpha;
        // tRNS may be shorter than the palette, and entries past its end count as opaque, so it
        // runs to the last translucent entry: alphas below 255 at entries 3 and 7 give a length of
        // 8. With none the length stays 0 and the chunk is left out.
        if (c.alpha < 255) transparency.n_type3_entries = static_cast<std::uint32_t>(entry + 1);
    }
    EXPECT_EQ(spng_set_plte(encoder.get(), &palette), 0);
    if (transparency.n_type3_entries > 0) {
        EXPECT_EQ(spng_set_trns(encoder.get(), &transparency), 0);
    }
    // Each row starts on a new byte: 45 pixels at 2 bits are 90 bits, so 12 bytes.
    const std::size_t rowBytes = (std::size_t{image.width} * static_cast<std::size_t>(depth) + 7) / 8;
    std::vector<std::uint8_t> rows(rowBytes * image.height, 0);
    for (std::size_t i = 0; i < image.indices.size(); ++i) {
        const std::size_t x = i % image.width;
        const std::size_t perByte = static_cast<std::size_t>(8 / depth);
        const int shift = 8 - depth * static_cast<int>(x % perByte + 1);
        // For width 45 and depth 2, i = 50 is x = 5 in row 1: perByte is 4, shift is 8 - 2 * 2 = 4
        // and the byte is 12 + 1 = 13. OR joins the pixels of a byte and relies on rows being zero
        // at the start.
        rows[(i / image.width) * rowBytes + x / perByte] |= static_cast<std::uint8_t>(image.indices[i] << shift);
    }
    // SPNG_FMT_PNG says that the rows are already packed as the header describes, so they are not
    // converted; SPNG_ENCODE_FINALIZE completes the file with IEND.
    EXPECT_EQ(spng_encode_image(encoder.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(encoder.get(), &length, &error);
    // The buffer now belongs to this function, so it is copied first and then released with free.
    std::string file(static_cast<const char*>(buffer), length);
    std::free(buffer);
    return file;
}

std::string written(const IndexedImage& image) {
    auto encoded = pngquant_mod::EncodeIndexedPNG(image);
    EXPECT_TRUE(encoded.Ok());
    // Value() is not read after a failure; the empty string gives the caller nothing to decode.
    if (!encoded.Ok()) return {};
    return std::string(testing_support::TextOf(encoded.Value()));
}

std::optional<testing_support::DecodedPng> decoded(const std::string& file) {
    // Colours are compared and not indices, so a reordered palette can still match. 8 bits per
    // channel lose nothing, as palette entries have no more.
    return testing_support::DecodePng(file, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
}

std::size_t chunkLength(const std::string& file, std::string_view type) {
    // Measures the data alone, without the 12 bytes around it. A missing chunk gives 0, which is
    // how a case asks for no tRNS.
    for (const auto& chunk : testing_support::PngChunks(file)) {
        if (chunk.type == type) return chunk.data.size();
    }
    return 0;
}

// width x height pixels, index (x, y) each.
IndexedImage picture(std::uint32_t width, std::uint32_t height, std::vector<PaletteColor> palette,
                     const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& index) {
    IndexedImage image{width, height, std::move(palette), {}};
    // index is called once per pixel, row by row from the left; a function that keeps state, such
    // as one drawing noise, depends on this order. indices holds one byte per pixel whatever the
    // bit depth.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) image.indices.push_back(index(x, y));
    }
    return image;
}

// count distinct opaque colours spread over the cube.
std::vector<PaletteColor> spread(std::size_t count) {
    std::vector<PaletteColor> palette;
    // 37 is odd, so k * 37 differs modulo 256 for every k below 256 and red alone keeps the
    // colours apart; k = 7 gives 259, stored as 3. Beyond 256 entries the colours would repeat.
    for (std::size_t k = 0; k < count; ++k) {
        palette.push_back(PaletteColor{static_cast<std::uint8_t>(k * 37), static_cast<std::uint8_t>(k * 101 + 7),
                                       static_cast<std::uint8_t>(255 - k * 13), 255});
    }
    return palette;
}

// A blocky picture over the entries in use, with some noise so that no
// encoder finds it trivial.
std::uint8_t blocks(std::uint32_t x, std::uint32_t y, std::size_t used, std::uint32_t seed = 1) {
    // Dividing x by 3 and y by 2 gives one index to each block of 3 x 2 pixels. The products wrap
    // at 32 bits, and the upper half is taken because the low bits of a product are mixed least.
    // used must lie between 1 and 256 for the index to fit its byte.
    const std::uint32_t mixed = ((x / 3) * 7919u + (y / 2) * 104729u + seed) * 2654435761u;
    return static_cast<std::uint8_t>((mixed >> 16) % used);
}

TEST(PaletteWriter, KeepsEveryPixelAndNeverWritesMoreThanThePaletteAsGiven) {
    const auto translucentAt = [](std::vector<PaletteColor> palette, std::vector<std::size_t> entries) {
        // The alpha depends on the entry, 43 for entry 3 and 47 for entry 7, so mixing two of them
        // up would show. Entries up to 214 stay translucent this way.
        for (const std::size_t entry : entries) palette[entry].alpha = static_cast<std::uint8_t>(40 + entry);
        return palette;
    };
    auto duplicated = spread(3);
    // Entries 3, 4 and 5 repeat 1, 0 and 2. The braces copy the three colours before insert runs,
    // so growing the vector does not disturb them.
    duplicated.insert(duplicated.end(), {duplicated[1], duplicated[0], duplicated[2]});
    // Invisible entries that differ only in their colour still decode
    // differently, so they must stay apart.
    const std::vector<PaletteColor> invisible{{10, 20, 30, 0}, {200, 20, 30, 0}, {1, 2, 3, 255}};
    // The expected numbers follow from the distinct colours in use and not from the palette given.
    // "three of twenty used" draws with entries 2, 7 and 12, so 3 entries at 2 bits remain.
    // "duplicates" uses six entries but three colours. In "every index" the factor 97 is odd, so
    // any 256 pixels in sequence meet all 256 entries.
    const struct {
        std::string_view name;
        IndexedImage image;
        std::size_t entries;  // in the file's palette
        int bitDepth;
        // Translucent entries have to come first to reach these lengths: with 3 and 7 of nine
        // translucent, 2 bytes are expected where asGiven writes 8. In "last entry translucent and
        // unused" entry 4 is dropped, so only entry 0 needs a byte.
        std::size_t transparency;  // tRNS length
    } cases[] = {
        {"one colour", picture(31, 9, spread(1), [](auto, auto) { return 0; }), 1, 1, 0},
        {"two colours", picture(45, 17, spread(2), [](auto x, auto y) { return blocks(x, y, 2); }), 2, 1, 0},
        {"three colours", picture(45, 17, spread(3), [](auto x, auto y) { return blocks(x, y, 3); }), 3, 2, 0},
        {"twelve colours", picture(45, 17, spread(12), [](auto x, auto y) { return blocks(x, y, 12); }), 12, 4, 0},
        {"three of twenty used", picture(45, 17, spread(20), [](auto x, auto y) { return 5 * blocks(x, y, 3) + 2; }), 3,
         2, 0},
        {"duplicates", picture(45, 17, duplicated, [](auto x, auto y) { return blocks(x, y, 6); }), 3, 2, 0},
        {"translucent at odd entries",
         picture(45, 17, translucentAt(spread(9), {3, 7}), [](auto x, auto y) { return blocks(x, y, 9); }), 9, 4, 2},
        {"last entry translucent and unused",
         picture(45, 17, translucentAt(spread(5), {0, 4}), [](auto x, auto y) { return blocks(x, y, 4); }), 4, 2, 1},
        {"invisible twins", picture(45, 17, invisible, [](auto x, auto y) { return blocks(x, y, 3); }), 3, 2, 2},
        {"every index", picture(64, 48, spread(256), [](auto x, auto y) { return (y * 64 + x) * 97 % 256; }), 256, 8,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = asGiven(c.image);
        const std::string after = written(c.image);
        const auto beforePixels = decoded(before);
        const auto afterPixels = decoded(after);
        ASSERT_TRUE(beforePixels.has_value());
        ASSERT_TRUE(afterPixels.has_value());
        EXPECT_EQ(afterPixels->pixels, beforePixels->pixels);
        EXPECT_LE(after.size(), before.size());
        EXPECT_EQ(chunkLength(after, "PLTE"), 3 * c.entries);
        EXPECT_EQ(afterPixels->header.bit_depth, c.bitDepth);
        EXPECT_EQ(chunkLength(after, "tRNS"), c.transparency);
    }
}

TEST(PaletteWriter, PutsColoursThatSitSideBySideNextToEachOther) {
    // A smooth grey ramp whose palette lists the greys shuffled: unfiltered
    // the indices look like noise; ordered, they ramp and the rows predict.
    std::vector<PaletteColor> greys;
    for (unsigned k = 0; k < 256; ++k) {
        // 167 is odd, so k passes through all 256 greys once: k = 0 gives 13 and k = 1 gives 180.
        const auto grey = static_cast<std::uint8_t>((k * 167u + 13u) % 256u);
        greys.push_back(PaletteColor{grey, grey, grey, 255});
    }
    std::vector<std::uint8_t> entryOf(256);
    // The inverse of the list, so that the picture can be drawn by grey value: entryOf[13] is 0
    // and entryOf[180] is 1.
    for (unsigned k = 0; k < 256; ++k) entryOf[greys[k].red] = static_cast<std::uint8_t>(k);
    const IndexedImage ramp =
        picture(256, 96, greys, [&](auto x, auto y) { return entryOf[(x + y / 3 + (x * y) % 3) % 256]; });
    const std::string before = asGiven(ramp);
    const std::string after = written(ramp);
    const auto beforePixels = decoded(before);
    const auto afterPixels = decoded(after);
    ASSERT_TRUE(beforePixels.has_value());
    ASSERT_TRUE(afterPixels.has_value());
    EXPECT_EQ(afterPixels->pixels, beforePixels->pixels);
    // The ordered file must be less than half the size of the other; doubling one side avoids a
    // rounded division.
    EXPECT_LT(after.size() * 2, before.size());
}

}  // namespace palette_order_test

namespace palette_order_test {

TEST(PaletteWriter, TradesEntriesSoThatTheLeftNeighbourPredictsDitheredGradients) {
    // A dithered gradient over a grid of colours, listed shuffled: every
    // order the picture suggests leaves the differences between neighbours
    // scattered; trading entries gathers them.
    constexpr unsigned kAcross = 12;
    // 12 by 8 makes 96 colours, so the palette needs 8 bits per index.
    constexpr unsigned kDown = 8;
    std::vector<PaletteColor> grid;
    std::vector<std::uint8_t> entryOf(kAcross * kDown);
    for (unsigned k = 0; k < kAcross * kDown; ++k) {
        // 53 shares no factor with 96, so each cell is met once. k = 1 gives cell 64, which is
        // column 4 of row 5 and has the colour (80, 150, 128).
        const unsigned cell = (k * 53u + 11u) % (kAcross * kDown);
        entryOf[cell] = static_cast<std::uint8_t>(k);
        grid.push_back(PaletteColor{static_cast<std::uint8_t>(cell % kAcross * 20),
                                    static_cast<std::uint8_t>(cell / kAcross * 30),
                                    static_cast<std::uint8_t>(128 + (cell * 7) % 64), 255});
    }
    std::uint32_t state = 12345;
    const auto noise = [&] {
        // The start value is fixed, so every run draws the same picture. The top three bits give 0
        // to 7 and so a noise of -3 to 4; the low bits of such a generator repeat after short
        // cycles.
        state = state * 1664525u + 1013904223u;
        return static_cast<int>(state >> 29) - 3;
    };
    const std::uint32_t width = 384;
    const std::uint32_t height = 256;
    const IndexedImage gradient = picture(width, height, grid, [&](auto x, auto y) {
        // x * 48 / 384 is the position in quarter columns, and the noise moves it before the
        // division by 4. x = 100 gives 12, so 9 to 16 with noise and column 2, 3 or 4. At the
        // right edge 47 + 4 = 51 would give column 12, which clamp brings back to 11.
        const int across = std::clamp((static_cast<int>(x * kAcross * 4 / width) + noise()) / 4, 0, int{kAcross} - 1);
        // Rows work the same way with 32 quarters over 256 pixels, and take the second noise value
        // drawn for the pixel.
        const int down = std::clamp((static_cast<int>(y * kDown * 4 / height) + noise()) / 4, 0, int{kDown} - 1);
        return entryOf[static_cast<std::size_t>(down) * kAcross + static_cast<std::size_t>(across)];
    });
    const std::string before = asGiven(gradient);
    const std::string after = written(gradient);
    const auto beforePixels = decoded(before);
    const auto afterPixels = decoded(after);
    ASSERT_TRUE(beforePixels.has_value());
    ASSERT_TRUE(afterPixels.has_value());
    EXPECT_EQ(afterPixels->pixels, beforePixels->pixels);
    // Every order tried before trading leaves it above 95% of the palette as
    // given (96%); traded, it ends near 94%.
    EXPECT_LT(after.size() * 100, before.size() * 95);
}

}  // namespace palette_order_test
