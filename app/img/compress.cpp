#include "app/img/compress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/img/img_log.hpp"
#include "app/img/png_meta.hpp"
#include "app/util/child_groups.hpp"
#include "app/util/fd.hpp"
#include "app/util/run_program.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/sys.hpp"
#include "app/util/text.hpp"

namespace img {
namespace {

std::string AbsoluteFolder(const std::string& folder) {
    if (!folder.empty() && folder.front() == '/') return util::CleanSlashPath(folder);
    std::string here(4096, '\0');
    if (::getcwd(here.data(), here.size()) == nullptr) return util::CleanSlashPath(folder);
    here.resize(std::strlen(here.c_str()));
    return util::JoinSlashPath(here, folder);
}

std::string ByteList(std::string_view bytes) {
    return fmt::format("[{}]", fmt::join(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size(), " "));
}

// "41 s", "0.25 s": as short as the limit allows.
std::string SecondsText(std::chrono::milliseconds duration) {
    return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

constexpr std::string_view kToolNames[] = {"pngquant-mod", "advpng", "advdef", "cjpeg-mod"};

std::string ExecutableName(std::string_view tool) { return fmt::format("{}.exe", tool); }

// "killed" for SIGKILL; sigdescr_np, unlike strsignal, never writes a buffer
// that another thread's call shares.
std::string SignalText(int signal) {
    const char* description = ::sigdescr_np(signal);
    return description ? util::LowerFirstLetter(description) : fmt::format("unknown signal {}", signal);
}

}  // namespace

ToolRunner::ToolRunner(const std::string& toolsFolder, TimeRule timeRule)
    : folder_(AbsoluteFolder(toolsFolder)), timeRule_(std::move(timeRule)) {}

util::Error ToolRunner::FolderProblem() const {
    struct stat status {};
    std::string why;
    if (::stat(folder_.c_str(), &status) != 0) {
        why = errno == ENOENT ? "does not exist" : fmt::format("cannot be examined: {}", util::SystemMessage(errno));
    } else if (!S_ISDIR(status.st_mode)) {
        why = "is not a folder";
    } else {
        return util::Error();
    }
    std::vector<std::string> names;
    for (const auto tool : kToolNames) names.push_back(ExecutableName(tool));
    return util::Error(fmt::format("the tools folder {} {} — give the folder that holds {} with -binDir", folder_, why,
                                   fmt::join(names, ", ")));
}

std::vector<std::string> ToolRunner::MissingTools() const {
    std::vector<std::string> missing;
    for (const auto tool : kToolNames) {
        std::string name = ExecutableName(tool);
        if (::access(util::JoinSlashPath(folder_, name).c_str(), X_OK) != 0) missing.push_back(std::move(name));
    }
    return missing;
}

std::vector<std::string> ToolEnvironment() { return {"OMP_WAIT_POLICY=PASSIVE"}; }

util::Result<std::string> ToolRunner::execute(const std::string& name, const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds timeLimit,
                                              std::vector<std::string> environment) const {
    const std::string executable = util::JoinSlashPath(folder_, name + ".exe");
    if (stopping_.load()) {
        return util::Error("the service is stopping", std::make_error_code(std::errc::operation_canceled));
    }
    for (std::string& entry : ToolEnvironment()) environment.push_back(std::move(entry));
    util::Result<util::ProgramExit> run =
        util::RunProgram(executable, arguments, folder_, util::RunLimits{&stopping_, timeLimit}, environment);
    if (!run) {
        ImgLog().Error("[CMD] {} : {}", executable, "");
        return run.Error();
    }
    if (run->overTimeLimit) {
        ImgLog().Error("[CMD] {} : {}", executable, run->standardError);
        return util::Error(fmt::format("{} ran longer than {} and was stopped", name, SecondsText(timeLimit)),
                           std::make_error_code(std::errc::timed_out));
    }
    if (run->signal || run->exitStatus != 0) {
        // A run the stop ended did not fail: only a debug log tells of it.
        if (stopping_.load()) {
            ImgLog().Debug("[CMD] {} : {}", executable, run->standardError);
        } else {
            ImgLog().Error("[CMD] {} : {}", executable, run->standardError);
        }
        return util::Error(run->signal ? "signal: " + SignalText(*run->signal)
                                       : fmt::format("exit status {}", run->exitStatus));
    }
    if (!run->standardError.empty()) {
        ImgLog().Error("[TOOL] Err {} : {}", executable, ByteList(run->standardOutput));
        return util::Error(run->standardError);
    }
    return std::move(run->standardOutput);
}

void ToolRunner::Stop() {
    stopping_.store(true);
    // Our tools are the only programs the service runs.
    util::ChildGroups::KillAll();
}

std::string_view ToolSettings() {
    // In step with the command lines below and with what the tools do, so
    // that a file they could not shrink before is tried again after they
    // change: pngquant-mod's exact palette, settings and quality guard, our own advpng and
    // advdef on libdeflate, cjpeg-mod's trellis and Exif without thumbnail,
    // and the metadata each keeps.
    return "pngquant-mod FILE --output=FILE --quality=10-98 -f (speed 1, dithering 0.75, at most 0.5 dB of blurred "
           "PSNR "
           "below speed 4 with full dithering, exact palette, keeps tIME); "
           "advpng -z -3 FILE | advdef -z -3 FILE (libdeflate, advpng keeps tEXt zTXt iTXt tIME eXIf; "
           "alone on the original when the palette is not smaller); "
           "cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 9 FILE "
           "(trellis priced by busyness, no Exif thumbnail, keeps XMP IPTC COM Adobe)";
}

TimeLimits ToolTimeLimits(ImageSize size) {
    // The slowest wall seconds per megapixel of each tool on the 41 images of
    // the development corpus, pictures of 0.5 MP and more, the worst of two
    // runs of bench/tool_rates (2 and 3 rounds each) on 2026-12-15, on a
    // 2-core machine shared with other builds: pngquant-mod 2.42 (gimp-splash,
    // 2.1 MP, 5.0 s), advpng 1.09, advdef 0.91, cjpeg-mod 0.58. Smaller
    // pictures cost more per pixel (a process's start, pngquant-mod's palette
    // search), at most 1.75 s (pngquant-mod on a 0.26 MP photo): the floor
    // is ten times that, rounded up. A tool may take ten times its slowest.
    static constexpr double kMargin = 10;
    static constexpr std::chrono::seconds kFloor{20};
    const double megapixels = static_cast<double>(size.width) * static_cast<double>(size.height) / 1e6;
    // Whole seconds, so that a tool's error tells its limit plainly.
    const auto limit = [megapixels](double secondsPerMegapixel) -> std::chrono::milliseconds {
        const double seconds = std::ceil(kMargin * secondsPerMegapixel * megapixels);
        return std::max(kFloor, std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    };
    return TimeLimits{limit(2.42), limit(1.09), limit(0.91), limit(0.58)};
}

std::vector<std::string> ToolArguments(std::string_view tool, const std::string& path,
                                       const CompressionSettings& settings) {
    const bool strip = !settings.keepMetadata;
    if (tool == "pngquant-mod") {
        // Smaller lets the palette go further from the picture; the check of
        // the result still refuses one that looks different.
        const std::string quality = settings.profile == Profile::Smaller ? "--quality=0-90" : "--quality=10-98";
        return {path, "--output=" + path, quality, "-f"};
    }
    if (tool == "advpng" || tool == "advdef") {
        std::vector<std::string> arguments{"-z", "-3"};
        if (strip) arguments.emplace_back("--strip");
        arguments.push_back(path);
        return arguments;
    }
    std::vector<std::string> arguments;
    if (settings.profile == Profile::Lossless) {
        arguments = {"-lossless"};
    } else {
        arguments = {"-optimize",    "-quality", std::to_string(JpegQuality(settings.profile)), "-sample", "1x1",
                     "-quant-table", "9"};
    }
    if (strip) arguments.emplace_back("-strip");
    arguments.push_back(path);
    return arguments;
}

util::Result<std::string> ToolRunner::Pngquant(const std::string& path, std::chrono::milliseconds timeLimit,
                                               const CompressionSettings& settings, ImageSize picture) const {
    const std::uint64_t pixels = std::uint64_t{picture.width} * picture.height;
    std::vector<std::string> environment;
    // On a loaded machine a small picture took pngquant-mod seconds of
    // waking its threads, against hundredths of a second on one.
    if (pixels > 0 && pixels < kThreadedPicturePixels) environment.emplace_back("OMP_NUM_THREADS=1");
    return execute("pngquant-mod", ToolArguments("pngquant-mod", path, settings), timeLimit, std::move(environment));
}

util::Result<std::string> ToolRunner::Advpng(const std::string& path, std::chrono::milliseconds timeLimit,
                                             const CompressionSettings& settings) const {
    return execute("advpng", ToolArguments("advpng", path, settings), timeLimit);
}

util::Result<std::string> ToolRunner::Advdef(const std::string& path, std::chrono::milliseconds timeLimit,
                                             const CompressionSettings& settings) const {
    return execute("advdef", ToolArguments("advdef", path, settings), timeLimit);
}

util::Error ToolRunner::CompressPng(const std::string& path, std::span<const std::uint8_t> original,
                                    const TimeLimits& limits, const CompressionSettings& settings,
                                    ImageSize picture) const {
    // advpng drops every ancillary chunk but the owner's text, time and Exif;
    // advdef keeps the colour information too.
    const bool hasColourProfile = PNGExistColorProfile(original);
    const auto deflate = [&]() {
        return hasColourProfile ? Advdef(path, limits.advdef, settings).Error()
                                : Advpng(path, limits.advpng, settings).Error();
    };
    if (settings.profile == Profile::Lossless) return deflate();
    if (util::Error error = Pngquant(path, limits.pngquant, settings, picture).Error()) return error;
    if (util::Error error = deflate()) return error;
    struct stat made {};
    if (::stat(path.c_str(), &made) != 0) return util::Error::FromErrno("stat", path, errno);
    if (static_cast<std::uint64_t>(made.st_size) < original.size()) return util::Error();
    const util::Result<util::Fd> file = util::sys::Open(path, O_WRONLY | O_TRUNC);
    if (!file) return file.Error();
    const std::string_view bytes(reinterpret_cast<const char*>(original.data()), original.size());
    if (util::Error error = util::sys::WriteAll(file->Get(), bytes, path)) return error;
    return deflate();
}

util::Result<std::string> ToolRunner::Cjpeg(const std::string& path, std::chrono::milliseconds timeLimit,
                                            const CompressionSettings& settings) const {
    util::Result<std::string> printed = execute("cjpeg-mod", ToolArguments("cjpeg-mod", path, settings), timeLimit);
    if (!printed) return printed;
    // An empty stream would wipe the photo: a tool that succeeds with nothing has failed.
    if (printed->empty()) return util::Error("cjpeg-mod wrote no image");
    const util::Result<util::Fd> file = util::sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return file.Error();
    if (util::Error error = util::sys::WriteAll(file->Get(), *printed, path)) return error;
    return printed;
}

}  // namespace img
