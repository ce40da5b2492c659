#pragma once
// Brings a cache that an earlier velk wrote up to the layout of the content
// store: backups named by the base64 of their image's path, with version-1
// records beside them (backup/<name>, backup/<name>.json), become originals
// kept by their hash, result records and verdicts; thumbnails named by path
// go (they are made again). No backup is dropped before its bytes are kept,
// also one whose record cannot be trusted; what cannot be converted now
// stays for the next start. Runs once at start-up, before any compression;
// safe to run again and alongside another velk doing the same.
#include "app/task/content_store.hpp"
#include "app/util/error.hpp"

namespace task {

struct ConversionReport {
    int originalsKept = 0;  // backups now kept by content
    int resultsRemembered = 0;
    int leftForLater = 0;  // entries that could not be converted this time
};

ConversionReport ConvertOldCache(const ContentStore& store);

// Removes what compressions of a velk that has ended left in the cache's work
// folder (it was killed before it could tidy up).
void RemoveStaleWork(const Cache& cache);

}  // namespace task
