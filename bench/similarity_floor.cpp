// similarity_floor: where the result check's similarity floor sits between
// what the real tools make of real pictures and what a wrong picture scores.
// Each FILE is copied to a temporary folder and run through the built tools
// as the service runs them (cjpeg-mod for a JPEG; pngquant-mod, then advdef
// or advpng for a PNG, ToolRunner::CompressPng), and the result's sample is compared with the
// original's (img::GlobalSSIM of img::SamplePicture, as img::VerifyResult
// does).
// Then wrong pictures are scored against each original: all black, all
// white, upside down, mirrored, shifted by a tenth of its width or height
// (wrapping round), and every other FILE's picture stretched to its size.
// Last, the processor time of img::VerifyImage and img::VerifyResult on each
// result, the best of --repeat runs.
//
//   similarity_floor [--tools DIR] [--repeat N] [--box PIXELS] [--windowed] FILE...
//
// --box scores samples of another size than the check's (img::kSampleBox),
// --windowed with the mean of SSIM's usual 11-pixel Gaussian windows in
// place of one window over the whole sample; the check itself, and its
// times, stay as they are.
//
// Prints a Markdown table, one row a file, then the lowest tools' score, the
// highest score of each kind of wrong picture, and the times on the largest
// picture. Not a Google Benchmark program and not a test: it
// runs the tools, which takes minutes on a corpus.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/img/compress.hpp"
#include "app/img/format.hpp"
#include "app/img/picture_sample.hpp"
#include "app/img/resize.hpp"
#include "app/img/ssim.hpp"
#include "app/img/verify.hpp"
#include "app/util/fd.hpp"

namespace {

namespace fs = std::filesystem;

// The wrong pictures, in the order of the table's columns.
constexpr const char* kWrongKinds[] = {"black",          "white",        "upside down",    "mirrored",
                                       "shifted across", "shifted down", "another picture"};
constexpr std::size_t kKinds = std::size(kWrongKinds);

struct Row {
    std::string name;
    img::ImageFormat format = img::ImageFormat::Unknown;
    img::Size stored;
    std::uintmax_t originalBytes = 0;
    std::uintmax_t resultBytes = 0;
    double toolScore = 0;
    // Per kind; for another picture the best of them, named in closest.
    std::array<double, kKinds> wrong{};
    std::string closest;
    std::string verdict;
    double verifyImageMs = 0;
    double verifyResultMs = 0;
};

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service's own steps for one format, on the copy at path.
util::Error runTools(const img::ToolRunner& tools, img::ImageFormat format, const std::string& path,
                     const std::vector<std::uint8_t>& original) {
    // Measuring, not guarding: no run is cut short.
    constexpr std::chrono::minutes kNoLimit{10};
    if (format == img::ImageFormat::Jpg) return tools.Cjpeg(path, kNoLimit).Error();
    return tools.CompressPng(path, original, {kNoLimit, kNoLimit, kNoLimit, kNoLimit});
}

// ---- The windowed SSIM, to set against the check's whole-sample one ----

constexpr int kRadius = 5;
constexpr double kSigma = 1.5;
using Plane = std::vector<double>;

// The Gaussian window's weighted mean around every sample, samples past an
// edge repeating the edge.
Plane blurred(const Plane& in, int width, int height) {
    std::array<double, 2 * kRadius + 1> weights{};
    double total = 0;
    for (int offset = -kRadius; offset <= kRadius; ++offset) {
        total += weights[static_cast<std::size_t>(offset + kRadius)] =
            std::exp(-offset * offset / (2 * kSigma * kSigma));
    }
    for (double& weight : weights) weight /= total;
    const auto at = [width](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    };
    Plane across(in.size());
    Plane down(in.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int k = -kRadius; k <= kRadius; ++k) {
                sum += weights[static_cast<std::size_t>(k + kRadius)] * in[at(std::clamp(x + k, 0, width - 1), y)];
            }
            across[at(x, y)] = sum;
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int k = -kRadius; k <= kRadius; ++k) {
                const int from = std::clamp(y + k, 0, height - 1);
                sum += weights[static_cast<std::size_t>(k + kRadius)] * across[at(x, from)];
            }
            down[at(x, y)] = sum;
        }
    }
    return down;
}

