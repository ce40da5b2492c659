// thumbnail_files: the service's thumbnails of a folder of images, to time
// against another program's on the same files and to score against a
// reference made from the full pictures.
//
//   thumbnail_files make OUTDIR FILE...    MakeThumbnail + PNGImageToBytes of
//                                         each FILE, written to OUTDIR/NAME.png
//                                         (NAME: FILE's name less its suffix)
//   thumbnail_files ssim REFDIR DIR        per file of REFDIR (PNGs) the mean
//                                         SSIM of DIR's file of that name
//
// The score composites both over mid grey and takes the mean SSIM (11-tap
// Gaussian window) of the three channels. Not a Google Benchmark program: it
// is timed as a whole process (bench/thumbnails_vs_vips.sh).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/img/thumbnail.hpp"
#include "bench/pngquant_settings/similarity.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int make(const fs::path& folder, int count, char** files) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path file = files[i];
        util::Result<img::Image> thumbnail = img::MakeThumbnail(file.native());
        util::Result<std::vector<std::uint8_t>> bytes =
            thumbnail ? img::PNGImageToBytes(*thumbnail) : util::Result<std::vector<std::uint8_t>>(thumbnail.Error());
        if (!bytes) {
            fmt::print(stderr, "{}: {}\n", file.native(), bytes.Error().Text());
            ++failed;
            continue;
        }
        std::ofstream out(folder / (file.stem().native() + ".png"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) ++failed;
    }
    return failed == 0 ? 0 : 1;
}

int score(const fs::path& references, const fs::path& candidates) {
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(references))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    double total = 0;
    int scored = 0;
    for (const fs::path& name : names) {
        auto decodedReference = pngquant_mod::DecodePNG(readBytes(references / name), name.native());
        auto decodedCandidate = pngquant_mod::DecodePNG(readBytes(candidates / name), name.native());
        if (!decodedReference.Ok() || !decodedCandidate.Ok()) {
            fmt::print("{}\tnot comparable\n", name.native());
            continue;
        }
        const pngquant_mod::RGBAImage& reference = decodedReference.Value();
        const pngquant_mod::RGBAImage& candidate = decodedCandidate.Value();
        if (reference.width != candidate.width || reference.height != candidate.height) {
            fmt::print("{}\tnot comparable\n", name.native());
            continue;
        }
        const double ssim = pngquant_bench::Similarity(reference).Measure(candidate).ssim;
        fmt::print("{}\t{:.5f}\n", name.native(), ssim);
        total += ssim;
        ++scored;
    }
    fmt::print("mean of {}\t{:.5f}\n", scored, scored > 0 ? total / scored : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = "usage: thumbnail_files make OUTDIR FILE... | thumbnail_files ssim REFDIR DIR\n";
    if (argc >= 3 && std::string(argv[1]) == "make") return make(argv[2], argc - 3, argv + 3);
    if (argc == 4 && std::string(argv[1]) == "ssim") return score(argv[2], argv[3]);
    std::fputs(usage.c_str(), stderr);
    return 2;
}
