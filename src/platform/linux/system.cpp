/*
 * Supplies the Linux answers for the system's version, its setting-change broadcast and the
 * running program's path. A failed uname goes through the same parser as a real release, so the
 * version text has three numbers either way. Broadcasting does nothing here. Both accessors return
 * function-local statics, built on first use and shared by later callers.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "base/verify.h"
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

class LinuxSettingChangeBroadcaster final : public SettingChangeBroadcaster {
public:
    void broadcast(std::string_view) override {}
};

}  // namespace

// Missing parts stay 0: "6.8.0-45-generic" gives "6.8.0", "6.1-rc3" gives "6.1.0" and empty text
// gives "0.0.0".
std::string os_version_from_release(std::string_view release) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (std::size_t part = 0; part < 3; ++part) {
        std::uint64_t value = 0;
        std::size_t digits = 0;
        // Stopping at nine digits keeps the value from overflowing; a tenth digit is not a dot, so
        // it ends the parse.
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

SettingChangeBroadcaster& system_setting_change_broadcaster() {
    static LinuxSettingChangeBroadcaster broadcaster;
    return broadcaster;
}

Result<std::filesystem::path> current_executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return codes::storage_unavailable;
        }
        // A full buffer may mean a cut name: grow and read again.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            // readlink writes no terminating NUL, so the length must come from n.
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
        }
        // The size doubles from 4096; a read that still fills 65536 bytes gives up.
        if (buffer.size() >= (1u << 16)) {
            return codes::storage_unavailable;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vpn
