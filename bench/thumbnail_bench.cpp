// Times MakeThumbnail + PNGImageToBytes on a 24-megapixel JPEG and a
// 12-megapixel PNG that it makes at start-up. VELK_BENCH_DIR names a folder to
// write them to and keep (to time other tools on the same files); otherwise
// they go to a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <stdlib.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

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

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth shapes, soft edges and a fine grain, so that both encoders see data
// about as hard to compress as a photograph.
Bytes photoLike(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    std::vector<float> across(width);
    std::vector<float> down(height);
    for (std::uint32_t x = 0; x < width; ++x) across[x] = 40.0f * std::sin(x / 310.0f) + 25.0f * std::sin(x / 47.0f);
    for (std::uint32_t y = 0; y < height; ++y) down[y] = 35.0f * std::cos(y / 270.0f) + 20.0f * std::sin(y / 61.0f);
    Bytes out(std::size_t{width} * height * channels);
    std::uint32_t seed = 2463534242u;
    std::uint8_t* pixel = out.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, pixel += channels) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const float grain = static_cast<float>(seed & 15u) - 7.5f;
            const float base = 120.0f + across[x] + down[y];
            const float edge = ((x / 800 + y / 600) % 2 == 0) ? 30.0f : -30.0f;
            const float values[4] = {base + edge + grain, base * 0.8f + grain + 20.0f, 200.0f - base * 0.5f + grain,
                                     255.0f};
            for (std::uint32_t c = 0; c < channels; ++c) {
                pixel[c] = static_cast<std::uint8_t>(std::fmin(std::fmax(values[c], 0.0f), 255.0f));
            }
        }
    }
    return out;
}

Bytes encodeJPEG(const Bytes& rgb, std::uint32_t width, std::uint32_t height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof info);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Defaults: YCbCr with 2x2 chroma subsampling (4:2:0), as cameras write.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + std::size_t{width} * 3 * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + length);
    std::free(buffer);
    return out;
}

Bytes encodePNG(const Bytes& pixels, std::uint32_t width, std::uint32_t height, std::uint8_t colourType) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{};
    header.width = width;
    header.height = height;
    header.bit_depth = 8;
    header.color_type = colourType;
    spng_set_ihdr(context.get(), &header);
    if (spng_encode_image(context.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
        throw std::runtime_error("png encoding failed");
    }
    std::size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(context.get(), &length, &error);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    Bytes out(bytes, bytes + length);
    std::free(buffer);
    return out;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

class Fixtures {
public:
    Fixtures() {
        if (const char* named = std::getenv("VELK_BENCH_DIR"); named != nullptr && *named != '\0') {
            folder_ = named;
            std::filesystem::create_directories(folder_);
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            folder_ = pattern;
            temporary_ = true;
        }
        jpeg_ = (folder_ / "photo-6000x4000.jpg").string();
        png_ = (folder_ / "photo-4240x2832.png").string();
        if (!std::filesystem::exists(jpeg_)) writeFile(jpeg_, encodeJPEG(photoLike(6000, 4000, 3), 6000, 4000));
        if (!std::filesystem::exists(png_)) {
            writeFile(png_, encodePNG(photoLike(4240, 2832, 3), 4240, 2832, SPNG_COLOR_TYPE_TRUECOLOR));
        }
    }
    Fixtures(const Fixtures&) = delete;
    Fixtures& operator=(const Fixtures&) = delete;
    ~Fixtures() {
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

const Fixtures& fixtures() {
    static const Fixtures made;
    return made;
}

void thumbnailToPNG(benchmark::State& state, const std::string& path) {
    std::size_t encoded = 0;
    for (auto _ : state) {
        util::Result<img::Image> thumbnail = img::MakeThumbnail(path);
        if (!thumbnail) {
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
    const img::Image thumbnail = img::MakeThumbnail(fixtures().JPEG()).Value();
    for (auto _ : state) benchmark::DoNotOptimize(img::PNGImageToBytes(thumbnail)->data());
}

BENCHMARK(BM_ThumbnailJPEG24MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailPNG12MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MakeThumbnailJPEG24MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PNGImageToBytes400x266)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Made before timing starts, so that no benchmark pays for them.
    fixtures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