double windowedSSIM(const img::Image& first, const img::Image& second) {
    if (first.width != second.width || first.height != second.height) return 0;
    const std::size_t count = first.pixels.size();
    Plane a(count), b(count), aa(count), bb(count), ab(count);
    for (std::size_t i = 0; i < count; ++i) {
        a[i] = first.pixels[i];
        b[i] = second.pixels[i];
        aa[i] = a[i] * a[i];
        bb[i] = b[i] * b[i];
        ab[i] = a[i] * b[i];
    }
    const auto w = static_cast<int>(first.width);
    const auto h = static_cast<int>(first.height);
    const Plane ma = blurred(a, w, h), mb = blurred(b, w, h), saa = blurred(aa, w, h), sbb = blurred(bb, w, h),
                sab = blurred(ab, w, h);
    constexpr double c1 = (0.01 * 255) * (0.01 * 255);
    constexpr double c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += (2 * ma[i] * mb[i] + c1) * (2 * (sab[i] - ma[i] * mb[i]) + c2) /
                 ((ma[i] * ma[i] + mb[i] * mb[i] + c1) * (saa[i] - ma[i] * ma[i] + sbb[i] - mb[i] * mb[i] + c2));
    }
    return total / static_cast<double>(count);
}

using Score = double (*)(const img::Image&, const img::Image&);

img::Image filled(const img::Image& like, std::uint8_t value) {
    img::Image out = like;
    std::fill(out.pixels.begin(), out.pixels.end(), value);
    return out;
}

// Each output pixel from (x, y) -> source pixel.
template <class Map>
img::Image remapped(const img::Image& source, Map map) {
    img::Image out = source;
    for (std::uint32_t y = 0; y < source.height; ++y) {
        for (std::uint32_t x = 0; x < source.width; ++x) {
            const auto [fromX, fromY] = map(x, y);
            out.pixels[std::size_t{y} * source.width + x] = source.pixels[std::size_t{fromY} * source.width + fromX];
        }
    }
    return out;
}

void scoreWrong(Row& row, const img::Image& original, const std::vector<std::pair<std::string, img::Image>>& others,
                Score score) {
    const std::uint32_t w = original.width;
    const std::uint32_t h = original.height;
    const std::uint32_t dx = std::max<std::uint32_t>(1, w / 10);
    const std::uint32_t dy = std::max<std::uint32_t>(1, h / 10);
    using Point = std::pair<std::uint32_t, std::uint32_t>;
    const img::Image wrong[] = {
        filled(original, 0),
        filled(original, 255),
        remapped(original,
                 [&](auto x, auto y) {
                     return Point{x, h - 1 - y};
                 }),
        remapped(original,
                 [&](auto x, auto y) {
                     return Point{w - 1 - x, y};
                 }),
        remapped(original,
                 [&](auto x, auto y) {
                     return Point{(x + w - dx) % w, y};
                 }),
        remapped(original,
                 [&](auto x, auto y) {
                     return Point{x, (y + h - dy) % h};
                 }),
    };
    for (std::size_t kind = 0; kind < std::size(wrong); ++kind) row.wrong[kind] = score(original, wrong[kind]);
    double& best = row.wrong[kKinds - 1];
    best = -1;
    for (const auto& [name, other] : others) {
        if (name == row.name) continue;
        const double value = score(original, img::Resample(other, {w, h}));
        if (value > best) {
            best = value;
            row.closest = name;
        }
    }
}

double threadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Processor time of this thread, which other work on a shared machine
// disturbs far less than wall time; the best of repeat runs.
template <class Step>
double bestMilliseconds(int repeat, Step step) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const double started = threadCpuMilliseconds();
        step();
        best = std::min(best, threadCpuMilliseconds() - started);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string toolsFolder = VELK_TOOLS_DIR;
    int repeat = 3;
    std::uint32_t box = img::kSampleBox;
    Score score = img::GlobalSSIM;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tools" && i + 1 < argc) {
            toolsFolder = argv[++i];
        } else if (argument == "--windowed") {
            score = windowedSSIM;
        } else if (argument == "--box" && i + 1 < argc) {
            box = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else if (argument == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr,
                     "usage: similarity_floor [--tools DIR] [--repeat N] [--box PIXELS] [--windowed] FILE...\n");
        return 2;
    }
    const img::ToolRunner tools(toolsFolder);
    std::string pattern = (fs::temp_directory_path() / "similarity-floor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;

    std::vector<Row> rows;
    std::vector<std::pair<std::string, img::Image>> samples;
    for (const fs::path& file : files) {
        Row row;
        row.name = file.filename().string();
        const std::vector<std::uint8_t> bytes = readBytes(file);
        row.format = img::DetectBytesFormat(bytes);
        if (row.format != img::ImageFormat::Png && row.format != img::ImageFormat::Jpg) continue;
        const fs::path copy = work / row.name;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        if (util::Error error = runTools(tools, row.format, copy.string(), bytes)) {
            std::fprintf(stderr, "%s: tools: %s\n", row.name.c_str(), error.Text().c_str());
            continue;
        }
        const util::Fd original = util::OpenFile(file.c_str(), O_RDONLY);
        const util::Fd result = util::OpenFile(copy.c_str(), O_RDONLY);
        row.originalBytes = fs::file_size(file);
        row.resultBytes = fs::file_size(copy);
        const util::Result<img::ImageSize> size = img::ReadImageSize(original.Get(), row.format);
        if (!size) {
            std::fprintf(stderr, "%s: %s\n", row.name.c_str(), size.Error().Text().c_str());
            continue;
        }
        row.stored = {size->width, size->height};
        const auto originalSample = img::SamplePicture(original.Get(), row.format, {img::Damage::Tolerated, box});
        const auto resultSample = img::SamplePicture(result.Get(), row.format, {img::Damage::Fatal, box});
        if (!originalSample || !resultSample) {
            std::fprintf(stderr, "%s: %s%s\n", row.name.c_str(), originalSample.Error().Text().c_str(),
                         resultSample.Error().Text().c_str());
            continue;
        }
        row.toolScore = score(originalSample->luma, resultSample->luma);
        const util::Error verdict = img::VerifyResult(original.Get(), result.Get(), row.format, *size);
        row.verdict = verdict ? verdict.Text() : "passes";
        row.verifyImageMs = bestMilliseconds(repeat, [&] { (void)img::VerifyImage(result.Get(), row.format, *size); });
        row.verifyResultMs =
            bestMilliseconds(repeat, [&] { (void)img::VerifyResult(original.Get(), result.Get(), row.format, *size); });
        samples.emplace_back(row.name, originalSample->luma);
        rows.push_back(std::move(row));
        std::fprintf(stderr, "%s: %.4f\n", rows.back().name.c_str(), rows.back().toolScore);
    }
    fs::remove_all(work);

    std::printf("| file | size | bytes -> result | tools |");
    for (const char* kind : kWrongKinds) std::printf(" %s |", kind);
    std::printf(" VerifyResult | VerifyImage CPU ms | VerifyResult CPU ms |\n|---|---|---:|---:|");
    for (std::size_t kind = 0; kind < kKinds; ++kind) std::printf("---:|");
    std::printf("---|---:|---:|\n");
    const Row* worstTool = nullptr;
    std::array<const Row*, kKinds> bestWrong{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        scoreWrong(row, samples[i].second, samples, score);
        if (worstTool == nullptr || row.toolScore < worstTool->toolScore) worstTool = &row;
        std::printf("| %s | %ux%u | %ju -> %ju%s | %.4f |", row.name.c_str(), row.stored.width, row.stored.height,
                    row.originalBytes, row.resultBytes, row.resultBytes < row.originalBytes ? "" : " (not kept)",
                    row.toolScore);
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            std::printf(" %.3f |", row.wrong[kind]);
            if (bestWrong[kind] == nullptr || row.wrong[kind] > bestWrong[kind]->wrong[kind]) bestWrong[kind] = &row;
        }
        std::printf(" %s | %.1f | %.1f |\n", row.verdict.c_str(), row.verifyImageMs, row.verifyResultMs);
    }
    if (worstTool == nullptr) return 1;
    std::printf("\nsample: at most %u pixels a side; floor: %.3f\nlowest tools' score: %.4f (%s)\n", box,
                img::kSimilarityFloor, worstTool->toolScore, worstTool->name.c_str());
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const Row& row = *bestWrong[kind];
        std::printf("highest %s: %.4f (%s%s%s)\n", kWrongKinds[kind], row.wrong[kind], row.name.c_str(),
                    kind == kKinds - 1 ? " against " : "", kind == kKinds - 1 ? row.closest.c_str() : "");
    }
    const auto slowest = std::max_element(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::uint64_t{a.stored.width} * a.stored.height < std::uint64_t{b.stored.width} * b.stored.height;
    });
    std::printf("largest picture: %s, VerifyImage %.1f ms, VerifyResult %.1f ms\n", slowest->name.c_str(),
                slowest->verifyImageMs, slowest->verifyResultMs);
    const auto costliest = std::max_element(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.verifyResultMs - a.verifyImageMs < b.verifyResultMs - b.verifyImageMs;
    });
    std::printf("most time added: %s, VerifyImage %.1f ms, VerifyResult %.1f ms\n", costliest->name.c_str(),
                costliest->verifyImageMs, costliest->verifyResultMs);
    return 0;
}
