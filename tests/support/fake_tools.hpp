#pragma once
// A tools folder of small shell scripts standing in for the image tools, and
// a runner of the tools in it.
#include <string>

#include "app/img/compress.hpp"
#include "tests/support/temp_dir.hpp"

namespace testing_support {

class FakeTools {
public:
    FakeTools();
    // Its runner sets each run's time limit by this rule instead of the service's.
    explicit FakeTools(img::ToolRunner::TimeRule timeRule);
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Writes <name>.exe running body under sh. Every run appends its working
    // directory and arguments, one per line, to <name>.args, and the tool's
    // name to the folder's "runs" file.
    void Add(const std::string& name, const std::string& body) const;
    // Makes pngquant-mod, advpng, advdef and cjpeg-mod that shrink a file to
    // its first `keep` bytes (pngquant-mod, cjpeg-mod) or leave it (adv*).
    void AddShrinking(int keep) const { AddShrinking(keep, keep); }
    // The same with a length of their own for PNG and for JPEG files.
    void AddShrinking(int pngKeep, int jpegKeep) const;
    std::string Args(const std::string& name) const;
    // The tools that ran, in order, one name per line.
    std::string Runs() const;
    const TempDir& Dir() const { return dir_; }
    const img::ToolRunner& Runner() const { return runner_; }

private:
    TempDir dir_;
    img::ToolRunner runner_;
};

}  // namespace testing_support
