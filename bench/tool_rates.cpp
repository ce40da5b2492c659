// tool_rates: how long each tool that velk runs takes for a picture's pixels,
// the figures behind img::ToolTimeLimits. Every tool runs through the
// service's own ToolRunner (its command lines, its tools folder), one run at a
// time, on a fresh copy of each image: pngquant-mod on each PNG, then advpng
// and advdef each on their own copy of pngquant-mod's result (the service runs
// one of the two, picked by the file's colour chunks); cjpeg-mod on each JPEG.
// Prints a Markdown table of every run, then per tool the slowest wall seconds
// per megapixel, and how far below ToolTimeLimits the slowest run stayed.
//
//   tool_rates [--tools DIR] [--repeat N] [--rate-from MEGAPIXELS] FILE...
//
// --repeat runs each tool N times on each image and keeps the slowest run.
// --rate-from: only pictures of at least this many megapixels (default 0.5)
// give a rate; on smaller ones a process's start weighs more than its pixels,
// which the limit's floor covers.
//
// Not a Google Benchmark program and not part of the test suite: a run over
// the corpus takes minutes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/img/compress.hpp"
#include "app/img/format.hpp"
#include "app/img/verify.hpp"
#include "app/util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous enough that the measurement never meets a limit of its own.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(1);

struct Options {
    std::string tools = VELK_TOOLS_DIR;
    int repeat = 1;
    double rateFrom = 0.5;
    std::vector<std::string> files;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--tools" && hasValue) {
            options.tools = argv[++i];
        } else if (word == "--repeat" && hasValue) {
            options.repeat = std::max(1, std::stoi(argv[++i]));
        } else if (word == "--rate-from" && hasValue) {
            options.rateFrom = std::stod(argv[++i]);
        } else {
            options.files.push_back(word);
        }
    }
    return options;
}

// Processor seconds of the children that have ended so far, user and system.
double ChildrenProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
    std::string file;
    std::string tool;
    img::ImageSize size;
    double wallSeconds = 0;
    double processorSeconds = 0;
    double Megapixels() const { return static_cast<double>(size.width) * static_cast<double>(size.height) / 1e6; }
    // What the service would give this tool on this picture.
    double LimitSeconds() const {
        const img::TimeLimits limits = img::ToolTimeLimits(size);
        const std::chrono::milliseconds limit = tool == "pngquant-mod" ? limits.pngquant
                                                : tool == "advpng"     ? limits.advpng
                                                : tool == "advdef"     ? limits.advdef
                                                                       : limits.cjpeg;
        return std::chrono::duration<double>(limit).count();
    }
};

using ToolCall = util::Result<std::string> (img::ToolRunner::*)(const std::string&, std::chrono::milliseconds,
                                                                const img::CompressionSettings&) const;

// Runs the tool on a fresh copy of source, repeat times; the slowest run.
Run TimeTool(const img::ToolRunner& tools, ToolCall call, const std::string& tool, const fs::path& source,
             const fs::path& work, img::ImageSize size, int repeat) {
    Run slowest{source.filename().string(), tool, size};
    for (int i = 0; i < repeat; ++i) {
        const fs::path copy = work / ("copy" + source.extension().string());
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        const double processorBefore = ChildrenProcessorSeconds();
        const auto started = Clock::now();
        const util::Result<std::string> result = (tools.*call)(copy.string(), kNoLimit, {});
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        if (!result)
            std::fprintf(stderr, "%s on %s: %s\n", tool.c_str(), source.c_str(), result.Error().Text().c_str());
        if (wall > slowest.wallSeconds) {
            slowest.wallSeconds = wall;
            slowest.processorSeconds = ChildrenProcessorSeconds() - processorBefore;
        }
    }
    return slowest;
}

