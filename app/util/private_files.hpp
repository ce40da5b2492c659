#pragma once
// Folders and files that only our account may read: the cache folder and what
// it holds (backups, records, thumbnails, the access token, the debug log).
// A folder we make is 0700 and a file 0600, made with O_EXCL and never through
// a symbolic link; one that exists already must be a real one of ours. Blocks
// on the file system only.
#include <string>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "app/util/result.hpp"

namespace util {

struct PrivateFolder {
    Fd fd;  // the folder itself, for the *at calls
    std::string path;
};

// Opens the folder at path (links on the way followed: a user may keep the
// cache on another disk), making it 0700, and its missing parents as any
// folder, when it is missing. It must be a folder of ours, and is made 0700
// when others may enter it; a shared folder that is sticky (like /tmp) is
// taken as it is, since what we keep in it is private item by item.
Result<PrivateFolder> OpenPrivateFolder(const std::string& path);

// Opens the folder name inside parent, never through a link, making it 0700
// when missing. It must be ours and writable by nobody else; one that others
// may only read or enter is made 0700.
Result<PrivateFolder> OpenPrivateSubfolder(const PrivateFolder& parent, const std::string& name);

// What to do with a file of ours whose mode lets others in.
enum class LooseFile { Tighten, Refuse };

// Opens name in folder with flags (O_NOFOLLOW and O_CLOEXEC added). A file
// that exists must be a regular file of ours; one whose mode is not 0600 is
// made 0600 or refused, as loose says. With O_CREAT a missing file is made
// 0600 with O_EXCL, whatever the umask.
Result<Fd> OpenPrivateFile(const PrivateFolder& folder, const std::string& name, int flags, LooseFile loose);

// Makes name in folder anew (0600, O_EXCL, for reading and writing): a file left there
// before (a temporary of a run that stopped) is removed first, never followed.
Result<Fd> CreateFreshPrivateFile(const PrivateFolder& folder, const std::string& name);

// The folder's path joined with name, for messages.
std::string ShownPath(const PrivateFolder& folder, const std::string& name);

}  // namespace util
