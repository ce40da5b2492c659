/*
 * Redirects the service log into a shared string while a LogCapture lives, then sets it to
 * standard output at Info. Each line written is appended under the mutex and wakes the waiters,
 * which count again. Reading and writing may therefore happen on different threads.
 */
#include "tests/support/log_capture.hpp"

#include <unistd.h>

#include <functional>

namespace testing_support {
namespace {

class SharedWriter final : public util::LogWriter {
public:
    explicit SharedWriter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
    bool Write(std::string_view line) override {
        sink_(line);
        return true;
    }

private:
    std::function<void(std::string_view)> sink_;
};

// Counts a line once however often the text occurs in it, and includes a last line without a
// newline: "ok ok\nok" holds 2 lines with "ok".
int CountLines(const std::string& all, const std::string& text) {
    int count = 0;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\n', start);
        if (all.substr(start, end - start).find(text) != std::string::npos) ++count;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return count;
}

}  // namespace

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
    // The writer holds its own share of the buffer and mutex, so they last as long as it does.
    util::ServiceLog().Configure(util::Level::Debug,
                                 std::make_unique<SharedWriter>([shared = shared_](std::string_view line) {
                                     {
                                         const std::scoped_lock lock(shared->mutex);
                                         shared->text += line;
                                     }
                                     shared->written.notify_all();
                                 }));
}

LogCapture::~LogCapture() {
    util::ServiceLog().Configure(util::Level::Info, std::make_unique<util::FdWriter>(STDOUT_FILENO));
}

std::string LogCapture::Text() const {
    const std::scoped_lock lock(shared_->mutex);
    return shared_->text;
}

int LogCapture::Count(const std::string& text) const { return CountLines(Text(), text); }

bool LogCapture::WaitForCount(const std::string& text, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // Counts on the string directly: Text() would lock the mutex this thread already holds.
    return shared_->written.wait_for(lock, timeout, [&] { return CountLines(shared_->text, text) >= count; });
}

}  // namespace testing_support
