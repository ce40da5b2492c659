#pragma once
// Runs the external image tools on one file, from the tools folder, and turns
// each run into its output or an error. A runner is made once at start-up and
// only read afterwards: many runs may go on at once, each blocking its
// calling thread for the whole run.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/result.hpp"

namespace img {

// The tools and their arguments as the runner calls them, for records that a
// change of settings must make stale ("not smaller" under other settings
// says nothing about these).
std::string_view ToolSettings();

class ToolRunner {
public:
    // toolsFolder: where the tools are; a relative one is taken relative to
    // the working directory now, not to the folder a tool is started in.
    explicit ToolRunner(const std::string& toolsFolder);

    // The executable <folder>/<name>.exe, run with the arguments in the tools
    // folder. Success is exit status 0 with nothing on standard error; the
    // value is what it printed.
    util::Result<std::string> execute(const std::string& name, const std::vector<std::string>& arguments) const;

    util::Result<std::string> Pngquant(const std::string& path) const;
    util::Result<std::string> Advpng(const std::string& path) const;
    util::Result<std::string> Advdef(const std::string& path) const;
    // Runs cjpeg-mod and writes what it printed over the file at path.
    util::Result<std::string> Cjpeg(const std::string& path) const;

    // For a stop: ends every tool running now, and every run asked for from
    // now on fails without starting. A compression under way fails with it
    // and leaves the image as it was.
    void Stop();

private:
    std::string folder_;
    std::atomic<bool> stopping_{false};
};

}  // namespace img
