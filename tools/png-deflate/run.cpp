/*
 * Carries one command-line run from arguments to exit status: the options are parsed, then each
 * file is read, recompressed in memory and replaced only if it came out smaller. The first file
 * that fails ends the run, so earlier files stay rewritten, later ones are not touched and no
 * total is printed. Reports go to stdout, errors to stderr, and a standard exception ends as a
 * message and status 1.
 */
#include "tools/png-deflate/run.hpp"

#include <libdeflate.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include <fmt/format.h>

#include "tools/png-deflate/file_io.hpp"
#include "tools/png-deflate/options.hpp"
#include "tools/png-deflate/report.hpp"

namespace png_deflate {

namespace {

struct Sizes {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

std::string_view nameOf(Tool tool) { return tool == Tool::kAdvpng ? "advpng" : "advdef"; }

void print(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Recompresses one file in place; what its report line says, or why it failed.
util::Result<std::string> recompressFile(const std::string& path, Tool tool, const Options& options, Sizes& totals) {
    struct stat status {};
    // Only existence is asked here. lstat does not follow a symbolic link, so a dangling one
    // passes and is left to ReadWholeFile.
    if (::lstat(path.c_str(), &status) != 0) return util::Error(fmt::format("File {} doesn't exist", path));
    const auto input = ReadWholeFile(path);
    if (!input) return input.Error();
    const auto result = Recompress(*input, tool, options.effort, options.strip);
    if (!result) return util::Error(fmt::format("{}: {}", path, result.Error().Text()));

    const std::uint64_t before = input->size();
    std::uint64_t after = before;
    std::string note;
    // A tie leaves the file unwritten: after then equals before, and the line shows 100%.
    if (result->file.size() < input->size()) {
        if (util::Error error = ReplaceFile(path, result->file)) return error;
        after = result->file.size();
    } else {
        note = fmt::format("Bigger {}", result->withNewStream);
    }
    // Reached only once the file is dealt with, so a failed replacement adds nothing to the
    // totals.
    totals.before += before;
    totals.after += after;
    return FileLine(before, after, path, note);
}

int run(Tool tool, std::span<const std::string_view> arguments) {
    const auto options = ParseOptions(arguments);
    if (!options) {
        print(stderr, fmt::format("{}: {}\n", nameOf(tool), options.Error().Text()));
        return 1;
    }
    switch (options->command) {
        case Command::kNone:
        case Command::kHelp: print(stdout, Usage(nameOf(tool))); return 0;
        case Command::kVersion:
            print(stdout,
                  fmt::format("{} {} (velk, libdeflate {})\n", nameOf(tool), VELK_VERSION, LIBDEFLATE_VERSION_STRING));
            return 0;
        case Command::kRecompress: break;
    }
    // Installed ahead of the first file, and only for the command that writes files.
    InstallCleanupOnSignals();
    Sizes totals;
    for (const std::string& path : options->files) {
        const auto line = recompressFile(path, tool, *options, totals);
        if (!line) {
            // stdout may be buffered: flushing it puts the lines of finished files ahead of the
            // error where both streams share a terminal.
            std::fflush(stdout);
            print(stderr, fmt::format("{}: {}\n", nameOf(tool), line.Error().Text()));
            return 1;
        }
        if (!options->quiet) print(stdout, *line);
    }
    if (!options->quiet) print(stdout, TotalLine(totals.before, totals.after));
    return 0;
}

}  // namespace

int Main(Tool tool, std::span<const std::string_view> arguments) {
    try {
        const int status = run(tool, arguments);
        // A buffered report may fail to be written only now, as on a full disk, and that turns
        // success into 1.
        if (std::fflush(stdout) != 0 && status == 0) return 1;
        return status;
    } catch (const std::bad_alloc&) {
        print(stderr, fmt::format("{}: out of memory\n", nameOf(tool)));
    } catch (const std::exception& error) {
        print(stderr, fmt::format("{}: {}\n", nameOf(tool), error.what()));
    }
    return 1;
}

}  // namespace png_deflate
