/*
 * Runs work on a detached thread and turns the system's refusal to make one into a false return.
 */
#include "app/util/thread_starter.hpp"

#include <system_error>
#include <thread>

#include "app/util/failure.hpp"

namespace util {

bool StartThread(std::function<void()> work) {
    try {
        std::thread([work = std::move(work)] { RunOrDie(work); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace util
