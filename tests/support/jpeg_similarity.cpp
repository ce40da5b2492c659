/*
 * Turns JPEG bytes into unrounded luma and chroma planes and measures how far two such pictures
 * differ. Decode makes the planes, LumaSsim and ChromaPsnr take two sets of them and refuse
 * differing sizes, and MeanSsim does the windowed work for luma. The byte count and the file
 * reader stand apart: they work on raw bytes and decode nothing.
 */
#include "tests/support/jpeg_similarity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tests/support/jpeg_toolkit.hpp"

namespace testing_support {

Planes Decode(std::string_view jpeg) {
    const testing_support::DecodedJpeg decoded = testing_support::DecodeJpeg(jpeg);
    if (!decoded.ok) throw std::runtime_error("decode: " + decoded.error);
    Planes planes{decoded.width, decoded.height, {}, {}, {}};
    const std::size_t count = static_cast<std::size_t>(planes.width) * static_cast<std::size_t>(planes.height);
    const std::vector<JSAMPLE>& pixels = decoded.pixels;
    planes.luma.resize(count);
    // One sample a pixel means grey: the sample is the luma, and blue and red stay empty, which
    // ChromaPsnr takes as having no chroma.
    if (pixels.size() == count) {
        for (std::size_t i = 0; i < count; ++i) planes.luma[i] = pixels[i];
        return planes;
    }
    // CMYK pictures end here too, as DecodeJpeg gives them four samples a pixel.
    if (pixels.size() != 3 * count) throw std::runtime_error("decode: neither RGB nor grey");
    planes.blue.resize(count);
    planes.red.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float r = pixels[3 * i];
        const float g = pixels[3 * i + 1];
        const float b = pixels[3 * i + 2];
        planes.luma[i] = 0.299f * r + 0.587f * g + 0.114f * b;
        // Chroma is centred on 0, without JFIF's offset of 128, which would cancel out in
        // ChromaPsnr's differences anyway. Pure red (255, 0, 0) gives luma 76.245, blue about
        // -43.03 and red 127.5.
        planes.blue[i] = -0.168735892f * r - 0.331264108f * g + 0.5f * b;
        planes.red[i] = 0.5f * r - 0.418687589f * g - 0.081312411f * b;
    }
    return planes;
}

// The Gaussian window is separable, so 11 taps across and then 11 down give the same weighted sums
// as all 121 products of the square window. Both planes must hold width * height values, row by
// row.
double MeanSsim(const std::vector<float>& a, const std::vector<float>& b, int width, int height) {
    constexpr int kTaps = 11;
    if (a.size() != b.size() || width < kTaps || height < kTaps) {
        throw std::runtime_error("ssim: planes differ in size or are too small");
    }
    std::array<float, kTaps> kernel{};
    float total = 0;
    for (int i = 0; i < kTaps; ++i)
        total += kernel[static_cast<std::size_t>(i)] = std::exp(-(i - 5) * (i - 5) / (2 * 1.5f * 1.5f));
    // The centre tap starts at 1 and the outermost at about 0.004. Dividing by the total makes the
    // weights sum to 1, so the sums below are weighted means, which the variance formulas rely on.
    for (float& tap : kernel) tap /= total;

    // Window positions that fit in a row: a width of 16 gives 6.
    const int across = width - kTaps + 1;
    const auto at = [&](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    };
    // Horizontal pass over every row for the five local statistics.
    std::array<std::vector<float>, 5> rows;
    for (auto& plane : rows) plane.resize(static_cast<std::size_t>(across) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < across; ++x) {
            std::array<float, 5> sums{};
            for (int t = 0; t < kTaps; ++t) {
                const float wa = a[at(x + t, y)];
                const float wb = b[at(x + t, y)];
                const float k = kernel[static_cast<std::size_t>(t)];
                sums[0] += k * wa;
                sums[1] += k * wb;
                sums[2] += k * wa * wa;
                sums[3] += k * wb * wb;
                sums[4] += k * wa * wb;
            }
            for (std::size_t s = 0; s < sums.size(); ++s) rows[s][static_cast<std::size_t>(y * across + x)] = sums[s];
        }
    }
    // These constants, 6.5025 and 58.5225, keep the quotient defined where both windows are flat
    // black and the means and variances are 0.
    const double c1 = (0.01 * 255) * (0.01 * 255);
    const double c2 = (0.03 * 255) * (0.03 * 255);
    double sum = 0;
    const int down = height - kTaps + 1;
    for (int y = 0; y < down; ++y) {
        for (int x = 0; x < across; ++x) {
            std::array<double, 5> m{};
            for (int t = 0; t < kTaps; ++t) {
                for (std::size_t s = 0; s < m.size(); ++s) {
                    m[s] +=
                        kernel[static_cast<std::size_t>(t)] * rows[s][static_cast<std::size_t>((y + t) * across + x)];
                }
            }
            // The mean of the squares less the square of the mean; the covariance follows the same
            // pattern. For identical planes the numerator equals the denominator, so each window
            // scores 1.
            const double varianceA = m[2] - m[0] * m[0];
            const double varianceB = m[3] - m[1] * m[1];
            const double covariance = m[4] - m[0] * m[1];
            sum += (2 * m[0] * m[1] + c1) * (2 * covariance + c2) /
                   ((m[0] * m[0] + m[1] * m[1] + c1) * (varianceA + varianceB + c2));
        }
    }
    return sum / (static_cast<double>(across) * down);
}

double LumaSsim(const Planes& a, const Planes& b) {
    if (a.width != b.width || a.height != b.height) throw std::runtime_error("ssim: pictures differ in size");
    return MeanSsim(a.luma, b.luma, a.width, a.height);
}

double ChromaPsnr(const Planes& a, const Planes& b) {
    if (a.blue.empty() || b.blue.empty()) return 0;
    if (a.blue.size() != b.blue.size()) throw std::runtime_error("psnr: pictures differ in size");
    double squares = 0;
    for (std::size_t i = 0; i < a.blue.size(); ++i) {
        const double db = a.blue[i] - b.blue[i];
        const double dr = a.red[i] - b.red[i];
        squares += db * db + dr * dr;
    }
    // Two squared differences were added per position, one for each chroma plane, hence the 2.
    const double mse = squares / (2.0 * static_cast<double>(a.blue.size()));
    // Equal planes have no error to divide by, so they get the cap directly. A mean squared error
    // of 65.025 gives 10 * log10(1000), or 30 dB.
    return std::min(99.0, mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
}

std::size_t ImageDataBytes(std::string_view jpeg) {
    std::size_t at = 2;
    std::size_t dropped = 0;
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF) return jpeg.size();
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xDA) break;  // the first scan: no APPn or COM follows in practice
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8 |
                                   static_cast<unsigned char>(jpeg[at + 3]);
        // The length field counts its own two bytes but not the marker's two, so a segment with
        // length 16 takes 18 bytes of the file.
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) dropped += 2 + length;
        at += 2 + length;
    }
    return jpeg.size() - dropped;
}

std::string ReadWhole(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("open " + path);
    std::string bytes;
    std::array<char, 65536> buffer{};
    // Appends just the count fread returned, so a short last block brings along no leftovers from
    // the one before.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
        bytes.append(buffer.data(), got);
    std::fclose(file);
    return bytes;
}

}  // namespace testing_support
