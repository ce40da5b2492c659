// pngquant-mod: pngquant's command line for the service's one use, which
// keeps the input's colour profile chunks that Debian's pngquant drops.
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/options.hpp"
#include "tools/pngquant-mod/pngquant_mod.hpp"

namespace {

int report(const pngquant_mod::Failure& failure) {
    if (!failure.message.empty()) std::fprintf(stderr, "pngquant-mod: %s\n", failure.message.c_str());
    return failure.exitCode;
}

}  // namespace

// libimagequant 2.17 loses a temporary row buffer when it quantises a large
// image in its low-memory mode (fixed upstream after 2.17, ImageOptim/libimagequant
// pull request 99). The process ends right after, so only LeakSanitizer builds
// notice; this keeps their runs silent for that one library and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libimagequant.so\n"; }
// A success must leave stderr empty, also in those builds.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
    try {
        const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        const auto options = pngquant_mod::ParseOptions(arguments);
        if (!options.Ok()) {
            std::fputs(pngquant_mod::Usage().c_str(), stderr);
            return report(options.Error());
        }
        if (options.Value().help) {
            std::fputs(pngquant_mod::Usage().c_str(), stdout);
            return pngquant_mod::kSuccess;
        }
        return report(pngquant_mod::Run(options.Value()));
    } catch (const std::bad_alloc&) {
        return report({pngquant_mod::kOutOfMemory, "out of memory"});
    } catch (const std::exception& error) {
        return report({pngquant_mod::kInternalError, error.what()});
    }
}
