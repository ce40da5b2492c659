#pragma once
// Sends the service's log to memory for the life of the object, at DEBUG, so
// a test can read what the code under test logged, and wait for a line that
// another thread is about to write.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "app/util/log.hpp"

namespace testing_support {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const;
    // How many lines contain the text.
    int Count(const std::string& text) const;
    // Waits until at least count lines contain the text; false when the
    // timeout passes first.
    bool WaitForCount(const std::string& text, int count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    struct Shared {
        mutable std::mutex mutex;  // guards text
        std::condition_variable written;
        std::string text;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace testing_support
