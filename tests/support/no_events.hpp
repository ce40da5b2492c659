#pragma once
// A compression listener for tests that do not care about the events.
#include <memory>

#include "app/task/task_manager.hpp"

namespace testing_support {

class IgnoredEvents final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport&) override {}
};

inline IgnoredEvents& NoEvents() {
    static IgnoredEvents events;
    return events;
}

}  // namespace testing_support
