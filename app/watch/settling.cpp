/*
 * Holds each changed file back until a whole settle time has passed with its stamp unchanged. Seen
 * queues a file at the back; Settled takes those due from the front and returns them, queues them
 * again or drops them; NextDue tells when that is next worth calling.
 */
#include "app/watch/settling.hpp"

namespace watch {

void Settling::Seen(const std::string& path, const FileStamp& stamp, Clock::time_point now) {
    // The old place goes first, so a path waits once and the list stays in due order as long as
    // now never runs backwards. With 2 s to settle, a file seen at 0 s and 1.5 s is due at 3.5 s.
    Forget(path);
    order_.push_back(Waiter{path, stamp, now + settle_});
    byPath_.emplace(path, std::prev(order_.end()));
}

void Settling::Forget(const std::string& path) {
    const auto found = byPath_.find(path);
    if (found == byPath_.end()) return;
    order_.erase(found->second);
    byPath_.erase(found);
}

std::vector<std::string> Settling::Settled(Clock::time_point now, const Look& look) {
    std::vector<std::string> settled;
    std::vector<std::pair<std::string, FileStamp>> changed;
    while (!order_.empty() && order_.front().due <= now) {
        Waiter waiter = std::move(order_.front());
        byPath_.erase(waiter.path);
        order_.pop_front();
        const std::optional<FileStamp> stamp = look(waiter.path);
        if (!stamp) continue;
        if (*stamp == waiter.stamp) {
            settled.push_back(std::move(waiter.path));
        } else {
            changed.emplace_back(std::move(waiter.path), *stamp);
        }
    }
    // Put back after the loop: with a settle time of zero they would be due again at once.
    for (auto& [path, stamp] : changed) Seen(path, stamp, now);
    return settled;
}

std::optional<Settling::Clock::time_point> Settling::NextDue() const {
    if (order_.empty()) return std::nullopt;
    return order_.front().due;
}

}  // namespace watch
