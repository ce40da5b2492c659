#pragma once
// Reduces an RGBA image to a palette of at most 256 colours with libimagequant,
// dithered, giving up when the quality floor cannot be met.
#include <memory>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"
#include "tools/pngquant-mod/options.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_mod {

// libimagequant's settings that the command line leaves alone. The defaults
// were measured with bench/pngquant_settings on our corpus (bench/README.md):
// against libimagequant's speed 4 and full dithering they save 5.1% of the
// bytes after advpng for 0.18 dB of blurred PSNR and about 12% more CPU time.
struct QuantizeSettings {
    // 1 (slowest, most thorough) to 10.
    int speed = 1;
    // 0 (none) to 1 (full Floyd-Steinberg).
    float ditheringLevel = 0.75f;

    bool operator==(const QuantizeSettings&) const = default;
};

// A palette found once for a picture, which can then map it at several
// dithering levels. image must outlive it.
class Quantisation {
public:
    static Result<Quantisation> Find(const RGBAImage& image, Quality quality, int speed);
    Quantisation(Quantisation&&) noexcept;
    Quantisation& operator=(Quantisation&&) noexcept;
    ~Quantisation();

    // The picture in the palette's colours; each mapping refines the palette
    // a little, so a second one at the same level may differ from the first.
    Result<IndexedImage> Map(float ditheringLevel);

private:
    struct State;
    explicit Quantisation(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

Result<IndexedImage> Quantize(const RGBAImage& image, Quality quality, const QuantizeSettings& settings = {});

}  // namespace pngquant_mod
