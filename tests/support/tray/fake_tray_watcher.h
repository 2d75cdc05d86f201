#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vpn::testing {

// Starts a session bus of this test process alone and points DBUS_SESSION_BUS_ADDRESS at it, so
// that tests running side by side never see each other's watcher or icon. Call it before anything
// connects to the session bus; false when no bus daemon could be started.
bool use_private_session_bus();

// A stand-in StatusNotifierWatcher on the session bus: it takes the tray item's registration and
// then reads and clicks the item and its menu as a desktop's tray host would. The reading calls
// block, so make them off the main thread, which serves the item.
class FakeTrayWatcher {
public:
    FakeTrayWatcher();
    ~FakeTrayWatcher();
    FakeTrayWatcher(const FakeTrayWatcher&) = delete;
    FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

    // The bus name is ours.
    bool ready() const { return owned_; }
    // The bus name of the registered item; empty before it registered.
    std::string service();

    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> argb;  // network byte order
    };
    std::optional<Pixmap> icon();
    std::optional<std::string> tooltip();
    std::optional<bool> item_is_menu();
    // Top-level menu entries in order: their ids and labels ("<separator>" for separators).
    std::vector<std::pair<int, std::string>> menu();

    // The user's left click on the icon at a screen point.
    bool activate(int x, int y);
    // The user chooses the menu entry with this label once the menu shows it (within `limit`).
    bool click_menu(const std::string& label,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

    // A property of the item, or nothing when it cannot be read; the caller unrefs it.
    GVariant* property(const char* name);
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args);

private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint owner_ = 0;
    std::atomic<bool> owned_{false};
    std::mutex mutex_;
    std::string service_;
};

// The stand-in watcher with the default main context served by a loop on a thread of its own, for
// tests whose main thread runs none.
class ServedTrayWatcher {
public:
    ServedTrayWatcher();
    ~ServedTrayWatcher();
    ServedTrayWatcher(const ServedTrayWatcher&) = delete;
    ServedTrayWatcher& operator=(const ServedTrayWatcher&) = delete;

    FakeTrayWatcher watcher;

private:
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace vpn::testing
