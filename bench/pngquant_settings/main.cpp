// pngquant_settings: runs pngquant-mod's steps (Compress) over PNG files with
// several libimagequant speed and dithering settings, runs Debian's advpng
// -z -3 on each result as the service does, and prints for each setting the
// bytes, the similarity to the originals and the time. Not a test: it takes
// minutes on the corpus. See bench/README.md.
#include <stdlib.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/util/run_program.hpp"
#include "bench/pngquant_settings/similarity.hpp"
#include "tools/pngquant-mod/compress.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pngquant_mod::QuantizeSettings;

// A setting as measured: its mapping as it comes, or held to the previous
// settings by pngquant-mod's quality guard (as the tool runs it).
struct Setting {
    QuantizeSettings quantize;
    // When set, run passes kPreviousSettings to Compress through Guard; otherwise the guard gets
    // no settings to hold the mapping to.
    bool guarded = false;
    // Not pngquant-mod's: the files of the same names in this folder, made
    // by another program (bench/pngquant_settings/sharp_palette.mjs).
    std::string external;
};

// The service's command line.
constexpr pngquant_mod::Quality kQuality{10, 98};

// The defaults hold when no option is given. The second setting is the first without its guard, so
// the two rows together show what the guard changes.
struct Arguments {
    // The first, pngquant-mod's own, is the one the others are compared with.
    std::vector<Setting> settings{
        {{}, true, {}}, {{}, false, {}}, {{4, 1.0f}, false, {}}, {{1, 1.0f}, false, {}}, {{4, 0.75f}, false, {}}};
    std::string advpng = "/usr/bin/advpng";
    // Where the CSV with one line per file and setting goes; empty means none is written.
    std::string details;
    std::vector<std::string> files;
};

// What one setting did to the whole set.
struct Totals {
    std::uint64_t original = 0;
    std::uint64_t quantized = 0;
    std::uint64_t recompressed = 0;
    // advpng's result or the original, whichever is smaller, as the service keeps.
    std::uint64_t kept = 0;
    // This and blurredPsnr are sums over the files until printTable divides them by files.
    double ssim = 0;
    double blurredPsnr = 0;
    // Starts at the value for identical images, and run only ever lowers it.
    double worstBlurredPsnr = pngquant_bench::kIdenticalPsnr;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    int files = 0;
};

// Reads one setting: "4:0.75:guard" gives speed 4, dithering 0.75 and guarded true, and "4:0.75"
// the same without the guard. Ranges are not checked here.
Setting parseSetting(std::string_view text) {
    Setting guarded{{}, false, {}};
    constexpr std::string_view kGuard = ":guard";
    // The suffix goes first, so that what remains is only the speed, a colon and the dithering.
    if (text.ends_with(kGuard)) {
        guarded.guarded = true;
        text.remove_suffix(kGuard.size());
    }
    const auto colon = text.find(':');
    QuantizeSettings& setting = guarded.quantize;
    // The missing colon is tested before the numbers because both conversions take their bounds
    // from its position. An empty number is an error too.
    if (colon == std::string_view::npos ||
        std::from_chars(text.data(), text.data() + colon, setting.speed).ec != std::errc{} ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), setting.ditheringLevel).ec != std::errc{}) {
        throw std::invalid_argument(fmt::format("--settings: '{}' is not SPEED:DITHERING[:guard]", text));
    }
    return guarded;
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        // Moves the shared index on to the value, so the loop does not take it for a file name
        // afterwards.
        const auto value = [&]() -> std::string {
            if (index + 1 >= argc) throw std::invalid_argument(fmt::format("{}: no value", argument));
            return argv[++index];
        };
        if (argument == "--settings") {
            // Clears the defaults and also any --external given earlier, so --external has to come
            // after --settings for both to count.
            arguments.settings.clear();
            const std::string list = value();
            std::size_t start = 0;
            // The bound includes list.size(), so an empty list or a comma at the end yields an
            // empty piece, which parseSetting refuses. This also means that settings is never left
            // empty, as printTable needs.
            while (start <= list.size()) {
                // find returns npos after the last comma, and std::min turns that into the end of
                // the list. For "4:1,1:1" the pieces start at 0 and 4, and then start becomes 8
                // and the loop ends.
                const std::size_t comma = std::min(list.find(',', start), list.size());
                arguments.settings.push_back(parseSetting(std::string_view(list).substr(start, comma - start)));
                start = comma + 1;
            }
        } else if (argument == "--external") {
            // Added after the settings so far, and may be repeated, one row for each folder.
            arguments.settings.push_back({{}, false, value()});
        } else if (argument == "--advpng") {
            arguments.advpng = value();
        } else if (argument == "--details") {
            arguments.details = value();
        } else {
            arguments.files.emplace_back(argument);
        }
    }
    if (arguments.files.empty()) {
        throw std::invalid_argument(
            "usage: pngquant_settings [--settings SPEED:DITHERING[:guard],...] [--external FOLDER]... [--advpng PATH] "
            "[--details CSV] FILE.png...");
    }
    return arguments;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}", path));
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, because writing to a stream that did not open leaves it in a
    // failed state.
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", path));
}

