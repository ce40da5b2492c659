/*
 * Decides whether a folder can serve as the cache and words the first check that fails as one
 * line. A look at the path comes first, then OpenPrivateFolder, then checks through the opened
 * descriptor, which hold for the folder really opened even if the path has come to name another
 * meanwhile.
 */
#include "app/util/cache_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/util/private_files.hpp"

namespace util {
namespace {

Error Unusable(const std::string& path, std::string_view why,
               std::string_view advice = "choose another with -cacheDir") {
    return Error(fmt::format("the cache folder {} {} — {}", path, why, advice));
}

Error NotOurs(const std::string& path) {
    return Unusable(path, "belongs to another account", "choose a folder of yours with -cacheDir");
}

}  // namespace

Error CacheFolderProblem(const std::string& path) {
    struct stat status {};
    // Any failure of stat counts as not existing; it only selects "made" in the message below, and
    // opening then finds the actual reason.
    const bool existed = ::stat(path.c_str(), &status) == 0;
    if (existed && !S_ISDIR(status.st_mode)) return Unusable(path, "is not a folder");
    if (existed && status.st_uid != ::geteuid()) return NotOurs(path);
    const Result<PrivateFolder> folder = OpenPrivateFolder(path);
    if (!folder) {
        const std::error_code code = folder.Error().Code();
        return Unusable(path, fmt::format("cannot be {}: {}", existed ? "opened" : "made",
                                          code ? SystemMessage(code.value()) : folder.Error().Text()));
    }
    // A shared sticky folder passes OpenPrivateFolder; as the cache itself it
    // would let another account see which files we keep, and replace them.
    if (::fstat(folder->fd.Get(), &status) != 0) {
        return Unusable(path, fmt::format("cannot be examined: {}", SystemMessage(errno)));
    }
    if (status.st_uid != ::geteuid()) return NotOurs(path);
    // AT_EACCESS tests the effective ids, matching the geteuid checks above. Creating entries in a
    // folder takes both write and search permission.
    if (::faccessat(folder->fd.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return Unusable(path, fmt::format("is not writable: {}", SystemMessage(errno)),
                        "make it writable or choose another with -cacheDir");
    }
    return Error();
}

}  // namespace util
