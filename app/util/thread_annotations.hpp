#pragma once
// Lock annotations that clang's -Wthread-safety checks (other compilers see
// nothing), and the mutex and scoped guards they can see: every class that
// owns a lock uses util::Mutex, marks what it guards with VELK_GUARDED_BY,
// and takes it with util::MutexLock (or util::UniqueLock where a condition
// variable waits on it).
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELK_THREAD_ANNOTATION(x)
#endif

#define VELK_CAPABILITY(x) VELK_THREAD_ANNOTATION(capability(x))
#define VELK_SCOPED_CAPABILITY VELK_THREAD_ANNOTATION(scoped_lockable)
#define VELK_GUARDED_BY(x) VELK_THREAD_ANNOTATION(guarded_by(x))
#define VELK_PT_GUARDED_BY(x) VELK_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELK_REQUIRES(...) VELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELK_EXCLUDES(...) VELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELK_ACQUIRE(...) VELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELK_RELEASE(...) VELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELK_TRY_ACQUIRE(...) VELK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELK_RETURN_CAPABILITY(x) VELK_THREAD_ANNOTATION(lock_returned(x))
#define VELK_NO_THREAD_SAFETY_ANALYSIS VELK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util {

class VELK_CAPABILITY("mutex") Mutex {
public:
    void lock() VELK_ACQUIRE() { mutex_.lock(); }
    void unlock() VELK_RELEASE() { mutex_.unlock(); }
    bool try_lock() VELK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds the mutex for its scope.
class VELK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VELK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VELK_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex for its scope, and lets a std::condition_variable wait on
// it (Wait gives it up while waiting and holds it again on return).
class VELK_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) VELK_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() VELK_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // Gives the mutex up early, before the scope ends.
    void Unlock() VELK_RELEASE() { lock_.unlock(); }

    // The predicate runs with the mutex held; the analysis cannot see through
    // the standard library's wait, so the predicate is not checked either.
    template <typename Predicate>
    void Wait(std::condition_variable& condition, Predicate ready) VELK_NO_THREAD_SAFETY_ANALYSIS {
        condition.wait(lock_, std::move(ready));
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool WaitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate ready) VELK_NO_THREAD_SAFETY_ANALYSIS {
        return condition.wait_until(lock_, deadline, std::move(ready));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout,
                 Predicate ready) VELK_NO_THREAD_SAFETY_ANALYSIS {
        return condition.wait_for(lock_, timeout, std::move(ready));
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace util
