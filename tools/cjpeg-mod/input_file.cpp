/*
 * Loads a regular file into memory through a single descriptor, so the type and size checks apply
 * to the very file that is read. Each failure returns early with error set, and callers must look
 * at that before using bytes.
 */
#include "tools/cjpeg-mod/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "app/util/fd.hpp"
#include "tools/cjpeg-mod/limits.hpp"

namespace cjpeg {

InputFile ReadInputFile(const std::string& path) {
    InputFile file;
    const util::Fd fd = util::OpenFile(path.c_str(), O_RDONLY);
    if (!fd.Valid()) {
        file.error = util::Error::FromErrno("open", path, errno);
        return file;
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) {
        file.error = util::Error::FromErrno("stat", path, errno);
        return file;
    }
    // For pipes and devices st_size does not tell how much there is to read, so the buffer could
    // not be sized from it.
    if (!S_ISREG(status.st_mode)) {
        file.error = util::Error("read " + path + ": not a regular file");
        return file;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > kMaxInputBytes) {
        file.error =
            util::Error("read " + path + ": file larger than " + std::to_string(kMaxInputBytes >> 20) + " MiB");
        return file;
    }
    file.bytes.resize(size);
    const ssize_t got = util::ReadAt(fd.Get(), std::span(reinterpret_cast<char*>(file.bytes.data()), size), 0);
    if (got < 0) {
        // The buffer keeps its full size here, so its length says nothing about success.
        file.error = util::Error::FromErrno("read", path, errno);
        return file;
    }
    // A file that shrank while we read it is read as it now is.
    file.bytes.resize(static_cast<std::size_t>(got));
    return file;
}

}  // namespace cjpeg
