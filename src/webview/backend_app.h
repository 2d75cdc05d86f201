#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"
#include "webview/main_queue.h"

namespace vpn::webview {

// An application's windows by label, in the order they were built. Its lock is taken last and
// held only for the table itself, never while a window or a handler runs.
class WindowTable {
public:
    std::shared_ptr<Window> find(std::string_view label) const;
    std::vector<std::shared_ptr<Window>> in_order() const;
    // False, and nothing added, when the label is taken.
    bool add(std::string label, std::shared_ptr<Window> window);
    void remove(std::string_view label);
    // Empties the table and hands back what it held, in order.
    std::vector<std::shared_ptr<Window>> take_all();

private:
    std::vector<std::shared_ptr<Window>> in_order_locked() const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
    std::vector<std::string> order_;
};

// What every backend's application does alike: the window table behind `window` and `windows`,
// and the main-thread queue behind `post_main`, `run_main_sync` and `on_main_thread`. The queue
// belongs to the thread that built the application.
class BackendApp : public App {
public:
    std::shared_ptr<Window> window(std::string_view label) const override {
        return table_.find(label);
    }
    std::vector<std::shared_ptr<Window>> windows() const override { return table_.in_order(); }
    bool post_main(std::function<void()> task) override { return queue_.post(std::move(task)); }
    Result<void> run_main_sync(std::function<void()> task) override {
        return queue_.run_sync(std::move(task));
    }
    bool on_main_thread() const override { return queue_.on_main_thread(); }

protected:
    MainQueue queue_;
    WindowTable table_;
};

}  // namespace vpn::webview
