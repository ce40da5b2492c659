#include "app/web/browse.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cfg/slash_path.hpp"
#include "app/util/files.hpp"

namespace web {
namespace {

void Refuse(Context& context, unsigned status, std::string_view error) {
    context.JSON(status, nlohmann::json{{"error", error}});
}

}  // namespace

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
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
    const std::string path = conf::CleanSlashPath(wanted);
    const auto listed = util::ListSubfolders(path);
    if (!listed) {
        switch (listed.Error().Code().value()) {
            case ENOENT:
                Refuse(context, 404, "folder not found");
                return;
            case ENOTDIR:
                Refuse(context, 404, "not a folder");
                return;
            case EACCES:
            case EPERM:
                Refuse(context, 403, "permission denied");
                return;
            default:
                Refuse(context, 500, listed.Error().Text());
                return;
        }
    }
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& folder : *listed) {
        nlohmann::json entry{{"name", folder.name}, {"images", folder.images < 0 ? 0 : folder.images}};
        // The person sees the folder, and why entering it will not work.
        if (folder.images < 0) entry["readable"] = false;
        folders.push_back(std::move(entry));
    }
    nlohmann::json parent = nullptr;
    if (path != "/") {
        const auto slash = path.find_last_of('/');
        parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    context.JSON(200, nlohmann::json{{"path", path}, {"parent", parent}, {"folders", std::move(folders)}});
}

}  // namespace web
