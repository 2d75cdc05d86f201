#pragma once

#include <cstdint>

#include "host/host_operation.h"
#include "host/host_state.h"

namespace vpn {

// Queue behind a pending operation instead of being refused.
bool is_always_admitted(HostOperation operation);
// Raise the revision counter when admitted, so work in flight drops its results.
bool is_cancelling(HostOperation operation);

enum class AdmissionOutcome : std::uint8_t {
    // The operation lock is held; release_host_operation must follow.
    Admitted,
    // A cancel with nothing to cancel: answered at once, no counter touched.
    NoOp,
    // Something else is pending; nothing changed.
    Busy,
    // A connect overtaken by a cancelling operation while it waited; nothing is held.
    Cancelled,
};

struct Admission {
    AdmissionOutcome outcome = AdmissionOutcome::Busy;
    // The revision counter once the lock was taken (r1); meaningful only when admitted.
    std::uint64_t revision = 0;
};

// Waits for the operation lock (first come, first served) when the operation is admitted. Takes
// the state lock only briefly, and only for the two cancels; the caller holds no host lock.
// "status" is never admitted: the caller answers it without coming here.
Admission admit_host_operation(Host& host, HostOperation operation);

// The operation lock first, then the pending count: a state rendered right after shows `busy`
// only for operations still waiting or running.
void release_host_operation(Host& host);

}  // namespace vpn
