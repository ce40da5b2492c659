#pragma once
// The system calls through which the service writes files: each is retried on
// EINTR and a failure comes back as an Error naming the step and the file
// ("fsync /photos/.velk-12-ab.tmp: input/output error"). They are also the
// seam through which a test makes one step fail, to see what a failure there
// leaves behind; outside tests that costs one relaxed atomic load a call.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "app/util/result.hpp"

namespace util::sys {

enum class Call { Open, Write, Fsync, Rename, Link };

// open(2) with O_CLOEXEC added.
Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);
// openat(2) with O_CLOEXEC added; shownPath names the file in errors.
Result<Fd> OpenAt(int folder, const std::string& name, int flags, mode_t mode, const std::string& shownPath);
// Writes every byte.
[[nodiscard]] Error WriteAll(int fd, std::string_view bytes, const std::string& shownPath);
// Flushes the file's data to disk.
[[nodiscard]] Error Fsync(int fd, const std::string& shownPath);
[[nodiscard]] Error RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                             const std::string& shownPath);
// linkat(2), never following a link; a name that is taken is EEXIST.
[[nodiscard]] Error LinkAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                           const std::string& shownPath);

// The errno a test has asked this call on this file to fail with; 0 when none.
int InjectedErrno(Call call, std::string_view path);

// For tests: while it lives, every `call` on a file whose path contains
// pathPart fails with errnum, before the system is asked. One at a time.
class InjectedFailure {
public:
    InjectedFailure(Call call, int errnum, std::string pathPart);
    ~InjectedFailure();
    InjectedFailure(const InjectedFailure&) = delete;
    InjectedFailure& operator=(const InjectedFailure&) = delete;

    // How many calls it has failed.
    int Hits() const { return hits_.load(); }

private:
    friend int InjectedErrno(Call call, std::string_view path);
    const Call call_;
    const int errnum_;
    const std::string pathPart_;
    std::atomic<int> hits_{0};
};

}  // namespace util::sys
