/*
 * Holds the compression settings chosen for everything and for single folders, and answers which
 * ones apply to a path. The choice lives in memory under a mutex; with a cache it is also read
 * from a JSON file there at construction and written back by each Put. Encoding and decoding are
 * plain functions that need no book, and a text that does not decode in full is refused whole,
 * never taken in part. A lookup gives the settings of the deepest folder holding the path, or else
 * the global ones.
 */
#include "app/task/settings_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/task/cache_names.hpp"
#include "app/task/content_store.hpp"
#include "app/util/log.hpp"
#include "app/util/private_files.hpp"
#include "app/util/slash_path.hpp"

namespace task {
namespace {

constexpr int kVersion = 1;
// Far beyond the folders a person gives settings of their own.
constexpr off_t kMaxSettingsBytes = off_t{1} << 24;

const util::Logger& BookLog() {
    static const util::Logger logger("settings");
    return logger;
}

nlohmann::json SettingsJson(const img::CompressionSettings& settings) {
    return {{"keepMetadata", settings.keepMetadata}, {"profile", std::string(img::ProfileName(settings.profile))}};
}

std::optional<img::CompressionSettings> SettingsFromJson(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto profile = value.find("profile");
    const auto keep = value.find("keepMetadata");
    // Both fields must be there with the right type: nothing is filled in by default, so a
    // half-written entry is refused rather than guessed at.
    if (profile == value.end() || !profile->is_string() || keep == value.end() || !keep->is_boolean()) {
        return std::nullopt;
    }
    const std::optional<img::Profile> named = img::ProfileNamed(profile->get<std::string>());
    if (!named) return std::nullopt;
    return img::CompressionSettings{*named, keep->get<bool>()};
}

// Whether path lies in folder (or is it), by whole names.
bool Holds(std::string_view folder, std::string_view path) {
    // A bare prefix is not enough: "/a/b" holds "/a/b/c", where the next character is a slash, but
    // not "/a/bc". The root needs its own case because it already ends in the slash, so the
    // character after it is the first of a name.
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace

std::string EncodeSettings(const SettingsChoice& choice) {
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& [path, settings] : choice.folders) {
        nlohmann::json entry = SettingsJson(settings);
        entry["path"] = PathToRecord(path);
        folders.push_back(std::move(entry));
    }
    return nlohmann::json{{"folders", folders}, {"global", SettingsJson(choice.global)}, {"version", kVersion}}.dump() +
           "\n";
}

util::Result<SettingsChoice> DecodeSettings(std::string_view text) {
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    // The parse is told not to throw, so bad JSON comes back as a discarded value. A missing
    // version reads as 0, which never equals kVersion.
    if (value.is_discarded() || !value.is_object() || value.value("version", 0) != kVersion) {
        return util::Error("not settings of this version");
    }
    SettingsChoice choice;
    // A missing "global" becomes a JSON null, which SettingsFromJson refuses as it is no object.
    const std::optional<img::CompressionSettings> global = SettingsFromJson(value.value("global", nlohmann::json()));
    if (!global) return util::Error("no settings for everything");
    choice.global = *global;
    const auto folders = value.find("folders");
    if (folders == value.end() || !folders->is_array()) return util::Error("no list of folders");
    // One bad entry refuses the whole text. When two entries name the same path, the later one
    // wins.
    for (const auto& entry : *folders) {
        const std::optional<img::CompressionSettings> settings = SettingsFromJson(entry);
        const auto path = entry.find("path");
        const std::optional<std::string> bytes = settings && path != entry.end() && path->is_string()
                                                     ? PathFromRecord(path->get<std::string>())
                                                     : std::nullopt;
        if (!bytes || bytes->empty() || bytes->front() != '/') return util::Error("a folder that is not one");
        choice.folders.insert_or_assign(*bytes, *settings);
    }
    return choice;
}

img::CompressionSettings SettingsFor(const SettingsChoice& choice, std::string_view path) {
    // In byte order a folder comes before every path inside it: the last
    // folder at or before path that holds it is the longest.
    const std::string clean = util::CleanSlashPath(path);
    // Stepping back once would not do, since a sibling can sort between a folder and its contents.
    // With "/a", "/a/b" and "/a/b-x" set, "/a/b/c" sorts after "/a/b-x" because '-' comes before
    // '/'; that one does not hold it, the next step back reaches "/a/b", which does, and "/a" is
    // never asked.
    for (auto at = choice.folders.upper_bound(clean); at != choice.folders.begin();) {
        --at;
        if (Holds(at->first, clean)) return at->second;
    }
    return choice.global;
}

// Every failure to read leaves the default choice in place and is logged, except a missing file,
// which is the normal state before a first Put.
SettingsBook::SettingsBook(const Cache* cache) : cache_(cache) {
    if (cache_ == nullptr) return;
    const std::string shown = cache_->FolderPath(cache_names::kSettings);
    const util::Result<CacheFolder> root = cache_->OpenRoot();
    util::Result<util::Fd> file =
        root ? util::OpenPrivateFile(*root, std::string(cache_names::kSettings), O_RDONLY, util::LooseFile::Tighten)
             : util::Result<util::Fd>(root.Error());
    if (!file) {
        if (file.Error().Code() != std::errc::no_such_file_or_directory) {
            BookLog().Warning("{} not read: {}", shown, file.Error().Text());
        }
        return;
    }
    struct stat status {};
    // The size is checked before the buffer of that size is allocated below.
    if (::fstat(file->Get(), &status) != 0 || status.st_size > kMaxSettingsBytes) {
        BookLog().Warning("{} not read: not settings", shown);
        return;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    // A read shorter than the size fstat gave counts as a failure, so a file cut meanwhile is not
    // decoded from a buffer padded with zeros.
    util::Result<SettingsChoice> decoded = util::ReadAt(file->Get(), text, 0) == static_cast<ssize_t>(text.size())
                                               ? DecodeSettings(text)
                                               : util::Result<SettingsChoice>(util::Error("cannot be read"));
    if (!decoded) {
        BookLog().Warning("{} not read: {}", shown, decoded.Error().Text());
        return;
    }
    const util::MutexLock lock(mutex_);
    choice_ = std::move(decoded).Value();
}

SettingsBook::SettingsBook(img::CompressionSettings fixed) { choice_.global = fixed; }

SettingsChoice SettingsBook::Get() const {
    const util::MutexLock lock(mutex_);
    return choice_;
}

// The lock is held for the whole lookup, because SettingsFor walks choice_ by reference while a
// Put could replace it.
img::CompressionSettings SettingsBook::For(std::string_view path) const {
    const util::MutexLock lock(mutex_);
    return SettingsFor(choice_, path);
}

util::Error SettingsBook::Put(const SettingsChoice& choice) {
    // Folder paths are cleaned here as SettingsFor cleans the path it looks up, so the two compare
    // byte for byte. If two spellings clean to one folder, the later in the map's order wins.
    SettingsChoice clean{choice.global, {}};
    for (const auto& [path, settings] : choice.folders)
        clean.folders.insert_or_assign(util::CleanSlashPath(path), settings);
    // Held across the file write too, so that of two Puts at once the one that writes last also
    // sets choice_ last, and file and memory agree. Readers wait for the write meanwhile.
    const util::MutexLock lock(mutex_);
    if (cache_ != nullptr) {
        const util::Result<CacheFolder> root = cache_->OpenRoot();
        if (!root) return root.Error();
        // The file goes first: when it cannot be replaced, the error returns with choice_
        // untouched, and lookups go on with the former settings.
        if (util::Error error = ReplaceCacheFile(*root, std::string(cache_names::kSettings), EncodeSettings(clean))) {
            return error;
        }
    }
    choice_ = std::move(clean);
    return util::Error();
}

}  // namespace task
