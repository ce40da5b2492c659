#pragma once
// Sends the service's log to memory for the life of the object, at DEBUG, so
// a test can read what the code under test logged.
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

private:
    struct Shared {
        mutable std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace testing_support
