#pragma once

#include "base/error_code.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

// Records a failed operation's code as the state's error ("cancelled" leaves it null) and brings
// the phase up to date. "signInRequired" also forgets the session and signs out locally;
// "authenticationTimedOut" drops the pending sign-in. Failures to save are ignored: the state in
// memory is what the user sees, and the next save writes it. Takes the vault lock first, then the
// state lock, never both at once; the caller must hold neither.
void apply_host_error(Host& host, const HostDependencies& dependencies, ErrorCode code);

}  // namespace vpn
