#pragma once

#include <optional>

#include "base/uuid.h"

namespace vpn {

// The trace id of the host operation running on this thread. One host request runs on one thread
// from start to end, so a thread-local is the task-local value; work a request spawns starts on a
// fresh thread and so starts outside any scope. Scopes nest: the inner one hides the outer until
// it ends.
class TraceScope {
public:
    explicit TraceScope(Uuid trace_id);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    // The innermost scope's id on this thread; none outside every scope.
    static std::optional<Uuid> current();

private:
    std::optional<Uuid> previous_;
};

}  // namespace vpn
