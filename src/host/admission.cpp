/*
 * Decides whether a host operation may start, using the host's pending count, revision counter and
 * operation lock. Ordinary operations get in only when nothing is pending, while the
 * always-admitted ones join the count and wait for the lock. Cancelling ones raise the revision
 * before they wait, so work already running can notice that its results are stale.
 */
#include "host/admission.h"

#include <mutex>

#include "base/verify.h"

namespace vpn {

bool is_always_admitted(HostOperation operation) {
    switch (operation) {
        case HostOperation::SwitchAccount:
        case HostOperation::CancelSignIn:
        case HostOperation::CancelOnboarding:
        case HostOperation::SignOut:
        case HostOperation::Uninstall:
        case HostOperation::Connect:
        case HostOperation::Disconnect:
        case HostOperation::Quit:
            return true;
        default:
            return false;
    }
}

bool is_cancelling(HostOperation operation) {
    return is_always_admitted(operation) && operation != HostOperation::Connect;
}

namespace {

bool is_noop_cancel(Host& host, HostOperation operation) {
    if (operation != HostOperation::CancelSignIn && operation != HostOperation::CancelOnboarding) {
        return false;
    }
    std::lock_guard lock(host.state_lock());
    const Phase phase = host.state().phase;
    if (operation == HostOperation::CancelSignIn) {
        return phase != Phase::SigningIn;
    }
    return phase == Phase::Connected || phase == Phase::Updating || phase == Phase::Restarting ||
           phase == Phase::Uninstalled;
}

}  // namespace

Admission admit_host_operation(Host& host, HostOperation operation) {
    VPN_VERIFY(operation != HostOperation::Status);
    if (is_noop_cancel(host, operation)) {
        return {AdmissionOutcome::NoOp, 0};
    }
    // Read before queueing, so a connect can tell that a cancel arrived while it waited: 4 here
    // and 5 once it has the lock means Cancelled.
    const std::uint64_t before = host.revision_counter().load();
    if (is_always_admitted(operation)) {
        host.pending_counter().fetch_add(1);
    } else {
        // Testing for 0 and claiming the count is one atomic step, so two ordinary operations
        // arriving together can't both pass.
        std::uint64_t idle = 0;
        if (!host.pending_counter().compare_exchange_strong(idle, 1)) {
            return {AdmissionOutcome::Busy, 0};
        }
    }
    if (is_cancelling(operation)) {
        host.revision_counter().fetch_add(1);
    }
    host.operation_lock().acquire();
    const std::uint64_t admitted = host.revision_counter().load();
    if (operation == HostOperation::Connect && admitted != before) {
        release_host_operation(host);
        return {AdmissionOutcome::Cancelled, 0};
    }
    return {AdmissionOutcome::Admitted, admitted};
}

void release_host_operation(Host& host) {
    host.operation_lock().release();
    host.pending_counter().fetch_sub(1);
}

}  // namespace vpn
