#pragma once
// What the cache holds, counted, and the removal of what no record needs:
// originals no result record names, thumbnails of bytes the cache knows
// nothing of, and temporaries left by writes that stopped. Pruning holds
// originals/ exclusively (and each results/<size>/ while it tidies it), so
// that it never races a compression keeping an original; while any result
// record cannot be read, no original is removed. Blocks on the file system.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/task/content_store.hpp"
#include "app/util/result.hpp"

namespace task {

struct FileCount {
    int files = 0;
    std::int64_t bytes = 0;
    void Add(std::int64_t size) {
        ++files;
        bytes += size;
    }
};

struct CacheInventory {
    FileCount originals;
    FileCount results;  // result records
    FileCount verdicts;
    FileCount thumbnails;
    FileCount temporaries;  // of writes that stopped, or that are under way
};

// The cache's files by kind; a folder that is not there counts nothing.
CacheInventory TakeInventory(const Cache& cache);
// The originals alone: one status call each.
FileCount OriginalsKept(const Cache& cache);

struct PruneReport {
    struct Removed {
        std::string path;
        std::string why;  // "an original no record names", ...
        std::int64_t bytes = 0;
    };
    std::vector<Removed> removed;
    FileCount originals;
    FileCount thumbnails;
    FileCount temporaries;
    int damagedRecords = 0;  // then every original stayed
};

// Removes what no record needs. A temporary in a folder whose writers hold
// no lock goes only once it is older than staleAfter: it may be a write
// under way.
util::Result<PruneReport> Prune(const ContentStore& store, std::chrono::seconds staleAfter);

}  // namespace task
