// bench/small_corpus DIR COUNT: COUNT distinct small images in DIR/d00..d49,
// half PNG (64x48 RGB with a tEXt chunk), half JPEG (64x48, quality 95, with a
// COM segment): a gradient with a pattern and noise of each image's own, so
// that no two files share their bytes. Made for bench/service_cost.sh, where
// the cheap tools (bench/cheap_tool.cpp) drop exactly that chunk and segment.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/jpeg_toolkit.hpp"
#include "tests/support/png_toolkit.hpp"

namespace {

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;
constexpr int kFolders = 50;
constexpr const char* kComment = "made for the service batch bench";

// Depends on k alone, so a repeated run makes the same pixels again.
std::vector<std::uint8_t> Pixels(int k) {
    std::vector<std::uint8_t> pixels(kWidth * kHeight * 3);
    // Unsigned arithmetic wraps by definition. The + 1 keeps image 0 from a zero seed: its red
    // offset is 49, its green 57, its blue 30, and its pattern factor 7.
    const std::uint32_t seed = 2654435761U * static_cast<std::uint32_t>(k + 1);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* p = pixels.data() + 3 * (y * kWidth + x);
            std::uint32_t noise = x * 73856093U ^ y * 19349663U ^ static_cast<std::uint32_t>(k) * 83492791U;
            // Shifting and multiplying carry the high bits down, since only the low twelve bits
            // are used as grain.
            noise ^= noise >> 13;
            noise *= 0x5bd1e995U;
            noise ^= noise >> 15;
            // The cast wraps instead of clamping: the largest red sum, 252 + 63 + 15 = 330, is
            // stored as 74.
            p[0] = static_cast<std::uint8_t>(x * 4 + (seed & 63) + (noise & 15));
            p[1] = static_cast<std::uint8_t>(y * 5 + ((seed >> 8) & 63) + ((noise >> 4) & 15));
            p[2] = static_cast<std::uint8_t>((x ^ y) * ((seed >> 16) & 7) + ((seed >> 24) & 31) + ((noise >> 8) & 15));
        }
    }
    return pixels;
}

std::string Png(std::vector<std::uint8_t> pixels) {
    // The zero byte that ends a tEXt keyword is added as a char, because inside the literal it
    // would cut the string short.
    const std::string text = testing_support::PngChunk("tEXt", std::string("Comment") + '\0' + kComment);
    return testing_support::WithPngChunks(
        testing_support::EncodePng({.width = kWidth, .height = kHeight, .samples = std::move(pixels)}), text);
}

std::string Jpeg(std::vector<std::uint8_t> pixels) {
    return testing_support::EncodeJpeg({.width = kWidth,
                                        .height = kHeight,
                                        .samples = std::move(pixels),
                                        .quality = 95,
                                        .markers = {{JPEG_COM, kComment}}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR COUNT\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    for (int folder = 0; folder < kFolders; ++folder) {
        const std::string path = fmt::format("{}/d{:02}", dir, folder);
        // Folders from an earlier run are accepted. mkdir makes one level only, so DIR itself must
        // already exist.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(path.c_str());
            return 1;
        }
    }
    for (int k = 0; k < count; ++k) {
        // With 50 folders, k and its folder number share parity: even folders get PNG files and
        // odd ones JPEG. Image 51 becomes d01/img00051.jpg.
        const bool jpeg = k % 2 == 1;
        const std::string path = fmt::format("{}/d{:02}/img{:05}.{}", dir, k % kFolders, k, jpeg ? "jpg" : "png");
        const std::string bytes = jpeg ? Jpeg(Pixels(k)) : Png(Pixels(k));
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing first brings out errors still held in the buffer; a file that failed to open is
        // caught here too.
        if (!out.flush()) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
