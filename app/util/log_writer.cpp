#include "app/util/log_writer.hpp"

#include "app/util/private_files.hpp"
#include "app/util/sys.hpp"

#include <fcntl.h>

namespace util {

bool FdWriter::Write(std::string_view line) { return WriteAll(fd_, line); }

bool FanOutWriter::Write(std::string_view line) {
    for (const auto& destination : destinations_) {
        if (!destination->Write(line)) return false;
    }
    return true;
}

Result<Fd> OpenLogFile(const std::string& folder) {
    const Result<PrivateFolder> opened = OpenPrivateFolder(folder);
    if (!opened) return opened.Error();
    return OpenPrivateFile(*opened, kLogFileName, O_WRONLY | O_CREAT | O_APPEND, LooseFile::Tighten);
}

}  // namespace util
