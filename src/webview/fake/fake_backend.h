#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webview/app.h"
#include "webview/backend_app.h"

namespace vpn::webview::fake {

struct FakeOptions {
    std::vector<Monitor> monitors{Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
    std::size_t primary = 0;
    // Title bar height in logical pixels of a decorated window.
    double frame_height = 32;
    bool tray_available = true;
};

class FakeApp;

// A runtime in memory: windows are records, the main thread is the one that built it, and its
// queue runs only inside run() or drain(), so tests decide when main-thread work happens. Window
// calls act at once on the calling thread; showing a hidden window runs the Showing handler there
// too, once the window counts as visible, so a state chosen for it meanwhile is not lost.
class FakeRuntime : public Runtime {
public:
    FakeRuntime(AppConfig config, Handlers handlers, FakeOptions options);
    ~FakeRuntime() override;

    App& app() override;
    FakeApp& fake();
    int run(std::function<void(App&, RunEvent&)> on_run_event) override;

private:
    friend Result<std::unique_ptr<FakeRuntime>> build_fake_runtime(AppConfig, Handlers,
                                                                   FakeOptions);
    std::shared_ptr<FakeApp> app_;
};

Result<std::unique_ptr<FakeRuntime>> build_fake_runtime(AppConfig config, Handlers handlers,
                                                        FakeOptions options = {});

class FakeWindow;

// The fake application plus its test driver: page-side calls, user actions and injected faults.
class FakeApp : public BackendApp, public DesktopServices {
public:
    FakeApp(AppConfig config, Handlers handlers, FakeOptions options);

    // App
    const AppConfig& config() const override { return config_; }
    Result<std::shared_ptr<Window>> build_window(const WindowDesc& desc,
                                                 std::optional<bool> shadow) override;
    Result<void> emit_all(std::string_view event, const Json& payload) override;
    Result<void> emit_chosen(std::string_view event, const Json& payload,
                             const WindowChooser& choose) override;
    bool any_window_shown() const override;
    Result<void> build_tray(const TrayDesc& desc) override;
    bool has_tray(std::string_view id) const override;
    bool tray_available() const override;
    Result<void> set_tray_icon(std::string_view id, const RgbaImage& icon) override;
    Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) override;
    std::optional<Rect> tray_rect(std::string_view id) override;
    Result<void> set_menu_text(std::string_view item_id, std::string text) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    std::optional<double> primary_monitor_scale() override;
    bool request_exit(int code) override;
    [[noreturn]] void cleanup_and_exit(int code) override;
    DesktopServices& services() override { return *this; }

    // DesktopServices
    Result<void> reveal_file(std::string_view path) override;
    Result<std::optional<std::string>> save_file_dialog(
        Window* parent, std::string title, std::string suggested_name,
        std::vector<FileFilter> filters = {}) override;

    // Driver. Runs queued main-thread work now; returns how many closures ran.
    std::size_t drain() { return queue_.drain(); }
    // The page of `label` calls a command; the answer arrives once the handler answers.
    std::future<Answer> invoke(std::string_view label, std::string command, Json args);
    // Events the page of `label` received, in order.
    std::vector<std::pair<std::string, Json>> page_events(std::string_view label) const;
    void request_close(std::string_view label);
    // Presents `label` as the active window; the window that had the focus loses it.
    void present(std::string_view label);
    void terminate_content(std::string_view label, std::int64_t reason);
    void fail_navigation(std::string_view label, std::int64_t code);
    void navigate(std::string_view label, std::string url);
    void click_tray(TrayClick click);
    void click_menu(std::string item_id);

    // Faults and injected facts.
    void fail(std::string operation, ErrorCode error);
    void set_monitors(std::vector<Monitor> monitors, std::size_t primary);
    void set_tray_rect(std::string_view id, std::optional<Rect> rect);
    void set_tray_available(bool available);
    void set_save_dialog_answer(Result<std::optional<std::string>> answer);
    // Every save dialog shown, with what it was given.
    struct SaveDialogRecord {
        std::string parent;  // the owner window's label, "-" for none
        std::string title;
        std::string suggested_name;
        std::vector<FileFilter> filters;
    };
    std::vector<SaveDialogRecord> save_dialogs() const;

    // Recorded calls, e.g. "main.show", "tray.vpn.tooltip", "reveal_file:/tmp/x".
    std::vector<std::string> calls() const;
    struct TrayRecord {
        TrayDesc desc;
        std::optional<Rect> rect;
    };
    std::optional<TrayRecord> tray(std::string_view id) const;
    std::optional<std::string> menu_text(std::string_view item_id) const;

private:
    friend class FakeWindow;
    friend class FakeRuntime;
    friend Result<std::unique_ptr<FakeRuntime>> build_fake_runtime(AppConfig, Handlers,
                                                                   FakeOptions);

    void record(std::string call) const;
    std::optional<ErrorCode> take_fault(const std::string& operation) const;
    std::shared_ptr<FakeWindow> find(std::string_view label) const;
    void set_focused(FakeWindow* window);
    void dispatch_window_event(const std::shared_ptr<FakeWindow>& window, WindowEvent& event);

    AppConfig config_;
    Handlers handlers_;
    FakeOptions options_;
    std::function<void(App&, RunEvent&)> on_run_event_;
    std::optional<int> exit_code_;

    // Guards the windows' records and everything below; never held with the window table's.
    mutable std::mutex mutex_;
    // Held across one emit_chosen; taken before `mutex_`, never inside it.
    std::mutex emit_chosen_mutex_;
    std::map<std::string, TrayRecord, std::less<>> trays_;
    std::map<std::string, std::string, std::less<>> menu_texts_;
    mutable std::vector<std::string> calls_;
    mutable std::multimap<std::string, ErrorCode> faults_;
    FakeWindow* focused_ = nullptr;
    Result<std::optional<std::string>> save_answer_{std::optional<std::string>()};
    std::vector<SaveDialogRecord> save_dialogs_;
};

}  // namespace vpn::webview::fake
