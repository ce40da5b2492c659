/*
 * Each wrapper first asks Injected whether the registered failure matches its call and path. If
 * so, errno is set and the wrapper returns the Error a real failure would give, without making the
 * system call. The registration is one process-wide pointer, published by InjectedFailure's
 * constructor and cleared by its destructor. The path shown in errors is also the one matched.
 */
#include "app/util/sys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace util::sys {
namespace {

// Not owned; null while no failure is registered. Clearing it does not wait for calls in progress,
// so the object must outlive any that may already have loaded the pointer.
std::atomic<InjectedFailure*> injected{nullptr};

// Sets errno as the failing call would have.
bool Injected(Call call, std::string_view path) {
    const int errnum = InjectedErrno(call, path);
    if (errnum == 0) return false;
    errno = errnum;
    return true;
}

}  // namespace

int InjectedErrno(Call call, std::string_view path) {
    // Pairs with the exchange in the constructor: a thread that sees the pointer also sees the
    // members set before it.
    InjectedFailure* failure = injected.load(std::memory_order_acquire);
    if (failure == nullptr || failure->call_ != call) return 0;
    // An empty pathPart is found in every path, so it matches them all.
    if (path.find(failure->pathPart_) == std::string_view::npos) return 0;
    failure->hits_.fetch_add(1);
    return failure->errnum_;
}

InjectedFailure::InjectedFailure(Call call, int errnum, std::string pathPart)
    : call_(call), errnum_(errnum), pathPart_(std::move(pathPart)) {
    // Kept outside the assert, because NDEBUG removes an assert together with its argument.
    [[maybe_unused]] InjectedFailure* before = injected.exchange(this, std::memory_order_acq_rel);
    assert(before == nullptr && "one injected failure at a time");
}

InjectedFailure::~InjectedFailure() { injected.store(nullptr, std::memory_order_release); }

Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
    if (Injected(Call::Open, path)) return Error::FromErrno("open", path, errno);
    for (;;) {
        // Setting close-on-exec within the open leaves no moment when a program started by another
        // thread could inherit the descriptor.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return Error::FromErrno("open", path, errno);
    }
}

Result<Fd> OpenAt(int folder, const std::string& name, int flags, mode_t mode, const std::string& shownPath) {
    if (Injected(Call::Open, shownPath)) return Error::FromErrno("open", shownPath, errno);
    for (;;) {
        const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return Error::FromErrno("open", shownPath, errno);
    }
}

Error WriteAll(int fd, std::string_view bytes, const std::string& shownPath) {
    if (Injected(Call::Write, shownPath)) return Error::FromErrno("write", shownPath, errno);
    // Qualified because the plain name would find this namespace's own WriteAll.
    if (!util::WriteAll(fd, bytes)) return Error::FromErrno("write", shownPath, errno);
    return Error();
}

Error Fsync(int fd, const std::string& shownPath) {
    if (Injected(Call::Fsync, shownPath)) return Error::FromErrno("fsync", shownPath, errno);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return Error::FromErrno("fsync", shownPath, errno);
    }
    return Error();
}

Error RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
               const std::string& shownPath) {
    if (Injected(Call::Rename, shownPath)) return Error::FromErrno("rename", shownPath, errno);
    // An existing target is replaced in one step, where LinkAt would fail. Both folders must be on
    // the same file system.
    if (::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) != 0) {
        return Error::FromErrno("rename", shownPath, errno);
    }
    return Error();
}

Error LinkAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
             const std::string& shownPath) {
    if (Injected(Call::Link, shownPath)) return Error::FromErrno("link", shownPath, errno);
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) {
        return Error::FromErrno("link", shownPath, errno);
    }
    return Error();
}

}  // namespace util::sys
