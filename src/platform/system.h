#pragma once

#include <string_view>

namespace vpn {

// Names the calling thread for debuggers and process listings; the system keeps the first 15
// bytes. Best effort: a failure changes nothing else.
void set_current_thread_name(std::string_view name);

}  // namespace vpn
