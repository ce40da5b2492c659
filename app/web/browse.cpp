/*
 * Answers the folder picker by turning a requested path into a JSON list of its subfolders with
 * image counts. Browse settles on a folder, lists it, maps a failed listing to an HTTP status,
 * then counts the images below each entry with one shared ImageCounter, so early entries can use
 * up the budget of later ones. Paths go out both as text and percent-encoded, since the JSON
 * writer replaces bytes that are not UTF-8.
 */
#include "app/web/browse.hpp"

#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/util/folder_listing.hpp"
#include "app/util/slash_path.hpp"

namespace web {
namespace {

void Refuse(Context& context, unsigned status, std::string_view error) {
    context.JSON(status, nlohmann::json{{"error", error}});
}

}  // namespace

std::string PercentEncodePath(std::string_view path) {
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes from
        // 0x80 up. The path "/a b" comes out as "/a%20b".
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += c;
        } else {
            encoded += fmt::format("%{:02X}", byte);
        }
    }
    return encoded;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The strings of entry point into buffer, so pw_dir is copied into the returned string before
    // buffer goes. A failed lookup, including one for which buffer is too small, ends at "/".
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/";
}

void FolderBrowser::Browse(Context& context) const {
    const std::optional<std::string> asked = context.Query("path");
    const std::string wanted = asked && !asked->empty() ? *asked : home_;
    if (!wanted.starts_with('/')) {
        Refuse(context, 400, "path must be absolute");
        return;
    }
    const std::string path = util::CleanSlashPath(wanted);
    const bool withHidden = context.Query("hidden") == "1";
    const auto listed = util::ListSubfolders(path, maxFolders_, withHidden);
    if (!listed) {
        switch (listed.Error().Code().value()) {
            case ENOENT: Refuse(context, 404, "folder not found"); return;
            case ENOTDIR: Refuse(context, 404, "not a folder"); return;
            case EACCES:
            case EPERM: Refuse(context, 403, "permission denied"); return;
            default: Refuse(context, 500, listed.Error().Text()); return;
        }
    }
    nlohmann::json folders = nlohmann::json::array();
    // The time budget starts here, after the folder itself has been listed.
    ImageCounter counter(countBudget_);
    for (const auto& folder : listed->folders) {
        // The root already ends in a slash: without this case its child "usr" would become
        // "//usr".
        const std::string child = (path == "/" ? "" : path) + "/" + folder.name;
        const ImagesUnder under = counter.Count(child);
        // A negative count marks a folder that could not be read; it is sent as 0, with "readable"
        // false.
        nlohmann::json entry{{"name", folder.name},
                             {"encodedPath", PercentEncodePath(child)},
                             {"images", folder.images < 0 ? 0 : folder.images},
                             {"imagesUnder", under.images}};
        if (under.more) entry["imagesUnderMore"] = true;
        if (folder.hidden) entry["hidden"] = true;
        // The person sees the folder, and why entering it will not work.
        if (folder.images < 0) entry["readable"] = false;
        folders.push_back(std::move(entry));
    }
    nlohmann::json parent = nullptr;
    nlohmann::json encodedParent = nullptr;
    if (path != "/") {
        // For "/a/b" the last slash is at 2 and the parent is "/a". For "/a" it is at 0, where
        // cutting would leave an empty string, so "/" is used. The root keeps null.
        const auto slash = path.find_last_of('/');
        const std::string above = slash == 0 ? std::string("/") : path.substr(0, slash);
        parent = above;
        encodedParent = PercentEncodePath(above);
    }
    const bool large = listed->more;
    context.JSON(200, nlohmann::json{{"path", path},
                                     {"encodedPath", PercentEncodePath(path)},
                                     {"parent", parent},
                                     {"encodedParent", encodedParent},
                                     {"more", listed->more},
                                     {"folders", std::move(folders)}});
    // Reading a folder of that many names takes megabytes that the allocator
    // would otherwise keep for the life of the service.
    if (large) ::malloc_trim(0);
}

}  // namespace web
