#include "app/task/restore_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/task/compression_job.hpp"
#include "app/task/file_follow.hpp"
#include "app/task/set_aside.hpp"
#include "app/util/log.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

const util::Logger& RestoreLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

}  // namespace

util::Error RestoreJob::Run(Released* released) {
    // A compression holds the lock while its tools run: a restore asked for
    // meanwhile says that it waits, rather than seem stuck.
    if (image_.mutex_.try_lock()) {
        image_.mutex_.unlock();
    } else {
        RestoreLog().Info("{}: busy, the restore waits for it", image_.Path);
    }
    const util::MutexLock lock(image_.mutex_);
    if (lookFirst_ != nullptr) (void)LookAgain(image_, *lookFirst_);
    if (util::Error refusal = refuse()) return refusal;
    if (util::Error error = fetch()) return error;
    // The settings its result was made with, before the record forgets them.
    const std::string madeWith = image_.Facts().settings;
    if (util::Error error = putBack()) return error;
    image_.replaced(*where_);
    image_.becomeRestored();
    // The service's restore may be taken back soon: its result is put aside.
    // It was made under settings: only a compression under the same ones
    // takes it back.
    if (lookFirst_ != nullptr && !madeWith.empty()) {
        SetAsideResult(*lookFirst_, result_.Get(), image_.backup_.original, madeWith);
    }
    result_ = util::Fd();
    forget(released);
    return util::Error();
}

util::Error RestoreJob::refuse() {
    if (!image_.IsCompressed()) return util::Error("not compressed");
    if (image_.backup_.path.empty()) return util::Error(std::string{kOriginalLetGo});
    util::Result<FileLocation> where = image_.locate();
    if (!where) return where.Error();
    where_.emplace(std::move(where).Value());
    const std::string& path = image_.Path;
    util::Result<util::Fd> current =
        util::sys::OpenAt(where_->folder.Get(), where_->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, path);
    if (!current) return current.Error();
    if (::fstat(current->Get(), &like_) != 0) return util::Error::FromErrno("stat", path, errno);
    if (!S_ISREG(like_.st_mode)) return util::Error(path + ": not a regular file");
    // Only our result gives way to the original: a picture saved over it
    // since is the user's, and nowhere else.
    const util::Result<FileSum> now = SumOpenFile(current->Get(), path);
    if (!now) return now.Error();
    if (*now != image_.backup_.result) return util::Error("changed since it was compressed");
    result_ = std::move(current).Value();
    return util::Error();
}

util::Error RestoreJob::fetch() {
    const std::string backup = image_.backup_.path;
    util::Result<util::Fd> from = util::sys::Open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!from) return from.Error();
    // Never put back anything but the original's own bytes.
    const util::Result<FileSum> keptSum = SumOpenFile(from->Get(), backup);
    if (!keptSum) return keptSum.Error();
    if (*keptSum != image_.backup_.original) return util::Error(backup + ": the kept original is damaged");
    original_ = std::move(from).Value();
    return util::Error();
}

util::Error RestoreJob::putBack() {
    util::Result<SiblingTempFile> copy = SiblingTempFile::CreateIn(*where_);
    if (!copy) return copy.Error();
    // The file keeps its owner and group, or stays the result.
    if (const Ownership owner = copy->TakeOwnerOf(like_); owner != Ownership::Kept) {
        return util::Error(std::string(ReasonMessage(OwnershipReason(owner))));
    }
    if (util::Error error = copy->CopyFrom(original_.Get(), image_.backup_.path)) return error;
    struct stat still {};
    if (::fstatat(where_->folder.Get(), where_->name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 ||
        IdentityOf(still) != IdentityOf(like_)) {
        return util::Error("changed since it was compressed");
    }
    return copy->CommitOver(*where_, like_);
}

void RestoreJob::forget(Released* released) {
    const Cache* cache = image_.backup_.cache;
    if (cache == nullptr) return;
    const std::string& path = image_.Path;
    // The backup goes only when the file is seen to be the original again:
    // the file there now is read back, not taken on trust.
    const util::Result<util::Fd> back =
        util::sys::OpenAt(where_->folder.Get(), where_->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, path);
    const util::Result<FileSum> backSum = back ? SumOpenFile(back->Get(), path) : util::Result<FileSum>(back.Error());
    if (!backSum || *backSum != image_.backup_.original) {
        RestoreLog().Warning("{}: not the original after its restore; its backup stays", path);
        return;
    }
    if (util::Error error = cache->Unbackup(image_.backup_.result, image_.backup_.original, path)) {
        RestoreLog().Warning("{}", error.Text());
        return;
    }
    image_.backup_.path.clear();
    image_.release(released);
}

}  // namespace task
