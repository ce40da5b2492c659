#pragma once
// The owner's compression settings: one for everything and one per folder
// (the longest folder that holds an image wins), kept as settings.json in
// the cache folder (0600, written whole: temporary, fsync, rename). Put
// writes before it answers; For only reads memory. One lock guards the
// settings and the write, never held across anything else.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/img/compression_settings.hpp"
#include "app/task/cache.hpp"
#include "app/util/error.hpp"
#include "app/util/result.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {

struct SettingsChoice {
    img::CompressionSettings global;
    // By folder path (clean, absolute, its bytes as they are).
    std::map<std::string, img::CompressionSettings, std::less<>> folders;
    bool operator==(const SettingsChoice&) const = default;
};

// The file's text, and back: an error for a text that is not one of ours.
std::string EncodeSettings(const SettingsChoice& choice);
util::Result<SettingsChoice> DecodeSettings(std::string_view text);

// The settings for an image at path: its longest folder's, else the global ones.
img::CompressionSettings SettingsFor(const SettingsChoice& choice, std::string_view path);

class SettingsBook {
public:
    // cache: none keeps the settings in memory only. Reads what the cache
    // holds; a missing file is the defaults, one that cannot be read or
    // trusted too, with a warning (the next Put replaces it).
    explicit SettingsBook(const Cache* cache);
    // Settings that no file gives or takes: the command's -profile and -strip.
    explicit SettingsBook(img::CompressionSettings fixed);

    SettingsChoice Get() const VELK_EXCLUDES(mutex_);
    img::CompressionSettings For(std::string_view path) const VELK_EXCLUDES(mutex_);
    // Written to the cache first: on failure nothing changes.
    [[nodiscard]] util::Error Put(const SettingsChoice& choice) VELK_EXCLUDES(mutex_);

private:
    const Cache* cache_ = nullptr;
    mutable util::Mutex mutex_;
    SettingsChoice choice_ VELK_GUARDED_BY(mutex_);
};

}  // namespace task
