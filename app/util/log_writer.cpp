#include "app/util/log_writer.hpp"

#include <fcntl.h>

namespace util {

bool FdWriter::Write(std::string_view line) { return WriteAll(fd_, line); }

bool FanOutWriter::Write(std::string_view line) {
    for (const auto& destination : destinations_) {
        if (!destination->Write(line)) return false;
    }
    return true;
}

OpenedLogFile OpenLogFile(const std::string& path) {
    Fd fd = OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
    if (!fd.Valid()) return {Fd(), Error::FromErrno("open", path, errno)};
    return {std::move(fd), Error()};
}

}  // namespace util
