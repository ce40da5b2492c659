#pragma once
// Tells of the result records written into or removed from a cache's
// results/<size>/ folders, by this process or any other: one inotify
// descriptor on results/ and on each folder in it (folders made later are
// watched, and read, as they appear), read by a thread of its own that sleeps
// in poll until the kernel or Stop wakes it. The listener runs on that
// thread, one call for each record a rename or a removal changes; it may
// block, which only delays the calls after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/task/cache.hpp"
#include "app/util/result.hpp"

namespace task {

struct RecordChange {
    enum class Kind {
        Written,  // a record now stands under this name
        Removed,  // the record of this name is gone
        Lost,     // the kernel dropped events: any record may have changed
    };
    Kind kind = Kind::Written;
    std::int64_t size = 0;  // the result's size (its folder), not for Lost
    std::string hash;       // the result's hash (its record's name), not for Lost
};

class RecordWatcher {
public:
    using Listener = std::function<void(const RecordChange&)>;

    // Watches the cache's results folder (made when missing) and every
    // folder in it before it returns; a change made after that is told.
    static util::Result<std::unique_ptr<RecordWatcher>> Start(const Cache& cache, Listener listener);
    // Stop, if it has not been called.
    ~RecordWatcher();
    RecordWatcher(const RecordWatcher&) = delete;
    RecordWatcher& operator=(const RecordWatcher&) = delete;

    // Wakes the thread and waits for it to end (for the listener's call
    // under way, if any). No call after it returns.
    void Stop();

    // How often the thread has gone to sleep, all it had read told: what a
    // test waits on before it shows that nothing is told.
    std::uint64_t Sleeps() const;

    // Made by Start only: nobody else has a State to give.
    struct State;
    explicit RecordWatcher(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

}  // namespace task
