#pragma once
// A compression listener for tests that do not care about the events.
#include <memory>

#include "app/task/task_manager.hpp"

namespace testing_support {

class IgnoredEvents final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressSuccess(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressFailed(const std::shared_ptr<task::TaskImage>&, const util::Error&, task::FailureReason) override {}
};

inline IgnoredEvents& NoEvents() {
    static IgnoredEvents events;
    return events;
}

}  // namespace testing_support
