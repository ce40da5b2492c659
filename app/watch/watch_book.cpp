/*
 * Keeps the watched folders in memory and in one text file of the cache folder, a header followed
 * by a line for each folder. The constructor loads the file, and one that cannot be read or
 * decoded leaves the list empty. Folders hands out a copy, and Replace swaps the whole list in
 * memory before writing it out.
 */
#include "app/watch/watch_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "app/task/cache_names.hpp"
#include "app/task/line_escape.hpp"
#include "app/util/private_files.hpp"

namespace watch {
namespace {

constexpr std::string_view kFileName = task::cache_names::kWatches;
constexpr std::string_view kHeader = "velk watched folders 1\n";
// A list a person keeps is a few lines; anything far larger was not ours.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 24;

}  // namespace

// A line is the time, a blank and the escaped path, such as "1700000000 /home/pics". The decoder
// cuts at newlines before it unescapes, so the escaping must leave no raw newline in a path.
std::string EncodeWatchedFolders(const WatchedFolders& folders) {
    std::string text(kHeader);
    for (const auto& [path, since] : folders) {
        text += fmt::format("{} ", since);
        task::AppendLineEscaped(text, path);
        text += '\n';
    }
    return text;
}

// All or nothing: one bad line refuses the whole text, while a header alone gives an empty list.
// Only the first blank splits a line, so "100 /a b" gives 100 and "/a b".
util::Result<WatchedFolders> DecodeWatchedFolders(std::string_view text) {
    if (!text.starts_with(kHeader)) return util::Error("not a list of watched folders");
    text.remove_prefix(kHeader.size());
    WatchedFolders folders;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return util::Error("a line without its end");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t blank = line.find(' ');
        std::int64_t since = 0;
        // The number must reach right up to the blank: "12x /a" stops at the x and is refused. A
        // blank at the start needs its own test, since parsing nothing would end exactly there.
        if (blank == std::string_view::npos || blank == 0 ||
            std::from_chars(line.data(), line.data() + blank, since).ptr != line.data() + blank) {
            return util::Error("a line that is not a watched folder");
        }
        std::string path;
        const std::string_view rest = line.substr(blank + 1);
        if (!task::AppendLineUnescaped(path, rest)) return util::Error("a path with a broken escape");
        // Only absolute paths, each once, are written.
        if (!path.starts_with('/') || folders.contains(path)) return util::Error("a line that is not a watched folder");
        folders.emplace(std::move(path), since);
    }
    return folders;
}

WatchBook::WatchBook(const task::Cache& cache) : cache_(cache) {
    const util::Result<task::CacheFolder> root = cache_.OpenRoot();
    const std::string shown = cache_.FolderPath(kFileName);
    util::Result<util::Fd> file =
        root ? util::OpenPrivateFile(*root, std::string(kFileName), O_RDONLY, util::LooseFile::Tighten)
             : util::Result<util::Fd>(root.Error());
    if (!file) {
        // No file yet is the normal first run and passes without a warning.
        if (file.Error().Code() != std::errc::no_such_file_or_directory) {
            log_.Warning("{} not read: {}", shown, file.Error().Text());
        }
        return;
    }
    struct stat status {};
    // The size is checked before a buffer of that size is made; the limit is 16 MiB.
    if (::fstat(file->Get(), &status) != 0 || static_cast<std::size_t>(status.st_size) > kMaxFileBytes) {
        log_.Warning("{} not read: not a list of watched folders", shown);
        return;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    // A read shorter than the size just told counts as a failure, so a cut list is not decoded.
    auto decoded = util::ReadAt(file->Get(), text, 0) == static_cast<ssize_t>(text.size())
                       ? DecodeWatchedFolders(text)
                       : util::Result<WatchedFolders>(util::Error("cannot be read"));
    if (!decoded) {
        log_.Warning("{} not read: {}", shown, decoded.Error().Text());
        return;
    }
    const util::MutexLock lock(mutex_);
    folders_ = std::move(decoded).Value();
}

WatchedFolders WatchBook::Folders() const {
    const util::MutexLock lock(mutex_);
    return folders_;
}

// On an error the new list is already in force in memory and only the file lags behind.
util::Error WatchBook::Replace(WatchedFolders folders) {
    // Two changes written in the other order would leave the older on disk.
    const util::MutexLock writing(writeMutex_);
    // Encoded before the list is moved from.
    std::string text = EncodeWatchedFolders(folders);
    {
        // Held for the swap only, so Folders does not wait for the disk.
        const util::MutexLock lock(mutex_);
        folders_ = std::move(folders);
    }
    const util::Result<task::CacheFolder> root = cache_.OpenRoot();
    if (!root) return root.Error();
    util::Error error = task::ReplaceCacheFile(*root, std::string(kFileName), text);
    if (error) log_.Warning("the list of watched folders was not kept: {}", error.Text());
    return error;
}

}  // namespace watch
