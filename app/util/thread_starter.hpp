#pragma once
// Starting a piece of work on a thread of its own, without letting a system
// that has no thread to give end the process: the caller is told and fails
// that one piece of work (a connection, a compression) instead.
#include <functional>

namespace util {

// Starts work on a new thread; false when no thread could be made.
using ThreadStarter = std::function<bool(std::function<void()> work)>;

// The real one: a detached thread; a failure that escapes work ends the process.
bool StartThread(std::function<void()> work);

}  // namespace util
