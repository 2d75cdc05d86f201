/*
 * Provides two small fakes for operating-system services: one returns a settable version string,
 * the other keeps a list of broadcast areas. Each guards its data with its own mutex and hands out
 * copies, so a caller's result is unaffected by later changes.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace vpn::testing {

// An operating-system version the test chooses.
class FakeSystemInfo : public SystemInfo {
public:
    explicit FakeSystemInfo(std::string version = "10.0.26100") : version_(std::move(version)) {}

    std::string os_version() override {
        std::lock_guard lock(mutex_);
        return version_;
    }
    void set_os_version(std::string version) {
        std::lock_guard lock(mutex_);
        version_ = std::move(version);
    }

private:
    // Not mutable, unlike the broadcaster's, because os_version is a non-const method.
    std::mutex mutex_;
    std::string version_;
};

// Records every broadcast's area, in order.
class RecordingBroadcaster : public SettingChangeBroadcaster {
public:
    void broadcast(std::string_view area) override {
        std::lock_guard lock(mutex_);
        areas_.emplace_back(area);
    }
    std::vector<std::string> areas() const {
        std::lock_guard lock(mutex_);
        return areas_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> areas_;
};

}  // namespace vpn::testing
