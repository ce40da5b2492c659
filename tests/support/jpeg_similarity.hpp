#pragma once
// What the JPEG tests and benchmarks measure of a decoded file against its source:
// SSIM of the luma (11x11 Gaussian window, sigma 1.5), PSNR of the chroma,
// and the bytes of a file less its APPn and COM segments (its image data).
// Files are decoded with libjpeg; failures throw std::runtime_error.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// JFIF's Y, Cb and Cr of a decoded file, unrounded; a grey file has no chroma.
struct Planes {
    int width = 0;
    int height = 0;
    std::vector<float> luma;
    std::vector<float> blue;
    std::vector<float> red;
};

Planes Decode(std::string_view jpeg);

// Wang, Bovik, Sheikh and Simoncelli (2004): K1 = 0.01, K2 = 0.03, the mean
// over every window that fits.
double MeanSsim(const std::vector<float>& a, const std::vector<float>& b, int width, int height);
double LumaSsim(const Planes& a, const Planes& b);

// PSNR over Cb and Cr together (their mean squared error), peak 255; 0 for
// grey, at most 99.
double ChromaPsnr(const Planes& a, const Planes& b);

// The file's bytes without its APPn and COM segments; all of it when it
// does not parse.
std::size_t ImageDataBytes(std::string_view jpeg);

std::string ReadWhole(const std::string& path);

}  // namespace testing_support
