/*
 * Writes shell scripts under the tools' names into a temporary folder; each notes its call there
 * before doing its work, and Args and Runs read the notes back.
 */
#include "tests/support/fake_tools.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace testing_support {

FakeTools::FakeTools() : runner_(dir_.Path().string()) {}

FakeTools::FakeTools(img::ToolRunner::TimeRule timeRule) : runner_(dir_.Path().string(), std::move(timeRule)) {}

void FakeTools::Add(const std::string& name, const std::string& body) const {
    // The .args file is rewritten by each run, so it shows the latest call, while "runs" keeps
    // growing.
    const std::string path = dir_ / (name + ".exe");
    WriteFile(path, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                        (dir_ / (name + ".args")) + "'\necho " + name + " >> '" + (dir_ / "runs") + "'\n" + body +
                        "\n");
    ::chmod(path.c_str(), 0755);
}

void FakeTools::AddShrinking(int pngKeep, int jpegKeep) const {
    // The detour through .part lets output and input be the same file, which a direct redirect
    // would empty before head read it.
    Add("pngquant-mod",
        "head -c " + std::to_string(pngKeep) + " \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
    Add("cjpeg-mod", "head -c " + std::to_string(jpegKeep) + " \"$8\"");
    Add("advpng", "exit 0");
    Add("advdef", "exit 0");
}

std::string FakeTools::Args(const std::string& name) const { return ReadFile(dir_ / (name + ".args")); }

std::string FakeTools::Runs() const {
    return std::filesystem::exists(dir_ / "runs") ? ReadFile(dir_ / "runs") : std::string();
}

}  // namespace testing_support
