#include "platform/system.h"

#include <pthread.h>

#include <string>

namespace vpn {

void set_current_thread_name(std::string_view name) {
    // Longer names are refused outright, so cut them to what the kernel keeps.
    std::string kept(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace vpn
