/*
 * Accepts a compressed image for good: it checks that the file still holds the recorded result,
 * has the cache accept it, then gives up the original. All that can refuse comes before the first
 * change to the record.
 */
#include "app/task/keep_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "app/task/cache.hpp"
#include "app/util/fd.hpp"
#include "app/util/sys.hpp"

namespace task {

util::Error KeepJob::Run(Released* released) {
    const util::MutexLock lock(image_.mutex_);
    ImageBackup& backup = image_.backup_;
    if (!image_.IsCompressed()) return util::Error("not compressed");
    if (backup.path.empty()) return util::Error("already kept compressed");
    if (backup.cache == nullptr) return util::Error("not compressed");
    const util::Result<FileLocation> where = image_.locate();
    if (!where) return where.Error();
    // The bytes accepted are the ones the user sees: a file changed since is not ours to judge.
    if (util::Error error = holdsResult(*where)) return error;
    if (util::Error error = backup.cache->Accept(backup.result, backup.original, image_.Path)) return error;
    // The empty path marks the original as let go, so a second run is refused above; release()
    // still finds the cache and the original's sum in the backup.
    backup.path.clear();
    image_.originalLetGo_.store(true);
    image_.release(released);
    return util::Error();
}

util::Error KeepJob::holdsResult(const FileLocation& where) const {
    const std::string& path = image_.Path;
    // O_NONBLOCK keeps the open from hanging on a FIFO. The type check and the sum use this one
    // descriptor, so both concern the same file even if the name is replaced meanwhile.
    const util::Result<util::Fd> current =
        util::sys::OpenAt(where.folder.Get(), where.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, path);
    if (!current) return current.Error();
    struct stat status {};
    if (::fstat(current->Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return util::Error(path + ": not a regular file");
    const util::Result<FileSum> now = SumOpenFile(current->Get(), path);
    if (!now) return now.Error();
    if (*now != image_.backup_.result) return util::Error("changed since it was compressed");
    return util::Error();
}

}  // namespace task
