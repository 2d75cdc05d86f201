#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/locked.h"
#include "webview/app.h"

namespace vpn::shell {

inline constexpr std::string_view popover_label = "main";
inline constexpr std::string_view settings_label = "settings";
inline constexpr std::string_view welcome_label = "welcome";
inline constexpr std::string_view tray_id = "vpn";

enum class OnboardingStage { None, Active, Dismissed };

struct OnboardingRecord {
    std::string last_phase;
    bool onboarding_complete = false;
    OnboardingStage stage = OnboardingStage::None;
};

// The shell's window bookkeeping, one per application. Every field has a lock of its own and no
// code holds two of them at once.
struct Ui {
    // Built on demand, hidden until the page first asks for its size.
    Locked<std::vector<std::string>> unfitted_windows;
    // Being built; a second request for the same label waits for the first build.
    Locked<std::vector<std::string>> pending_windows;
    // The tray icon's rectangle at the last left click (physical pixels).
    Locked<std::optional<webview::Rect>> tray_rect;
    // Monotonic instant at which the popover last hid because it lost the focus.
    Locked<std::optional<std::chrono::nanoseconds>> popover_hidden_at;
    Locked<OnboardingRecord> onboarding;
    // Whether `welcome` is in its frameless completion layout.
    Locked<bool> welcome_compact;
};

// Windows 10 proper (build below 22000) from the "major.minor.build" text of `SystemInfo`; later
// systems report major version 10 too. Text of another shape is no Windows 10.
bool is_windows_10(std::string_view os_version);
// Whether the application runs on Windows 10 proper, as its services' `SystemInfo` says.
bool on_windows_10(webview::App& app);

// Shows the window, building it first when it does not exist yet.
void show_surface(webview::App& app, std::string_view label);
// Builds a window from its compiled-in description; runs on a thread of its own.
void create_surface_window(std::shared_ptr<webview::App> app, std::string label);
// The onboarding window while onboarding is under way, else the popover.
void show_primary_surface(webview::App& app);
void show_popover(webview::App& app);
void hide_popover(webview::App& app);
// Places the popover (logical size) beside the tray icon, inside the chosen monitor's work area.
void position_popover(webview::App& app, webview::Window& window, double width, double height);
// Moves the window back inside its monitor's work area.
Result<void> keep_in_work_area(webview::Window& window);
// Sizes the window to the height its page asks for (logical pixels); "forbidden" for a caller
// that may not, otherwise the window operation's own error.
Result<void> fit_window(webview::App& app, webview::Window& window, double height);
void close_completed_onboarding(webview::App& app);
void mark_onboarding_dismissed(webview::App& app);
// The application's window-event handler (main thread).
void on_window_event(webview::App& app, webview::Window& window, webview::WindowEvent& event);

}  // namespace vpn::shell