// Turns the decoder's error result into an exception, so run can use it for the originals and for
// each output without checks of its own.
pngquant_mod::RGBAImage decode(const Bytes& file, const std::string& name) {
    auto image = pngquant_mod::DecodePNG(file, name);
    if (!image.Ok()) throw std::runtime_error(image.Error().message);
    return std::move(image.Value());
}

// This process's CPU time, all threads: libimagequant quantises on several.
double cpuSeconds() {
    // Only the difference of two readings is of use. With several threads at work it can exceed
    // the wall time.
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// advpng -z rewrites the file in place, so the size read afterwards is that of its result. Both a
// failed start and a non-zero exit status throw.
std::uint64_t recompress(const std::string& advpng, const std::string& path) {
    const auto run = util::RunProgram(advpng, {"-z", "-3", "-q", path}, std::filesystem::path(path).parent_path());
    if (!run) throw std::runtime_error(run.Error().Text());
    if (run->exitStatus != 0) throw std::runtime_error(fmt::format("advpng {}: {}", path, run->standardError));
    return std::filesystem::file_size(path);
}

std::string_view choiceName(pngquant_mod::GuardChoice choice) {
    switch (choice) {
        case pngquant_mod::GuardChoice::kChosen: return "kept";
        case pngquant_mod::GuardChoice::kCannotBand: return "cannot band";
        case pngquant_mod::GuardChoice::kPreviousPalette: return "previous palette dithered less";
        case pngquant_mod::GuardChoice::kPrevious: return "previous";
        case pngquant_mod::GuardChoice::kUnguarded: return "unguarded";
    }
    // Reached only for a value outside the cases above. With no default label, compilers can warn
    // when an enumerator is added and not named here.
    return "?";
}

std::string settingName(const Setting& setting) {
    if (!setting.external.empty()) return fmt::format("files in {}", setting.external);
    return fmt::format("speed {}, dithering {:.2f}{}", setting.quantize.speed, setting.quantize.ditheringLevel,
                       setting.guarded ? ", guarded" : "");
}

void printTable(const Arguments& arguments, const std::vector<Totals>& totals) {
    // The first setting is the base of both "vs first" columns, so its own row shows +0.00% and
    // +0.000 dB.
    const Totals& today = totals.front();
    std::printf(
        "| setting | after pngquant-mod | after advpng -z -3 | vs first | kept | mean SSIM | "
        "mean blurred PSNR | vs first | worst blurred PSNR | CPU s | wall s |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t index = 0; index < totals.size(); ++index) {
        const Totals& t = totals[index];
        const double files = t.files;
        // The size change is relative: 950 bytes against the first setting's 1000 print as -5.00%.
        // The PSNR change is a plain difference of the two means in dB.
        std::printf("| %s | %llu | %llu | %+.2f%% | %llu | %.5f | %.3f dB | %+.3f dB | %.2f dB | %.2f | %.2f |\n",
                    settingName(arguments.settings[index]).c_str(), static_cast<unsigned long long>(t.quantized),
                    static_cast<unsigned long long>(t.recompressed),
                    100.0 * (static_cast<double>(t.recompressed) / static_cast<double>(today.recompressed) - 1),
                    static_cast<unsigned long long>(t.kept), t.ssim / files, t.blurredPsnr / files,
                    t.blurredPsnr / files - today.blurredPsnr / today.files, t.worstBlurredPsnr, t.cpuSeconds,
                    t.wallSeconds);
    }
    std::printf("\n%d files, %llu bytes before.\n", today.files, static_cast<unsigned long long>(today.original));
}

// For each file, decodes the original once, then for each setting compresses, scores, recompresses
// with advpng and adds to that setting's totals. Any failure throws and ends the whole run, so the
// table is printed only when each setting has been through the same files.
int run(const Arguments& arguments) {
    // mkdtemp writes the folder's real name over the X's, so it needs a string it can change, and
    // the path is built from it only afterwards.
    std::string folderPattern = (std::filesystem::temp_directory_path() / "pngquant_settings.XXXXXX").string();
    if (::mkdtemp(folderPattern.data()) == nullptr) throw std::runtime_error("cannot make a work folder");
    const std::filesystem::path folder(folderPattern);
    std::optional<std::ofstream> details;
    if (!arguments.details.empty()) {
        details.emplace(arguments.details);
        *details << "file,speed,dithering,guard,original,quantized,advpng,ssim,blurred_psnr,cpu_s,wall_s\n";
    }

    std::vector<Totals> totals(arguments.settings.size());
    for (const std::string& path : arguments.files) {
        const Bytes input = readFile(path);
        // Made once per file and outside the timed part, then used to score the output of each
        // setting.
        const pngquant_bench::Similarity similarity(decode(input, path));
        const std::string name = std::filesystem::path(path).filename().string();
        for (std::size_t index = 0; index < arguments.settings.size(); ++index) {
            const Setting& setting = arguments.settings[index];
            // Compress gets a pointer to this through guard, and its choice goes into the CSV
            // line. For an external folder Compress is not called, and the folder's name is
            // written instead.
            pngquant_mod::GuardedImage report;
            const pngquant_mod::Guard guard{
                setting.guarded ? std::optional(pngquant_mod::kPreviousSettings) : std::nullopt, &report};
            // The clocks enclose only the Compress call, so scoring and advpng are not counted.
            // For an external setting they show just the time to read the file.
            const double cpuStart = cpuSeconds();
            const auto wallStart = std::chrono::steady_clock::now();
            // An external folder must hold a file of the same name for each input; readFile throws
            // when one is missing.
            auto output =
                setting.external.empty()
                    ? pngquant_mod::Compress(input, path, kQuality, setting.quantize, guard)
                    : pngquant_mod::Result<Bytes>(readFile((std::filesystem::path(setting.external) / name).string()));
            const double cpu = cpuSeconds() - cpuStart;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
            if (!output.Ok()) throw std::runtime_error(fmt::format("{}: {}", path, output.Error().message));

            // Scored before advpng runs, which is enough because advpng recompresses without loss
            // and leaves the pixels as they are.
            const pngquant_bench::Scores scores = similarity.Measure(decode(output.Value(), path));
            const std::string outputPath = (folder / name).string();
            writeFile(outputPath, output.Value());
            const std::uint64_t recompressed = recompress(arguments.advpng, outputPath);
            // Each setting writes to the same name, and the work folder has to be empty at the
            // end, since the last remove in this function does not delete a folder with files in
            // it.
            std::filesystem::remove(outputPath);

            Totals& t = totals[index];
            t.original += input.size();
            t.quantized += output.Value().size();
            t.recompressed += recompressed;
            // Chosen file by file: an original of 1000 bytes with a result of 1200 adds 1000. So
            // the sum can be smaller than both the originals' total and advpng's.
            t.kept += std::min<std::uint64_t>(recompressed, input.size());
            t.ssim += scores.ssim;
            t.blurredPsnr += scores.blurredPsnr;
            t.worstBlurredPsnr = std::min(t.worstBlurredPsnr, scores.blurredPsnr);
            t.cpuSeconds += cpu;
            t.wallSeconds += wall;
            ++t.files;
            const std::string line = fmt::format(
                "{},{},{:.2f},{},{},{},{},{:.5f},{:.3f},{:.3f},{:.3f}", name, setting.quantize.speed,
                setting.quantize.ditheringLevel,
                setting.external.empty() ? choiceName(report.choice) : std::string_view(setting.external), input.size(),
                output.Value().size(), recompressed, scores.ssim, scores.blurredPsnr, cpu, wall);
            // Progress goes to standard error, so standard output carries only the final table and
            // can be redirected on its own.
            std::fprintf(stderr, "%s\n", line.c_str());
            if (details) *details << line << '\n';
        }
    }
    std::filesystem::remove(folder);
    printTable(arguments, totals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parseArguments(argc, argv));
    } catch (const std::exception& error) {
        // Usage errors from parseArguments arrive here as exceptions too, so they print the same
        // way and also return 1.
        std::fprintf(stderr, "pngquant_settings: %s\n", error.what());
        return 1;
    }
}
