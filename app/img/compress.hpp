#pragma once
// ToolRunner: runs the external image tools on one file, from the tools folder, and turns
// each run into its output or an error. A runner is made once at start-up and
// only read afterwards: many runs may go on at once, each blocking its
// calling thread for the whole run, for at most the run's time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/compression_settings.hpp"
#include "app/img/verify.hpp"
#include "app/util/result.hpp"

namespace img {

// The tools and their arguments as the runner calls them, for records that a
// change of settings must make stale ("not smaller" under other settings
// says nothing about these).
std::string_view ToolSettings();

// The arguments the runner gives tool ("pngquant-mod", "advpng", "advdef",
// "cjpeg-mod") for the file at path under settings.
std::vector<std::string> ToolArguments(std::string_view tool, const std::string& path,
                                       const CompressionSettings& settings);

// How long each tool may run on one picture before it, and all it started,
// is stopped.
struct TimeLimits {
    std::chrono::milliseconds pngquant{};
    std::chrono::milliseconds advpng{};
    std::chrono::milliseconds advdef{};
    std::chrono::milliseconds cjpeg{};
};

// The service's limits for a picture of this size: far beyond any run seen,
// so that only a tool that hangs or loops meets them (the figures are in
// compress.cpp).
TimeLimits ToolTimeLimits(ImageSize size);

// What every tool's environment has: its OpenMP threads sleep when they
// wait, since as many tools run at once as there are processors and a
// spinning thread takes one from another tool.
std::vector<std::string> ToolEnvironment();

// Pictures of at least this many pixels are worth the threads of
// pngquant-mod's OpenMP; below it starting and waking them costs more than
// they give.
inline constexpr std::uint64_t kThreadedPicturePixels = 1'000'000;

class ToolRunner {
public:
    // A picture's size to the time limits of the tools run on it.
    using TimeRule = std::function<TimeLimits(ImageSize)>;

    // toolsFolder: where the tools are; a relative one is taken relative to
    // the working directory now, not to the folder a tool is started in.
    // timeRule: ToolTimeLimits but in tests that want a tool stopped soon.
    explicit ToolRunner(const std::string& toolsFolder, TimeRule timeRule = ToolTimeLimits);

    // The time limits of the tools run on a picture of this size.
    TimeLimits TimeLimitsFor(ImageSize picture) const { return timeRule_(picture); }

    // The executable <folder>/<name>.exe, run with the arguments in the tools
    // folder. Success is exit status 0 with nothing on standard error; the
    // value is what it printed. Past timeLimit the tool is killed, with its
    // process group, and the run fails with std::errc::timed_out; once Stop
    // was called it fails with std::errc::operation_canceled.
    // environment: as util::RunProgram takes it, besides ToolEnvironment's.
    util::Result<std::string> execute(const std::string& name, const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeLimit,
                                      std::vector<std::string> environment = {}) const;

    // Each with the arguments ToolArguments gives for settings. pngquant-mod
    // runs on one thread for a picture smaller than kThreadedPicturePixels
    // (a picture of no size: as the tool likes).
    util::Result<std::string> Pngquant(const std::string& path, std::chrono::milliseconds timeLimit,
                                       const CompressionSettings& settings = {}) const {
        return Pngquant(path, timeLimit, settings, ImageSize{});
    }
    util::Result<std::string> Pngquant(const std::string& path, std::chrono::milliseconds timeLimit,
                                       const CompressionSettings& settings, ImageSize picture) const;
    util::Result<std::string> Advpng(const std::string& path, std::chrono::milliseconds timeLimit,
                                     const CompressionSettings& settings = {}) const;
    util::Result<std::string> Advdef(const std::string& path, std::chrono::milliseconds timeLimit,
                                     const CompressionSettings& settings = {}) const;
    // The PNG steps on the working copy at path, whose bytes are original:
    // pngquant-mod (but for the lossless profile), then advdef when the file
    // carries colour information, else advpng. When the palette does not
    // come out smaller than original (a picture of many colours that
    // dithering makes grainier), the copy gets original's bytes back and the
    // deflate step alone: the lossless path.
    // picture: its size, for pngquant-mod's threads (none: as the tool likes).
    util::Error CompressPng(const std::string& path, std::span<const std::uint8_t> original, const TimeLimits& limits,
                            const CompressionSettings& settings = {}, ImageSize picture = {}) const;
    // Runs cjpeg-mod and writes what it printed over the file at path.
    util::Result<std::string> Cjpeg(const std::string& path, std::chrono::milliseconds timeLimit,
                                    const CompressionSettings& settings = {}) const;

    // What stops every run before it starts: the tools folder is missing or
    // is not a folder. The text says so and what to do; none when it is one.
    util::Error FolderProblem() const;
    // The tools folder, made absolute.
    const std::string& Folder() const { return folder_; }
    // The file names of the tools that the folder lacks (or that it holds
    // but cannot run), in the order the tools run.
    std::vector<std::string> MissingTools() const;

    // For a stop: ends every tool running now, and every run asked for from
    // now on fails without starting. A compression under way fails with it
    // and leaves the image as it was.
    void Stop();

private:
    std::string folder_;
    TimeRule timeRule_;
    std::atomic<bool> stopping_{false};
};

}  // namespace img
