#include <sys/utsname.h>

#include <cstdint>

#include "platform/system.h"

namespace vpn {
namespace {

class LinuxSystemInfo final : public SystemInfo {
public:
    std::string os_version() override {
        utsname names{};
        if (::uname(&names) != 0) {
            return os_version_from_release("");
        }
        return os_version_from_release(names.release);
    }
};

}  // namespace

std::string os_version_from_release(std::string_view release) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (std::size_t part = 0; part < 3; ++part) {
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (at < release.size() && release[at] >= '0' && release[at] <= '9' && digits < 9) {
            value = value * 10 + static_cast<std::uint64_t>(release[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0) {
            break;
        }
        parts[part] = value;
        if (at >= release.size() || release[at] != '.') {
            break;
        }
        ++at;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

SystemInfo& system_info() {
    static LinuxSystemInfo info;
    return info;
}

}  // namespace vpn
