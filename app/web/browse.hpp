#pragma once
// GET /browse?path=ABS: the folders inside a folder, for the page's folder
// picker: {"folders":[{"images":N,"name":…},…],"parent":…|null,"path":…}.
// Without a path it lists the home folder. Folder names and image counts
// only, never what a file holds. Blocks on the file system; no state.
#include <string>

#include "app/web/context.hpp"

namespace web {

class FolderBrowser {
public:
    // home: where a listing without a path starts.
    explicit FolderBrowser(std::string home) : home_(std::move(home)) {}

    void Browse(Context& context) const;

private:
    std::string home_;
};

// $HOME when it is an absolute path, else the account's home folder, else "/".
std::string HomeFolder();

}  // namespace web
