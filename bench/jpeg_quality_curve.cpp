// jpeg_quality_curve: how many bytes cjpeg-mod spends for how much SSIM-Y,
// at a range of qualities, with its rounded quantisation and with -trellis.
// Runs the built tool as the service does (-optimize -sample 1x1
// -quant-table 3, the quality varied), decodes every output and the source
// with libjpeg and compares their luma. Prints a Markdown table of total
// bytes and mean SSIM-Y per quality, the trellis's bytes against what
// rounding needs for the same SSIM-Y file by file, and the tool's CPU time.
//
//   jpeg_quality_curve [--tool PATH] [--trellis-args "ARGS"] [--qualities Q,Q,...]
//                      [--rounded-cache PATH] FILE...
//
// --qualities limits the trellis runs (and the table) to the given
// qualities; --rounded-cache keeps rounding's points in a file, so that
// runs that only vary the trellis measure rounding once (its CPU times are
// then those of the run that filled the cache).
//
// Not a Google Benchmark program and not part of the test suite: a run over
// the corpus takes minutes.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/util/run_program.hpp"
#include "tests/support/jpeg_similarity.hpp"

namespace {

// ---- Running the tool ---------------------------------------------------------------

struct Point {
    std::size_t bytes = 0;
    double ssim = 0;
    double cpuSeconds = 0;
};

double childCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Point measure(const std::string& tool, const std::vector<std::string>& extra, int quality, const std::string& path,
              const testing_support::Planes& reference) {
    std::vector<std::string> arguments{"-optimize",    "-quality", std::to_string(quality), "-sample", "1x1",
                                       "-quant-table", "3"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path);
    const double before = childCpuSeconds();
    auto run = util::RunProgram(tool, arguments, ".");
    const double after = childCpuSeconds();
    if (!run || run->exitStatus != 0) throw std::runtime_error(tool + " failed on " + path);
    return {run->standardOutput.size(),
            testing_support::LumaSsim(reference, testing_support::Decode(run->standardOutput)), after - before};
}

// What rounding would spend for the given SSIM-Y, interpolating log bytes
// between the two qualities whose SSIM-Y brackets it; negative outside.
double bytesAtSsim(const std::map<int, Point>& curve, double ssim) {
    std::vector<Point> points;
    for (const auto& [quality, point] : curve) points.push_back(point);
    std::sort(points.begin(), points.end(), [](const Point& x, const Point& y) { return x.ssim < y.ssim; });
    for (std::size_t i = 1; i < points.size(); ++i) {
        const Point& low = points[i - 1];
        const Point& high = points[i];
        if (ssim < low.ssim || ssim > high.ssim || high.ssim <= low.ssim) continue;
        const double t = (ssim - low.ssim) / (high.ssim - low.ssim);
        return std::exp(std::log(static_cast<double>(low.bytes)) * (1 - t) +
                        std::log(static_cast<double>(high.bytes)) * t);
    }
    return -1;
}

// Lines of "path quality bytes ssim cpu".
std::map<std::pair<std::string, int>, Point> readCache(const std::string& path) {
    std::map<std::pair<std::string, int>, Point> cache;
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (file == nullptr) return cache;
    std::array<char, 4096> name{};
    int quality = 0;
    Point point;
    while (std::fscanf(file, "%4095s %d %zu %lf %lf", name.data(), &quality, &point.bytes, &point.ssim,
                       &point.cpuSeconds) == 5) {
        cache[{name.data(), quality}] = point;
    }
    std::fclose(file);
    return cache;
}

void appendCache(const std::string& path, const std::string& file, int quality, const Point& point) {
    if (path.empty()) return;
    std::FILE* out = std::fopen(path.c_str(), "a");
    if (out == nullptr) return;
    std::fprintf(out, "%s %d %zu %.6f %.4f\n", file.c_str(), quality, point.bytes, point.ssim, point.cpuSeconds);
    std::fclose(out);
}

std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tool = std::string(VELK_TOOLS_DIR) + "/cjpeg-mod.exe";
    std::vector<std::string> trellisArguments{"-trellis"};
    std::vector<std::string> files;
    std::vector<int> tableQualities{50, 55, 60, 65, 67, 70, 75, 80, 85};
    std::string cachePath;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tool" && i + 1 < argc) {
            tool = argv[++i];
        } else if (argument == "--qualities" && i + 1 < argc) {
            tableQualities.clear();
            std::string list = argv[++i];
            std::replace(list.begin(), list.end(), ',', ' ');
            for (const std::string& word : splitWords(list)) tableQualities.push_back(std::stoi(word));
        } else if (argument == "--rounded-cache" && i + 1 < argc) {
            cachePath = argv[++i];
        } else if (argument == "--trellis-args" && i + 1 < argc) {
            trellisArguments = splitWords(argv[++i]);
        } else {
            files.push_back(argument);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr,
                     "usage: jpeg_quality_curve [--tool PATH] [--trellis-args \"ARGS\"] [--qualities Q,Q,...] "
                     "[--rounded-cache PATH] FILE...\n");
        return 2;
    }
    // Rounding runs on a finer and wider grid than the table, so that the
    // trellis's SSIM-Y can be matched on its curve.
    std::vector<int> roundedQualities = tableQualities;
    for (int quality = 30; quality <= 96; quality += 2) roundedQualities.push_back(quality);
    std::sort(roundedQualities.begin(), roundedQualities.end());
    roundedQualities.erase(std::unique(roundedQualities.begin(), roundedQualities.end()), roundedQualities.end());

    std::map<int, Point> roundedTotals;
    std::map<int, Point> trellisTotals;
    // Per quality: the trellis's bytes and rounding's at the same SSIM-Y,
    // over the files where rounding's curve reaches it.
    std::map<int, std::pair<double, double>> matched;
    std::map<int, int> unmatched;
    try {
        for (const std::string& path : files) {
            const testing_support::Planes reference = testing_support::Decode(testing_support::ReadWhole(path));
            std::map<int, Point> rounded;
            std::map<int, Point> trellised;
            const auto cache = readCache(cachePath);
            for (const int quality : roundedQualities) {
                const auto cached = cache.find({path, quality});
                if (cached != cache.end()) {
                    rounded[quality] = cached->second;
                    continue;
                }
                rounded[quality] = measure(tool, {"-notrellis"}, quality, path, reference);
                appendCache(cachePath, path, quality, rounded[quality]);
            }
            for (const int quality : tableQualities) {
                const Point trellis = trellised[quality] = measure(tool, trellisArguments, quality, path, reference);
                const Point& plain = rounded[quality];
                for (auto* totals : {&roundedTotals, &trellisTotals}) {
                    const Point& point = totals == &roundedTotals ? plain : trellis;
                    Point& sum = (*totals)[quality];
                    sum.bytes += point.bytes;
                    sum.ssim += point.ssim;
                    sum.cpuSeconds += point.cpuSeconds;
                }
                const double equal = bytesAtSsim(rounded, trellis.ssim);
                if (equal < 0) {
                    ++unmatched[quality];
                } else {
                    matched[quality].first += static_cast<double>(trellis.bytes);
                    matched[quality].second += equal;
                }
            }
            const int shown = trellised.contains(67) ? 67 : tableQualities.front();
            std::fprintf(stderr, "%s: quality %d, %zu -> %zu bytes, SSIM-Y %.5f -> %.5f\n", path.c_str(), shown,
                         rounded[shown].bytes, trellised[shown].bytes, rounded[shown].ssim, trellised[shown].ssim);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "jpeg_quality_curve: %s\n", error.what());
        return 1;
    }
    const double count = static_cast<double>(files.size());
    std::printf(
        "| quality | bytes, rounded | SSIM-Y, rounded | bytes, trellis | SSIM-Y, trellis | trellis / rounded at equal "
        "SSIM-Y | CPU s, rounded | CPU s, trellis |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const int quality : tableQualities) {
        const Point& plain = roundedTotals[quality];
        const Point& trellis = trellisTotals[quality];
        const auto& [trellisBytes, equalBytes] = matched[quality];
        std::printf(
            "| %d | %zu | %.5f | %zu | %.5f | %.4f (%d of %zu files) | %.2f | %.2f |\n", quality, plain.bytes,
            plain.ssim / count, trellis.bytes, trellis.ssim / count, equalBytes > 0 ? trellisBytes / equalBytes : 0.0,
            static_cast<int>(files.size()) - unmatched[quality], files.size(), plain.cpuSeconds, trellis.cpuSeconds);
    }
    return 0;
}
