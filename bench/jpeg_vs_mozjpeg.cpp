// jpeg_vs_mozjpeg: cjpeg-mod at the service's settings against mozjpeg on the
// same files, on image data alone (APPn and COM segments left out). For each
// file: our bytes, SSIM-Y and chroma PSNR against the decoded source, and CPU;
// mozjpeg's at the same quality; and the bytes mozjpeg spends for our SSIM-Y
// (log bytes interpolated along its quality curve). mozjpeg's outputs come
// from bench/mozjpeg/encode.mjs, run beforehand over the same files in the
// files of the same names:
//
//   node bench/mozjpeg/encode.mjs DIR 30,32,...,96,67 FILE... > DIR/index.tsv
//   jpeg_vs_mozjpeg --mozjpeg DIR [--tool PATH] [--quality Q] [--repeat N]
//                   [--tool-args "ARGS"] FILE...
//
// CPU is user + system time: of the cjpeg-mod process (getrusage of the
// children), the least of --repeat runs; of the node process during the
// one decode and encode, for mozjpeg. mozjpeg's measures of each output are
// kept in DIR/metrics.tsv for the next run. Not part of the test suite.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/util/run_program.hpp"
#include "tests/support/jpeg_similarity.hpp"

namespace {

// One encoded image measured against its decoded source. Our own output and each point of
// mozjpeg's curve use the same shape, so the table and bytesAtSsim can compare them directly.
struct Point {
    // The size of the image data as ImageDataBytes gives it, not the length of the file.
    std::size_t bytes = 0;
    double ssim = 0;
    double chroma = 0;
    double cpuSeconds = 0;
};

// RUSAGE_CHILDREN is a running total over the children that have ended and been waited for. One
// reading says nothing about a single run: take the difference of two, with no other child ending
// between them.
double childCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // tv_usec counts microseconds, so 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Splits at white space only and knows no quoting, so a tool argument that itself holds a space
// cannot be given this way. Empty text gives no words.
std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Where mozjpeg's curve, in order of bytes, first reaches ssim: log bytes
// interpolated between the two points that bracket it (its cheapest way to
// that SSIM-Y where the curve is not monotonic); negative when it never does.
double bytesAtSsim(std::vector<Point> curve, double ssim) {
    // The curve is taken by value, so this order stays local and the caller's points keep theirs.
    std::sort(curve.begin(), curve.end(), [](const Point& x, const Point& y) { return x.bytes < y.bytes; });
    // When even the smallest output reaches ssim, the crossing lies below the measured range and
    // no pair brackets it. The file then counts as unmatched, as it does when the curve stays
    // below.
    if (!curve.empty() && curve.front().ssim >= ssim) return -1;
    for (std::size_t i = 1; i < curve.size(); ++i) {
        const Point& low = curve[i - 1];
        const Point& high = curve[i];
        // Accepts only a step that rises from below ssim to ssim or above. That also keeps the
        // divisor below greater than zero.
        if (high.ssim < ssim || low.ssim >= ssim) continue;
        // With 10000 bytes at 0.90, 40000 bytes at 0.98 and ssim 0.94, t is 0.5 and the result is
        // 20000 bytes, the geometric mean, where a straight line would give 25000.
        const double t = (ssim - low.ssim) / (high.ssim - low.ssim);
        return std::exp(std::log(static_cast<double>(low.bytes)) * (1 - t) +
                        std::log(static_cast<double>(high.bytes)) * t);
    }
    return -1;
}

// Tab-separated lines, the file's name first.
std::vector<std::vector<std::string>> readLines(const std::string& path) {
    std::vector<std::vector<std::string>> lines;
    // A file that cannot be opened simply yields no lines. That is normal for metrics.tsv on a
    // first run, while readIndex turns the same result into an error.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        // An empty field between two tabs is kept, so later fields hold their positions, but a tab
        // at the end of the line adds none.
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        lines.push_back(std::move(fields));
    }
    return lines;
}

using Key = std::pair<std::string, int>;

