#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vpn {

namespace {

class SystemRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        // The kernel may return fewer bytes than asked (large requests, signals), so loop.
        while (done < out.size()) {
            ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return codes::storage_unavailable;
            }
            if (got == 0) {
                return codes::storage_unavailable;
            }
            done += static_cast<std::size_t>(got);
        }
        return ok();
    }
};

}  // namespace

RandomSource& system_random() {
    // Never destroyed: detached writer threads may still use it while the process exits.
    static auto* source = new SystemRandom;
    return *source;
}

}  // namespace vpn
