#pragma once
// GET /browse?path=ABS[&hidden=1]: the folders inside a folder, for the
// page's folder picker: {"encodedParent":…,"encodedPath":…,"folders":[
// {"encodedPath":…,"images":N,"imagesUnder":M,"name":…},…],"more":false,
// "parent":…|null,"path":…}. "images" counts the images directly inside,
// "imagesUnder" those an include of the folder would add (ImageCounter), with
// "imagesUnderMore":true where the listing's budget ran out first. Hidden
// folders (".name") only with hidden=1, marked "hidden":true. Names and
// paths are text for showing (bytes that are not UTF-8 become U+FFFD); the
// encoded forms hold every byte (PercentEncodePath), to be sent back as they
// are: in /browse's query, and in /include's "encodedPaths". At most
// limits::kMaxBrowseFolders folders, "more" when there are others. Without a
// path it lists the home folder. Folder names and image counts only, never
// what a file holds. Blocks on the file system; no state.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/web/browse_count.hpp"
#include "app/web/context.hpp"
#include "app/web/limits.hpp"

namespace web {

class FolderBrowser {
public:
    // home: where a listing without a path starts.
    explicit FolderBrowser(std::string home, std::size_t maxFolders = limits::kMaxBrowseFolders,
                           CountBudget countBudget = {})
        : home_(std::move(home)), maxFolders_(maxFolders), countBudget_(countBudget) {}

    void Browse(Context& context) const;

private:
    std::string home_;
    std::size_t maxFolders_;
    CountBudget countBudget_;
};

// A path's bytes with every byte but A-Z a-z 0-9 - . _ ~ / written as %XX:
// fit for a URL's query as it is, and read back byte for byte.
std::string PercentEncodePath(std::string_view path);

// $HOME when it is an absolute path, else the account's home folder, else "/".
std::string HomeFolder();

}  // namespace web
