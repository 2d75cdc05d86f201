#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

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

// Tells running programs that a system-wide setting changed, so they reread it. The area names
// the setting ("Environment" after the user Path changed). The result is not reported: nobody can
// act on a program that did not listen.
class SettingChangeBroadcaster {
public:
    virtual ~SettingChangeBroadcaster() = default;
    virtual void broadcast(std::string_view area) = 0;
};

// A Linux session has no such broadcast; new logins read the environment files themselves.
SettingChangeBroadcaster& system_setting_change_broadcaster();

// The running program's own file ("storageUnavailable" when the system cannot say).
Result<std::filesystem::path> current_executable_path();

}  // namespace vpn
