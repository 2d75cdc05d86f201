#pragma once

#include <string>
#include <string_view>

namespace vpn {

// Facts about the running operating system.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // "major.minor.build" in decimal, as reports and the window layer show it.
    virtual std::string os_version() = 0;
};

// The kernel release from uname.
SystemInfo& system_info();

// The leading "major.minor.patch" of a kernel release ("6.1.0-18-amd64" gives "6.1.0"); missing
// numbers read as 0, so the text always has three.
std::string os_version_from_release(std::string_view release);

}  // namespace vpn
