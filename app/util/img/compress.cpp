#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/cfg/cfg.hpp"
#include "app/cfg/slash_path.hpp"
#include "app/util/fd.hpp"
#include "app/util/img/img_log.hpp"
#include "app/util/run_program.hpp"
#include "app/util/text.hpp"

namespace img {
namespace {

// A relative tools folder means relative to our working directory now, not to
// the folder the tool is started in.
std::string AbsoluteToolsFolder() {
    const std::string& folder = conf::Config.BinDir;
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

ToolResult execute(const std::string& name, const std::vector<std::string>& arguments) {
    const std::string folder = AbsoluteToolsFolder();
    const std::string executable = conf::JoinSlashPath(folder, name + ".exe");
    util::ProgramRun run = util::RunProgram(executable, arguments, folder);
    if (run.startError) {
        ImgLog().Error("[CMD] {} : {}", executable, run.standardError);
        return {"", run.startError};
    }
    if (run.signal || run.exitStatus != 0) {
        ImgLog().Error("[CMD] {} : {}", executable, run.standardError);
        const std::string text = run.signal ? "signal: " + util::LowerFirstLetter(::strsignal(*run.signal))
                                            : fmt::format("exit status {}", run.exitStatus);
        return {"", util::Error(text)};
    }
    if (!run.standardError.empty()) {
        ImgLog().Error("[TOOL] Err {} : {}", executable, ByteList(run.standardOutput));
        util::Error error(run.standardError);
        return {std::move(run.standardError), std::move(error)};
    }
    return {std::move(run.standardOutput), util::Error()};
}

ToolResult Pngquant(const std::string& path) {
    return execute("pngquant-mod", {path, "--output=" + path, "--quality=10-98", "-f"});
}

ToolResult Advpng(const std::string& path) { return execute("advpng", {"-z", "-3", path}); }

ToolResult Advdef(const std::string& path) { return execute("advdef", {"-z", "-3", path}); }

ToolResult Cjpeg(const std::string& path) {
    ToolResult result =
        execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path});
    if (result.error) return result;
    // An empty stream would wipe the photo: a tool that succeeds with nothing has failed.
    if (result.bytes.empty()) return {"", util::Error("cjpeg-mod wrote no image")};
    const util::Fd file = util::OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file.Valid()) return {std::move(result.bytes), util::Error::FromErrno("open", path, errno)};
    if (!util::WriteAll(file.Get(), result.bytes)) {
        return {std::move(result.bytes), util::Error::FromErrno("write", path, errno)};
    }
    return result;
}

}  // namespace img