std::vector<Run> TimeImage(const img::ToolRunner& tools, const fs::path& file, const fs::path& work, int repeat) {
    const util::Fd fd = util::OpenFile(file.c_str(), O_RDONLY);
    const img::ImageFormat format = img::DetectOpenFileFormat(fd.Get());
    const util::Result<img::ImageSize> size = img::ReadImageSize(fd.Get(), format);
    if (!size) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), size.Error().Text().c_str());
        return {};
    }
    if (format == img::ImageFormat::Jpg) {
        return {TimeTool(tools, &img::ToolRunner::Cjpeg, "cjpeg-mod", file, work, *size, repeat)};
    }
    if (format != img::ImageFormat::Png) return {};
    std::vector<Run> runs{TimeTool(tools, &img::ToolRunner::Pngquant, "pngquant-mod", file, work, *size, repeat)};
    // What the service gives advpng or advdef: pngquant-mod's result.
    const fs::path quantised = work / "quantised.png";
    fs::copy_file(file, quantised, fs::copy_options::overwrite_existing);
    if (const auto result = tools.Pngquant(quantised.string(), kNoLimit); !result) return runs;
    runs.push_back(TimeTool(tools, &img::ToolRunner::Advpng, "advpng", quantised, work, *size, repeat));
    runs.push_back(TimeTool(tools, &img::ToolRunner::Advdef, "advdef", quantised, work, *size, repeat));
    for (Run& run : runs) run.file = file.filename().string();
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (options.files.empty()) {
        std::fputs("usage: tool_rates [--tools DIR] [--repeat N] [--rate-from MEGAPIXELS] FILE...\n", stderr);
        return 2;
    }
    const img::ToolRunner tools(options.tools);
    std::string pattern = (fs::temp_directory_path() / "velk-tool-rates-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path work = pattern;

    std::vector<Run> runs;
    std::fputs(
        "| file | pixels | MP | tool | wall s | cpu s | wall s/MP | limit s |\n"
        "|---|---:|---:|---|---:|---:|---:|---:|\n",
        stdout);
    for (const std::string& file : options.files) {
        for (const Run& run : TimeImage(tools, file, work, options.repeat)) {
            std::fputs(fmt::format("| {} | {}x{} | {:.2f} | {} | {:.3f} | {:.3f} | {:.3f} | {:g} |\n", run.file,
                                   run.size.width, run.size.height, run.Megapixels(), run.tool, run.wallSeconds,
                                   run.processorSeconds, run.wallSeconds / run.Megapixels(), run.LimitSeconds())
                           .c_str(),
                       stdout);
            std::fflush(stdout);
            runs.push_back(run);
        }
    }
    fs::remove_all(work);

    struct Slowest {
        const Run* byRate = nullptr;  // among pictures of at least --rate-from megapixels
        const Run* byTime = nullptr;
        const Run* byHeadroom = nullptr;  // the least limit over wall time
    };
    std::map<std::string, Slowest> byTool;
    const auto headroom = [](const Run& run) { return run.LimitSeconds() / std::max(run.wallSeconds, 1e-6); };
    for (const Run& run : runs) {
        Slowest& slowest = byTool[run.tool];
        if (run.Megapixels() >= options.rateFrom &&
            (slowest.byRate == nullptr ||
             run.wallSeconds / run.Megapixels() > slowest.byRate->wallSeconds / slowest.byRate->Megapixels())) {
            slowest.byRate = &run;
        }
        if (slowest.byTime == nullptr || run.wallSeconds > slowest.byTime->wallSeconds) slowest.byTime = &run;
        if (slowest.byHeadroom == nullptr || headroom(run) < headroom(*slowest.byHeadroom)) slowest.byHeadroom = &run;
    }
    std::fputs(
        fmt::format("\n| tool | slowest wall s/MP (≥ {} MP) | on | slowest run s | on | least limit / run | on |\n"
                    "|---|---:|---|---:|---|---:|---|\n",
                    options.rateFrom)
            .c_str(),
        stdout);
    for (const auto& [tool, slowest] : byTool) {
        const std::string rate =
            slowest.byRate == nullptr
                ? "-"
                : fmt::format("{:.3f}", slowest.byRate->wallSeconds / slowest.byRate->Megapixels());
        std::fputs(fmt::format("| {} | {} | {} | {:.3f} | {} | {:.1f} | {} |\n", tool, rate,
                               slowest.byRate == nullptr ? "-" : slowest.byRate->file, slowest.byTime->wallSeconds,
                               slowest.byTime->file, headroom(*slowest.byHeadroom), slowest.byHeadroom->file)
                       .c_str(),
                   stdout);
    }
    return 0;
}
