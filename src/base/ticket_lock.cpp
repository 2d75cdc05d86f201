#include "base/ticket_lock.h"

#include "base/verify.h"

namespace vpn {

void TicketLock::acquire() {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

bool TicketLock::try_acquire() {
    std::lock_guard lock(mutex_);
    if (next_ticket_ != serving_) {
        return false;
    }
    ++next_ticket_;
    return true;
}

void TicketLock::release() {
    {
        std::lock_guard lock(mutex_);
        // Releasing a free lock would hand the next waiter's turn to nobody.
        VPN_VERIFY(serving_ != next_ticket_);
        ++serving_;
    }
    // Every waiter checks its own ticket; only the next one proceeds.
    turn_.notify_all();
}

std::uint64_t TicketLock::waiting() const {
    std::lock_guard lock(mutex_);
    std::uint64_t taken = next_ticket_ - serving_;
    return taken == 0 ? 0 : taken - 1;
}

}  // namespace vpn
