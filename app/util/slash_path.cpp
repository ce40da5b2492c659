/*
 * Cleaning works on the text alone: the path is cut at its slashes, the elements that survive are
 * held as views into the caller's text, and the result is assembled from them at the end. Joining
 * puts a slash between two parts and leaves the rest to cleaning.
 */
#include "app/util/slash_path.hpp"

#include <vector>

namespace util {

std::string CleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> kept;
    // How many leading ".." a relative path keeps: they cannot be cancelled.
    std::size_t unremovable = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // For "a/../../b" the first ".." removes "a", the second is kept and raises
            // unremovable to 1, giving "../b". A rooted path drops a ".." with nothing to remove,
            // so "/../b" becomes "/b".
            if (kept.size() > unremovable) {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(element);
                ++unremovable;
            }
            continue;
        }
        kept.push_back(element);
    }
    std::string cleaned = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) cleaned += '/';
        cleaned += kept[i];
    }
    return cleaned.empty() ? "." : cleaned;
}

std::string JoinSlashPath(std::string_view first, std::string_view second) {
    if (first.empty() && second.empty()) return "";
    if (first.empty()) return CleanSlashPath(second);
    if (second.empty()) return CleanSlashPath(first);
    std::string joined{first};
    joined += '/';
    joined += second;
    return CleanSlashPath(joined);
}

}  // namespace util
