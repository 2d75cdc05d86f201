/*
 * Closes descriptors for their owner, skipping negative values.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vpn {

void UniqueFd::reset(int fd) {
    // Resetting to the number already held must not close it.
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool UniqueFd::close() {
    if (fd_ < 0) {
        return false;
    }
    // Cleared first, so the destructor cannot close a reused number.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR;
}

}  // namespace vpn