// "name Q bytes cpu" per line, from encode.mjs.
std::map<Key, double> readIndex(const std::string& path) {
    std::map<Key, double> cpu;
    for (const auto& fields : readLines(path)) {
        // Only the CPU time is taken from here; the listed bytes are left aside because main
        // measures the image data itself. A later line for the same name and quality replaces the
        // earlier one, and text that is not a number throws.
        if (fields.size() == 4) cpu[{fields[0], std::stoi(fields[1])}] = std::stod(fields[3]);
    }
    // Without an index there is no curve to compare with, so this stops the run before any
    // encoding is done.
    if (cpu.empty()) throw std::runtime_error("no outputs listed in " + path);
    return cpu;
}

// "name Q imagebytes ssim chroma" per line.
std::map<Key, Point> readMetrics(const std::string& path) {
    std::map<Key, Point> metrics;
    for (const auto& fields : readLines(path)) {
        // A line with another number of fields is skipped, and its output is then measured again
        // as if it had never been listed.
        if (fields.size() != 5) continue;
        metrics[{fields[0], std::stoi(fields[1])}] = {std::stoul(fields[2]), std::stod(fields[3]), std::stod(fields[4]),
                                                      0};
    }
    return metrics;
}

// Takes a copy to sort. An even count gives the mean of the two middle values: 1, 2, 4 and 10 give
// 3. An empty list gives 0, which the summary prints when nothing was collected.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// mozjpeg's outputs are looked up by this name without its folder, so the files of one run need
// distinct names even when they come from different folders.
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Works in three steps: encode each file with our tool, one at a time; decode and measure all
// outputs on several threads; then print a Markdown table and the totals. Wrong usage returns 2, a
// failure during the work returns 1.
int main(int argc, char** argv) {
    std::string tool = std::string(VELK_TOOLS_DIR) + "/cjpeg-mod.exe";
    std::string mozDir;
    int quality = 67;
    int repeat = 1;
    std::vector<std::string> extra;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tool" && i + 1 < argc) {
            tool = argv[++i];
        } else if (argument == "--mozjpeg" && i + 1 < argc) {
            mozDir = argv[++i];
        } else if (argument == "--quality" && i + 1 < argc) {
            quality = std::stoi(argv[++i]);
        } else if (argument == "--repeat" && i + 1 < argc) {
            // At least one run is needed, or there would be no output to decode and no CPU time to
            // report.
            repeat = std::max(1, std::stoi(argv[++i]));
        } else if (argument == "--tool-args" && i + 1 < argc) {
            extra = splitWords(argv[++i]);
        } else {
            files.push_back(argument);
        }
    }
    if (files.empty() || mozDir.empty()) {
        std::fprintf(stderr,
                     "usage: jpeg_vs_mozjpeg --mozjpeg DIR [--tool PATH] [--quality Q] [--repeat N] "
                     "[--tool-args \"ARGS\"] FILE...\n");
        return 2;
    }
    try {
        const auto mozCpu = readIndex(mozDir + "/index.tsv");
        // Not const: the workers add each point they measure, next to those kept from earlier
        // runs.
        auto mozMetrics = readMetrics(mozDir + "/metrics.tsv");
        const std::size_t count = files.size();

        // Our outputs, one run after the other so that the children's CPU
        // time is each run's own.
        std::vector<std::string> ours(count);
        // Larger than any real time, so the first run's figure always replaces it in the std::min
        // below.
        std::vector<double> ourCpu(count, 1e300);
        for (std::size_t n = 0; n < count; ++n) {
            std::vector<std::string> arguments{"-optimize",    "-quality", std::to_string(quality), "-sample", "1x1",
                                               "-quant-table", "9"};
            // Extra arguments go after the fixed options and before the file name, which stays
            // last.
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            arguments.push_back(files[n]);
            for (int r = 0; r < repeat; ++r) {
                // RunProgram returns with the exit status known, so the child's time is already in
                // the second reading. Readings of 1.20 and 1.45 give 0.25 s for this run.
                const double before = childCpuSeconds();
                auto run = util::RunProgram(tool, arguments, ".");
                const double after = childCpuSeconds();
                if (!run || run->exitStatus != 0) throw std::runtime_error(tool + " failed on " + files[n]);
                // The JPEG is taken from standard output. With several repeats the last run's
                // output is the one measured, while the CPU time is the least of them all.
                ours[n] = std::move(run->standardOutput);
                ourCpu[n] = std::min(ourCpu[n], after - before);
            }
        }

        // The measures, on every core.
        std::vector<Point> ourPoints(count);
        std::vector<std::vector<std::pair<int, Point>>> mozCurves(count);
        // Guards mozMetrics, the appends to metrics.tsv, mozCurves and failure, all of which the
        // workers share.
        std::mutex lock;
        std::atomic<std::size_t> next{0};
        std::string failure;
        const auto work = [&] {
            try {
                // The atomic increment hands each index to exactly one worker, and a worker ends
                // once it draws count or more.
                for (std::size_t n; (n = next++) < count;) {
                    // Decoded once per file and used for our output and for every mozjpeg quality.
                    const testing_support::Planes source =
                        testing_support::Decode(testing_support::ReadWhole(files[n]));
                    const testing_support::Planes mine = testing_support::Decode(ours[n]);
                    ourPoints[n] = {testing_support::ImageDataBytes(ours[n]), testing_support::LumaSsim(source, mine),
                                    testing_support::ChromaPsnr(source, mine), ourCpu[n]};
                    const std::string name = baseName(files[n]);
                    // mozCpu no longer changes once the threads start, so it is read without the
                    // lock.
                    for (const auto& [key, cpu] : mozCpu) {
                        if (key.first != name) continue;
                        Point point;
                        bool known = false;
                        {
                            // Held only for the lookup and the copy. Decoding happens outside it,
                            // otherwise the workers would wait for one another.
                            const std::lock_guard guard(lock);
                            const auto found = mozMetrics.find(key);
                            known = found != mozMetrics.end();
                            if (known) point = found->second;
                        }
                        if (!known) {
                            // For photo.png at quality 67 this reads photo.png.q67.jpg in the
                            // --mozjpeg folder.
                            const std::string bytes = testing_support::ReadWhole(mozDir + "/" + key.first + ".q" +
                                                                                 std::to_string(key.second) + ".jpg");
                            const testing_support::Planes theirs = testing_support::Decode(bytes);
                            point = {testing_support::ImageDataBytes(bytes), testing_support::LumaSsim(source, theirs),
                                     testing_support::ChromaPsnr(source, theirs), 0};
                            const std::lock_guard guard(lock);
                            mozMetrics[key] = point;
                            // Appended under the lock so that lines of two workers cannot mix, and
                            // closed each time so that finished measures survive a later failure.
                            // If the file cannot be opened, the run goes on and only the saving is
                            // lost.
                            if (std::FILE* out = std::fopen((mozDir + "/metrics.tsv").c_str(), "a")) {
                                std::fprintf(out, "%s\t%d\t%zu\t%.6f\t%.4f\n", key.first.c_str(), key.second,
                                             point.bytes, point.ssim, point.chroma);
                                std::fclose(out);
                            }
                        }
                        // The CPU time comes from index.tsv for fresh and kept points alike, since
                        // metrics.tsv does not store it.
                        point.cpuSeconds = cpu;
                        const std::lock_guard guard(lock);
                        mozCurves[n].emplace_back(key.second, point);
                    }
                }
            } catch (const std::exception& error) {
                // An exception that left a thread's function would end the whole process, so its
                // text is kept and thrown again after the join. Setting next to count stops the
                // other workers after the file they are on.
                const std::lock_guard guard(lock);
                failure = error.what();
                next = count;
            }
        };
        std::vector<std::thread> workers;
        // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of
        // one; eight is the most used.
        const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
        for (auto& worker : workers) worker.join();
        if (!failure.empty()) throw std::runtime_error(failure);

        std::printf(
            "| file | our bytes | SSIM-Y | chroma dB | CPU s | mozjpeg q%d bytes | SSIM-Y | chroma dB | CPU s | "
            "mozjpeg "
            "bytes at our SSIM-Y | ratio |\n",
            quality);
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        double ourTotal = 0;
        double equalTotal = 0;
        double sameTotal = 0;
        double ourCpuTotal = 0;
        double mozCpuTotal = 0;
        int matched = 0;
        int ssimAtLeast = 0;
        int chromaAtLeast = 0;
        std::vector<double> cpuRatios;
        std::vector<double> ourCpus;
        std::vector<double> mozCpus;
        double ourSsimSum = 0;
        double mozSsimSum = 0;
        for (std::size_t n = 0; n < count; ++n) {
            const Point& mine = ourPoints[n];
            std::vector<Point> curve;
            Point same;
            bool haveSame = false;
            for (const auto& [q, point] : mozCurves[n]) {
                curve.push_back(point);
                if (q == quality) {
                    same = point;
                    haveSame = true;
                }
            }
            const double equal = bytesAtSsim(curve, mine.ssim);
            // Both totals grow only for matched files, so their ratio compares the same set of
            // images on each side.
            if (equal > 0) {
                ++matched;
                ourTotal += static_cast<double>(mine.bytes);
                equalTotal += equal;
            }
            // Needs the --quality value to be among the qualities mozjpeg was run with; otherwise
            // the file adds nothing to these sums and its mozjpeg columns print as zeros.
            if (haveSame) {
                sameTotal += static_cast<double>(same.bytes);
                ssimAtLeast += mine.ssim >= same.ssim;
                chromaAtLeast += mine.chroma >= same.chroma;
                ourSsimSum += mine.ssim;
                mozSsimSum += same.ssim;
                ourCpuTotal += mine.cpuSeconds;
                mozCpuTotal += same.cpuSeconds;
                ourCpus.push_back(mine.cpuSeconds);
                mozCpus.push_back(same.cpuSeconds);
                // A time of zero would make the ratio infinite, so such a file is left out of the
                // median ratio.
                if (same.cpuSeconds > 0) cpuRatios.push_back(mine.cpuSeconds / same.cpuSeconds);
            }
            // An unmatched file shows -1 for the bytes at our SSIM-Y and 0 for the ratio.
            std::printf("| %s | %zu | %.5f | %.2f | %.3f | %zu | %.5f | %.2f | %.3f | %.0f | %.4f |\n",
                        baseName(files[n]).c_str(), mine.bytes, mine.ssim, mine.chroma, mine.cpuSeconds, same.bytes,
                        same.ssim, same.chroma, same.cpuSeconds, equal,
                        equal > 0 ? static_cast<double>(mine.bytes) / equal : 0.0);
        }
        double ourBytes = 0;
        for (const Point& point : ourPoints) ourBytes += static_cast<double>(point.bytes);
        std::printf("\nfiles: %zu; matched on mozjpeg's curve: %d\n", count, matched);
        // A ratio of sums, so large files weigh more than small ones.
        std::printf("bytes / mozjpeg's at equal SSIM-Y (matched files): %.4f\n",
                    equalTotal > 0 ? ourTotal / equalTotal : 0.0);
        std::printf("bytes / mozjpeg's at quality %d: %.4f\n", quality, sameTotal > 0 ? ourBytes / sameTotal : 0.0);
        std::printf("mean SSIM-Y at quality %d: ours %.5f, mozjpeg %.5f; files with SSIM-Y >= mozjpeg's: %d\n", quality,
                    ourSsimSum / static_cast<double>(count), mozSsimSum / static_cast<double>(count), ssimAtLeast);
        std::printf("files with chroma PSNR >= mozjpeg's: %d\n", chromaAtLeast);
        // The total is the ratio of the two sums, while the last figure is the median of the
        // per-file ratios, which one slow image hardly moves.
        std::printf("CPU s: ours %.3f, mozjpeg %.3f (total %.3f); median per image %.4f / %.4f; median ratio %.3f\n",
                    ourCpuTotal, mozCpuTotal, mozCpuTotal > 0 ? ourCpuTotal / mozCpuTotal : 0.0, median(ourCpus),
                    median(mozCpus), median(cpuRatios));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "jpeg_vs_mozjpeg: %s\n", error.what());
        return 1;
    }
    return 0;
}
