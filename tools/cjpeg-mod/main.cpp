// cjpeg-mod: re-encodes one JPEG file to standard output. Success is exit
// status 0 with nothing on standard error; callers rely on that pairing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cjpeg-mod/input_file.hpp"
#include "tools/cjpeg-mod/options.hpp"
#include "tools/cjpeg-mod/recompress.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int report(const std::string& message, int status) {
    std::fprintf(stderr, "cjpeg-mod: %s\n", message.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const cjpeg::CommandLine line = cjpeg::ParseCommandLine(arguments);
    switch (line.action) {
        case cjpeg::CommandLine::Action::ShowUsage:
            std::fwrite(cjpeg::UsageText().data(), 1, cjpeg::UsageText().size(), stdout);
            return std::fflush(stdout) == 0 ? EXIT_SUCCESS : kExitFailure;
        case cjpeg::CommandLine::Action::Refuse: return report(line.error + " (cjpeg-mod -h for usage)", kExitUsage);
        case cjpeg::CommandLine::Action::Run: break;
    }
    try {
        const cjpeg::InputFile input = cjpeg::ReadInputFile(line.options.path);
        if (input.error) return report(input.error.Text(), kExitFailure);
        const util::Error error = cjpeg::Recompress(line.options, input.bytes, STDOUT_FILENO);
        if (error) return report(error.Text(), kExitFailure);
    } catch (const std::bad_alloc&) {
        // The picture is held whole; a large one may not fit.
        return report(line.options.path + ": out of memory", kExitFailure);
    }
    return EXIT_SUCCESS;
}
