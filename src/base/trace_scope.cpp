/*
 * Keeps one current id per thread; each scope saves the value it replaces and restores it on
 * destruction, so scopes must end in reverse order.
 */
#include "base/trace_scope.h"

namespace vpn {

namespace {
thread_local std::optional<Uuid> current_trace_id;
}  // namespace

TraceScope::TraceScope(Uuid trace_id) : previous_(current_trace_id) {
    current_trace_id = trace_id;
}

TraceScope::~TraceScope() {
    current_trace_id = previous_;
}

std::optional<Uuid> TraceScope::current() {
    return current_trace_id;
}

}  // namespace vpn
