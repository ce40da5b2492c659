// Times MakeThumbnail + PNGImageToBytes on a 24-megapixel JPEG and a
// 12-megapixel PNG that it makes at start-up. VELK_BENCH_DIR names a folder to
// write them to and keep (to time other tools on the same files); otherwise
// they go to a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/img/thumbnail.hpp"
#include "tests/support/jpeg_toolkit.hpp"
#include "tests/support/png_toolkit.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth shapes, soft edges and a fine grain, so that both encoders see data
// about as hard to compress as a photograph.
Bytes photoLike(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    // The waves depend on x or y alone, so 6000x4000 pixels need 10,000 table entries instead of
    // sines for 24 million pixels.
    std::vector<float> across(width);
    std::vector<float> down(height);
    for (std::uint32_t x = 0; x < width; ++x) across[x] = 40.0f * std::sin(x / 310.0f) + 25.0f * std::sin(x / 47.0f);
    for (std::uint32_t y = 0; y < height; ++y) down[y] = 35.0f * std::cos(y / 270.0f) + 20.0f * std::sin(y / 61.0f);
    Bytes out(std::size_t{width} * height * channels);
    // A fixed, nonzero start gives the same grain on every run; from zero the xorshift steps below
    // would stay at zero.
    std::uint32_t seed = 2463534242u;
    std::uint8_t* pixel = out.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, pixel += channels) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            // Four bits, 0 to 15, centred to -7.5 to 7.5 so that the grain does not shift the
            // brightness.
            const float grain = static_cast<float>(seed & 15u) - 7.5f;
            const float base = 120.0f + across[x] + down[y];
            // Integer division makes a checkerboard of 800x600 tiles: on the top row x = 799 gets
            // +30 and x = 800 gets -30.
            const float edge = ((x / 800 + y / 600) % 2 == 0) ? 30.0f : -30.0f;
            // The fourth value is an opaque alpha, read only when channels is 4; channels must not
            // exceed 4.
            const float values[4] = {base + edge + grain, base * 0.8f + grain + 20.0f, 200.0f - base * 0.5f + grain,
                                     255.0f};
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Clamped before the cast, as converting an out-of-range float is undefined. Red
                // can reach 240 + 30 + 7.5 = 277.5, or fall to -37.5.
                pixel[c] = static_cast<std::uint8_t>(std::fmin(std::fmax(values[c], 0.0f), 255.0f));
            }
        }
    }
    return out;
}

// Streams do not throw by default, so the state is tested once, which covers a failed open as well
// as a failed write.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Holds the paths of both pictures and owns the folder only when it made that folder itself.
class Fixtures {
public:
    Fixtures() {
        // An empty variable counts as unset.
        if (const char* named = std::getenv("VELK_BENCH_DIR"); named != nullptr && *named != '\0') {
            folder_ = named;
            std::filesystem::create_directories(folder_);
        } else {
            // mkdtemp replaces the X's in place, so it needs a writable string, which then holds
            // the real path.
            std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            folder_ = pattern;
            // Set only for a folder made here, so the destructor never deletes one the user named.
            temporary_ = true;
        }
        // Existing files are recognised by name alone: after a change to photoLike or the encoder
        // settings, delete the kept ones or the old pictures are timed again.
        jpeg_ = (folder_ / "photo-6000x4000.jpg").string();
        png_ = (folder_ / "photo-4240x2832.png").string();
        // libjpeg's defaults: YCbCr with 2x2 chroma subsampling (4:2:0), as cameras write.
        if (!std::filesystem::exists(jpeg_)) {
            writeFile(jpeg_, testing_support::EncodeJpeg(
                                 {.width = 6000, .height = 4000, .samples = photoLike(6000, 4000, 3), .quality = 90}));
        }
        if (!std::filesystem::exists(png_)) {
            writeFile(png_, testing_support::EncodePng({.width = 4240,
                                                        .height = 2832,
                                                        .colourType = SPNG_COLOR_TYPE_TRUECOLOR,
                                                        .samples = photoLike(4240, 2832, 3)}));
        }
    }
    // A copy's destructor would remove the folder while the other object still used it.
    Fixtures(const Fixtures&) = delete;
    Fixtures& operator=(const Fixtures&) = delete;
    ~Fixtures() {
        // With an error code remove_all reports failure without throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        if (temporary_) std::filesystem::remove_all(folder_, ec);
    }

    const std::string& JPEG() const { return jpeg_; }
    const std::string& PNG() const { return png_; }

private:
    std::filesystem::path folder_;
    bool temporary_ = false;
    std::string jpeg_;
    std::string png_;
};

// Built on the first call and destroyed at normal exit, which is when a temporary folder goes.
const Fixtures& fixtures() {
    static const Fixtures made;
    return made;
}

void thumbnailToPNG(benchmark::State& state, const std::string& path) {
    std::size_t encoded = 0;
    for (auto _ : state) {
        util::Result<img::Image> thumbnail = img::MakeThumbnail(path);
        if (!thumbnail) {
            // Skipping does not leave the function by itself; the return keeps the empty result
            // from being dereferenced.
            state.SkipWithError(thumbnail.Error().Text().c_str());
            return;
        }
        const util::Result<std::vector<std::uint8_t>> bytes = img::PNGImageToBytes(*thumbnail);
        if (!bytes) {
            state.SkipWithError(bytes.Error().Text().c_str());
            return;
        }
        encoded = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    // Set after the loop, so looking up the file size is not timed. png_bytes is the size from the
    // last iteration.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
    state.counters["png_bytes"] = static_cast<double>(encoded);
}

void BM_ThumbnailJPEG24MP(benchmark::State& state) { thumbnailToPNG(state, fixtures().JPEG()); }
void BM_ThumbnailPNG12MP(benchmark::State& state) { thumbnailToPNG(state, fixtures().PNG()); }

// The two halves apart, on the JPEG: decoding with the reduction, and encoding.
void BM_MakeThumbnailJPEG24MP(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(img::MakeThumbnail(fixtures().JPEG())->pixels.data());
}
void BM_PNGImageToBytes400x266(benchmark::State& state) {
    // Decoded once before the loop, so only the encoding is timed.
    const img::Image thumbnail = img::MakeThumbnail(fixtures().JPEG()).Value();
    for (auto _ : state) benchmark::DoNotOptimize(img::PNGImageToBytes(thumbnail)->data());
}

// Wall time, unlike the thread's processor time, includes waiting for the file to be read.
BENCHMARK(BM_ThumbnailJPEG24MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailPNG12MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MakeThumbnailJPEG24MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PNGImageToBytes400x266)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so anything left is a mistyped argument
    // and stops the run before the costly pictures are made.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Made before timing starts, so that no benchmark pays for them.
    fixtures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
