// cjpeg-mod at the service's command line on small pictures of every kind it
// meets: what it writes decodes to the same size, keeps luma SSIM and chroma
// PSNR above floors measured on these pictures, and its progressive scans
// lose nothing of the levels they code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/jpeg_similarity.hpp"
#include "tests/support/jpeg_toolkit.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

// Named, not anonymous: the tests build as one unit.
namespace cjpeg_mod_quality {

using testing_support::JpegPicture;

const std::string kTool = std::string(VELK_TOOLS_DIR) + "/cjpeg-mod.exe";
const std::vector<std::string> kServiceSettings = {"-optimize", "-quality",     "67", "-sample",
                                                   "1x1",       "-quant-table", "9"};

// Smooth colour fields with texture in luma and chroma alike, so that
// either loses measurably when the coder takes too much of it.
std::vector<std::uint8_t> naturalSamples(std::uint32_t width, std::uint32_t height, int channels) {
    std::vector<std::uint8_t> samples;
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                noise = noise * 1103515245u + 12345u;
                const double wave = 60 * std::sin(x * (0.05 + 0.03 * c) + y * 0.04) +
                                    35 * std::cos(y * (0.11 + 0.05 * c) - x * 0.02 * c) +
                                    18 * std::sin((x + 2.0 * y) * 0.37);
                const double value = 128 + wave + static_cast<int>(noise >> 28) - 8;
                samples.push_back(static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)));
            }
        }
    }
    return samples;
}

struct Case {
    const char* name;
    JpegPicture source;
    double lumaSsimFloor;
    // Not for grey.
    std::optional<double> chromaPsnrFloor;
};

JpegPicture colour(std::uint32_t width, std::uint32_t height) {
    return {
        .width = width, .height = height, .space = JCS_RGB, .samples = naturalSamples(width, height, 3), .quality = 92};
}

std::vector<Case> cases() {
    JpegPicture grey{
        .width = 77, .height = 53, .space = JCS_GRAYSCALE, .samples = naturalSamples(77, 53, 1), .quality = 92};
    JpegPicture subsampled = colour(101, 67);
    subsampled.lumaSampling = std::array<int, 2>{2, 2};
    JpegPicture full = colour(96, 80);
    full.lumaSampling = std::array<int, 2>{1, 1};
    JpegPicture restarts = colour(64, 64);
    restarts.restartInterval = 2;
    JpegPicture progressive = colour(90, 70);
    progressive.progressive = true;
    JpegPicture tiny = colour(17, 13);
    tiny.lumaSampling = std::array<int, 2>{1, 1};
    // Floors between what the trellis gave when it weighed every frequency
    // alike (SSIM-Y 0.9324 0.9672 0.9650 0.9671 0.9672 0.9662; chroma 45.02
    // 41.51 45.44 45.23 41.21 dB) and what it gives now (0.9342 0.9685 0.9670
    // 0.9687 0.9687 0.9716; 45.84 43.18 46.25 46.04 42.35 dB).
    return {
        {"grey", grey, 0.9333, std::nullopt},
        {"4:2:0, odd size", subsampled, 0.9678, 45.4},
        {"4:4:4", full, 0.9660, 42.4},
        {"restart markers", restarts, 0.9679, 45.8},
        {"progressive source", progressive, 0.9679, 45.6},
        {"tiny 4:4:4", tiny, 0.9690, 41.8},
    };
}

testing_support::ToolRun run(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), kServiceSettings.begin(), kServiceSettings.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    return testing_support::RunTool(argv, {.bound = std::chrono::seconds(30)});
}

TEST(CjpegModQuality, KeepsLumaAndChromaAboveTheirFloorsAtTheServiceSettings) {
    const testing_support::TempDir folder;
    for (const Case& each : cases()) {
        SCOPED_TRACE(each.name);
        const std::string input = testing_support::EncodeJpeg(each.source);
        const std::string path = folder / "input.jpg";
        testing_support::WriteFile(path, input);
        const testing_support::ToolRun output = run(path);
        ASSERT_EQ(output.status, 0) << output.err;
        const testing_support::DecodedJpeg decoded = testing_support::DecodeJpeg(output.out);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_EQ(decoded.width, static_cast<int>(each.source.width));
        EXPECT_EQ(decoded.height, static_cast<int>(each.source.height));

        const testing_support::Planes source = testing_support::Decode(input);
        const testing_support::Planes coded = testing_support::Decode(output.out);
        const double ssim = testing_support::LumaSsim(source, coded);
        const double chroma = testing_support::ChromaPsnr(source, coded);
        EXPECT_GE(ssim, each.lumaSsimFloor);
        if (each.chromaPsnrFloor) {
            EXPECT_GE(chroma, *each.chromaPsnrFloor);
        }
    }
}

// With rounded levels, progressive and sequential output code the same
// levels, so any difference in their pixels is a scan that lost or garbled
// coefficients. The trellis prices the end of a block by the scans it is
// coded in, so its levels differ there, a little, on some of these pictures.
TEST(CjpegModQuality, ProgressiveScansDecodeToTheSequentialPicture) {
    const testing_support::TempDir folder;
    int trellisDiffers = 0;
    std::vector<Case> pictures = cases();
    // Mostly gentle gradients with textured patches: runs of blocks whose
    // higher bands are empty, which progressive scans code for less.
    JpegPicture patches = colour(128, 96);
    patches.lumaSampling = std::array<int, 2>{1, 1};
    for (std::uint32_t y = 0; y < patches.height; ++y) {
        for (std::uint32_t x = 0; x < patches.width; ++x) {
            if ((x / 24 + y / 24) % 3 == 0) continue;
            for (std::uint32_t c = 0; c < 3; ++c) {
                patches.samples[(y * patches.width + x) * 3 + c] =
                    static_cast<std::uint8_t>(60 + x / 2 + y / 3 + 20 * c);
            }
        }
    }
    pictures.push_back({"flat with patches", patches, 0, std::nullopt});
    for (const Case& each : pictures) {
        for (const bool trellis : {false, true}) {
            SCOPED_TRACE(::testing::Message() << each.name << (trellis ? ", trellis" : ", rounded"));
            const std::string path = folder / "input.jpg";
            testing_support::WriteFile(path, testing_support::EncodeJpeg(each.source));
            const std::vector<std::string> levels =
                trellis ? std::vector<std::string>{} : std::vector<std::string>{"-notrellis"};
            std::vector<std::string> baseline = levels;
            baseline.emplace_back("-baseline");
            const testing_support::ToolRun progressive = run(path, levels);
            const testing_support::ToolRun sequential = run(path, baseline);
            ASSERT_EQ(progressive.status, 0) << progressive.err;
            ASSERT_EQ(sequential.status, 0) << sequential.err;
            const testing_support::DecodedJpeg scans = testing_support::DecodeJpeg(progressive.out);
            const testing_support::DecodedJpeg single = testing_support::DecodeJpeg(sequential.out);
            ASSERT_TRUE(scans.ok && single.ok) << scans.error << single.error;
            EXPECT_EQ(scans.warnings, 0);
            EXPECT_TRUE(scans.progressive);
            EXPECT_FALSE(single.progressive);
            if (!trellis) {
                EXPECT_TRUE(scans.pixels == single.pixels);
            } else {
                trellisDiffers += scans.pixels == single.pixels ? 0 : 1;
                EXPECT_GE(testing_support::LumaSsim(testing_support::Decode(sequential.out),
                                                    testing_support::Decode(progressive.out)),
                          0.98);
            }
        }
    }
    EXPECT_GT(trellisDiffers, 0);
}

}  // namespace cjpeg_mod_quality
