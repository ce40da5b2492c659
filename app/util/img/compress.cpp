#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/cfg/slash_path.hpp"
#include "app/util/child_groups.hpp"
#include "app/util/fd.hpp"
#include "app/util/img/img_log.hpp"
#include "app/util/run_program.hpp"
#include "app/util/sys.hpp"
#include "app/util/text.hpp"

namespace img {
namespace {

std::string AbsoluteFolder(const std::string& folder) {
    if (!folder.empty() && folder.front() == '/') return conf::CleanSlashPath(folder);
    std::string here(4096, '\0');
    if (::getcwd(here.data(), here.size()) == nullptr) return conf::CleanSlashPath(folder);
    here.resize(std::strlen(here.c_str()));
    return conf::JoinSlashPath(here, folder);
}

std::string ByteList(std::string_view bytes) {
    return fmt::format("[{}]", fmt::join(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size(), " "));
}

}  // namespace

ToolRunner::ToolRunner(const std::string& toolsFolder) : folder_(AbsoluteFolder(toolsFolder)) {}

util::Result<std::string> ToolRunner::execute(const std::string& name, const std::vector<std::string>& arguments) const {
    const std::string executable = conf::JoinSlashPath(folder_, name + ".exe");
    if (stopping_.load()) return util::Error("the service is stopping");
    util::Result<util::ProgramExit> run = util::RunProgram(executable, arguments, folder_, &stopping_);
    if (!run) {
        ImgLog().Error("[CMD] {} : {}", executable, "");
        return run.Error();
    }
    if (run->signal || run->exitStatus != 0) {
        ImgLog().Error("[CMD] {} : {}", executable, run->standardError);
        return util::Error(run->signal ? "signal: " + util::LowerFirstLetter(::strsignal(*run->signal))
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
    // change: pngquant-mod's exact palette and settings, our own advpng and
    // advdef on libdeflate, cjpeg-mod's trellis and Exif without thumbnail.
    return "pngquant-mod FILE --output=FILE --quality=10-98 -f (speed 1, dithering 0.75, exact palette); "
           "advpng -z -3 FILE | advdef -z -3 FILE (libdeflate); "
           "cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 FILE (trellis, no Exif thumbnail)";
}

util::Result<std::string> ToolRunner::Pngquant(const std::string& path) const {
    return execute("pngquant-mod", {path, "--output=" + path, "--quality=10-98", "-f"});
}

util::Result<std::string> ToolRunner::Advpng(const std::string& path) const {
    return execute("advpng", {"-z", "-3", path});
}

util::Result<std::string> ToolRunner::Advdef(const std::string& path) const {
    return execute("advdef", {"-z", "-3", path});
}

util::Result<std::string> ToolRunner::Cjpeg(const std::string& path) const {
    util::Result<std::string> printed =
        execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path});
    if (!printed) return printed;
    // An empty stream would wipe the photo: a tool that succeeds with nothing has failed.
    if (printed->empty()) return util::Error("cjpeg-mod wrote no image");
    const util::Result<util::Fd> file = util::sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return file.Error();
    if (util::Error error = util::sys::WriteAll(file->Get(), *printed, path)) return error;
    return printed;
}

}  // namespace img
