#pragma once

#include "base/clock.h"
#include "base/random.h"

namespace vpn {

// The system clocks and random source for the process-wide journals. The detached writers may
// still run while static objects are destroyed at exit, so these are never destroyed.
WallClock& lasting_wall_clock();
MonotonicClock& lasting_monotonic_clock();
RandomSource& lasting_random();

}  // namespace vpn
