#pragma once
// The threads of a process by the name the system lists them under (comm):
// how a test sees which threads a part of the code holds right now.
#include <sys/types.h>

#include <string_view>

namespace testing_support {

// The threads of pid (0: this process) named name; -1 when the list cannot be read.
int ThreadsNamed(std::string_view name, pid_t pid = 0);

}  // namespace testing_support
