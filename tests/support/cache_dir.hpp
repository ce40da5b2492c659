#pragma once
// Points the service's CacheDir somewhere else while the object lives.
#include <string>

#include "app/cfg/cfg.hpp"

namespace testing_support {

class CacheDirIs {
public:
    explicit CacheDirIs(std::string dir) : previous_(conf::Config.CacheDir) { conf::Config.CacheDir = std::move(dir); }
    ~CacheDirIs() { conf::Config.CacheDir = previous_; }
    CacheDirIs(const CacheDirIs&) = delete;
    CacheDirIs& operator=(const CacheDirIs&) = delete;

private:
    std::string previous_;
};

}  // namespace testing_support
