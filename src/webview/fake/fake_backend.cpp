/*
 * Plays the web-view layer in memory, with no real windows, trays or dialogs. Most operations
 * first record their name, then fail if a fault was planted for them, and only then touch state,
 * which the app and its windows share under the app's one mutex. Page loads, posted window events,
 * clicks and commands become tasks that FakeRuntime::run executes one after another until an exit
 * code is set. Handlers are called with that mutex released, so they may call back into the app.
 */
#include "webview/fake/fake_backend.h"

#include <cmath>
#include <cstdlib>

#include "webview/errors.h"

namespace vpn::webview::fake {

// A window reduced to its state. Position is the outer top-left corner and size is the content in
// physical pixels; the frame is a strip added on top. Methods call check() before they lock,
// because check() takes the same mutex itself.
class FakeWindow : public Window {
public:
    // label_ is declared before desc_, so it is copied out before desc is moved from.
    FakeWindow(FakeApp& app, WindowDesc desc, bool shadow)
        : app_(app), label_(desc.label), desc_(std::move(desc)), shadow_(shadow) {
        decorated_ = desc_.decorations;
        visible_ = desc_.visible;
        url_ = app_.config_.asset_scheme + "://localhost/" + desc_.url;
        // A new window sits at 0,0, so the monitor there sets its scale: a width of 800 at scale
        // 1.5 becomes 1200 pixels.
        double scale = monitor_at(0, 0).value_or(Monitor{}).scale;
        width_ = std::uint32_t(std::lround(desc_.width * scale));
        height_ = std::uint32_t(std::lround(desc_.height * scale));
    }

    const std::string& label() const override { return label_; }

    // The frame adds height only: content of 600 with a frame of 30 is 630 high outside, and the
    // inner rectangle starts 30 lower.
    Result<Rect> outer_rect() override {
        TRY(check("outer_rect"));
        std::lock_guard lock(app_.mutex_);
        return Rect{x_, y_, width_, height_ + frame_px()};
    }
    Result<Rect> inner_rect() override {
        TRY(check("inner_rect"));
        std::lock_guard lock(app_.mutex_);
        return Rect{x_, y_ + std::int32_t(frame_px()), width_, height_};
    }
    Result<double> scale_factor() override {
        TRY(check("scale_factor"));
        std::lock_guard lock(app_.mutex_);
        return scale();
    }
    Result<std::optional<Monitor>> current_monitor() override {
        TRY(check("current_monitor"));
        std::lock_guard lock(app_.mutex_);
        return monitor_at(x_ + width_ / 2.0, y_ + (height_ + frame_px()) / 2.0);
    }
    Result<bool> is_visible() override {
        TRY(check("is_visible"));
        std::lock_guard lock(app_.mutex_);
        return visible_;
    }
    Result<bool> is_decorated() override {
        TRY(check("is_decorated"));
        std::lock_guard lock(app_.mutex_);
        return decorated_;
    }
    Result<bool> is_focused() override {
        TRY(check("is_focused"));
        std::lock_guard lock(app_.mutex_);
        return app_.focused_ == this;
    }
    // Showing is dispatched directly, before show() returns, and only on the change from hidden to
    // visible. A second show() sends nothing, and neither does a window that is no longer in the
    // table.
    Result<void> show() override {
        TRY(check("show"));
        bool was_hidden = false;
        {
            std::lock_guard lock(app_.mutex_);
            was_hidden = !visible_;
            visible_ = true;
        }
        if (was_hidden) {
            if (auto self = app_.find(label_)) {
                WindowEvent event{WindowEvent::Kind::Showing};
                app_.dispatch_window_event(self, event);
            }
        }
        return ok();
    }
    // Visibility and focus change under one lock, so no reader sees a hidden window that still has
    // the focus. The focus event is posted and arrives later.
    Result<void> hide() override {
        TRY(check("hide"));
        bool lost_focus = false;
        {
            std::lock_guard lock(app_.mutex_);
            visible_ = false;
            if (app_.focused_ == this) {
                app_.focused_ = nullptr;
                lost_focus = true;
            }
        }
        if (lost_focus) {
            post_focus_event(false);
        }
        return ok();
    }
    Result<void> focus() override {
        TRY(check("focus"));
        {
            std::lock_guard lock(app_.mutex_);
            if (!visible_) {
                return ok();  // a hidden window cannot take the focus
            }
        }
        // Called with the lock released, since set_focused takes it again.
        app_.set_focused(this);
        return ok();
    }
    Result<void> unminimize() override { return check("unminimize"); }
    Result<void> center() override {
        TRY(check("center"));
        std::lock_guard lock(app_.mutex_);
        auto monitor = monitor_at(x_ + width_ / 2.0, y_ + height_ / 2.0);
        if (!monitor) {
            return ok();
        }
        // The casts to signed keep a window larger than the work area from wrapping round; it gets
        // a negative offset instead. For a work area of 1920 by 1040 at 0,0, a window of 800 by
        // 600 with a frame of 30 lands at 560,205.
        x_ = monitor->work.x + (std::int32_t(monitor->work.width) - std::int32_t(width_)) / 2;
        y_ = monitor->work.y +
             (std::int32_t(monitor->work.height) - std::int32_t(height_ + frame_px())) / 2;
        return ok();
    }
    Result<void> set_title(std::string title) override {
        TRY(check("set_title"));
        std::lock_guard lock(app_.mutex_);
        desc_.title = std::move(title);
        return ok();
    }
    Result<void> set_decorations(bool on) override {
        TRY(check("set_decorations"));
        std::lock_guard lock(app_.mutex_);
        decorated_ = on;
        return ok();
    }
    Result<void> set_shadow(bool on) override {
        TRY(check("set_shadow"));
        std::lock_guard lock(app_.mutex_);
        shadow_ = on;
        return ok();
    }
    Result<void> set_size_logical(double width, double height) override {
        TRY(check("set_size_logical"));
        // Written as a negated range so that NaN, which fails each comparison, is refused too. The
        // upper bound itself is already too large.
        if (!(width >= 1 && height >= 1 && width < 1e5 && height < 1e5)) {
            return errors::invalid_size;
        }
        {
            std::lock_guard lock(app_.mutex_);
            width_ = std::uint32_t(std::lround(width * scale()));
            height_ = std::uint32_t(std::lround(height * scale()));
        }
        post_event(WindowEvent::Kind::Resized);
        return ok();
    }
    // Moved is posted even when the position stays the same.
    Result<void> set_position(std::int32_t x, std::int32_t y) override {
        TRY(check("set_position"));
        {
            std::lock_guard lock(app_.mutex_);
            x_ = x;
            y_ = y;
        }
        post_event(WindowEvent::Kind::Moved);
        return ok();
    }
    // Keeps no region; the call shows only in the record and can be made to fail.
    Result<void> set_round_region(std::uint32_t, std::uint32_t, std::int32_t) override {
        TRY(check("set_round_region"));
        return ok();
    }
    Result<std::string> current_url() override {
        TRY(check("current_url"));
        std::lock_guard lock(app_.mutex_);
        return url_;
    }
    Result<void> reload() override {
        TRY(check("reload"));
        auto self = app_.find(label_);
        if (self) {
            // The page loads again once the loop runs, as a real view would.
            app_.post_main([&app = app_, self] {
                if (app.handlers_.page_load)
                    app.handlers_.page_load(app, *self);
            });
        }
        return ok();
    }
    // Nothing runs in a page; the event is stored for page_events to return.
    Result<void> emit(std::string_view event, const Json& payload) override {
        TRY(check("emit"));
        std::lock_guard lock(app_.mutex_);
        events_.emplace_back(std::string(event), payload);
        return ok();
    }

    bool shadow() const { return shadow_; }

private:
    friend class FakeApp;

    // For window "main" and operation "show" both the recorded call and the fault key are
    // "main.show". The call is recorded first, so a failing one appears in the record too.
    Result<void> check(const char* operation) {
        app_.record(label_ + "." + operation);
        if (auto fault = app_.take_fault(label_ + "." + operation)) {
            return *fault;
        }
        return ok();
    }
    // Reads the frame flag and the geometry without locking; callers hold the app's mutex.
    std::uint32_t frame_px() const {
        return decorated_ ? std::uint32_t(std::lround(app_.options_.frame_height * scale())) : 0;
    }
    // Depends on where the window is now, so moving it to another monitor changes the result
    // without changing the stored pixel size. Callers hold the app's mutex.
    double scale() const {
        return monitor_at(x_ + width_ / 2.0, y_ + height_ / 2.0).value_or(Monitor{}).scale;
    }
    // A point outside every monitor falls back to the primary one. Nothing is returned only when
    // the primary index is out of range too, as with an empty monitor list.
    std::optional<Monitor> monitor_at(double x, double y) const {
        const auto& monitors = app_.options_.monitors;
        for (const auto& monitor : monitors) {
            if (monitor.full.contains(x, y)) {
                return monitor;
            }
        }
        if (app_.options_.primary < monitors.size()) {
            return monitors[app_.options_.primary];
        }
        return std::nullopt;
    }
    // Looks itself up in the table to get a shared pointer for the task; a window already removed
    // posts nothing. The focused flag has meaning for FocusChanged only.
    void post_event(WindowEvent::Kind kind, bool focused = false) {
        auto self = app_.find(label_);
        if (!self) {
            return;
        }
        app_.post_main([&app = app_, self, kind, focused] {
            WindowEvent event{kind, focused};
            app.dispatch_window_event(self, event);
        });
    }
    void post_focus_event(bool focused) { post_event(WindowEvent::Kind::FocusChanged, focused); }

    FakeApp& app_;
    // Constant, so it can be read without the lock.
    const std::string label_;
    WindowDesc desc_;
    bool shadow_;
    bool decorated_ = true;
    bool visible_ = false;
    // Outer top-left corner, frame included.
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    // Content size in physical pixels, frame excluded.
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::string url_;
    std::vector<std::pair<std::string, Json>> events_;
};

FakeApp::FakeApp(AppConfig config, Handlers handlers, FakeOptions options)
    : config_(std::move(config)), handlers_(std::move(handlers)), options_(std::move(options)) {}

void FakeApp::record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// A fault is used up by the call it fails, so the next call of that operation goes through.
std::optional<ErrorCode> FakeApp::take_fault(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(operation);
    if (it == faults_.end()) {
        return std::nullopt;
    }
    ErrorCode error = it->second;
    faults_.erase(it);
    return error;
}

// The downcast relies on the table holding FakeWindow objects, which is what build_window adds.
std::shared_ptr<FakeWindow> FakeApp::find(std::string_view label) const {
    return std::static_pointer_cast<FakeWindow>(table_.find(label));
}

// A shadow value given here overrides the one in the description.
Result<std::shared_ptr<Window>> FakeApp::build_window(const WindowDesc& desc,
                                                      std::optional<bool> shadow) {
    record("build_window:" + desc.label);
    if (auto fault = take_fault("build_window")) {
        return *fault;
    }
    auto window = std::make_shared<FakeWindow>(*this, desc, shadow.value_or(desc.shadow));
    // On a duplicate label the new window is dropped before any page load is posted, and the
    // existing one stays as it was.
    if (!table_.add(desc.label, window)) {
        return errors::window_exists;
    }
    // Centering goes through check() as well, so it is recorded; its result is ignored and cannot
    // fail the build.
    if (desc.center) {
        (void)window->center();
    }
    // The page loads once the loop runs, as a real view would.
    post_main([this, window] {
        if (handlers_.page_load) {
            handlers_.page_load(*this, *window);
        }
    });
    return std::shared_ptr<Window>(window);
}

// Stops at the first window that fails; windows before it have already received the event.
Result<void> FakeApp::emit_all(std::string_view event, const Json& payload) {
    record("emit_all:" + std::string(event));
    if (auto fault = take_fault("emit_all")) {
        return *fault;
    }
    for (auto& window : windows()) {
        TRY(window->emit(event, payload));
    }
    return ok();
}

Result<void> FakeApp::emit_chosen(std::string_view event, const Json& payload,
                                  const WindowChooser& choose) {
    record("emit_chosen:" + std::string(event));
    if (auto fault = take_fault("emit_chosen")) {
        return *fault;
    }
    // Choices and deliveries of one call stay together, as in the one trip to the main thread.
    std::lock_guard chosen(emit_chosen_mutex_);
    for (auto& window : windows()) {
        auto& fake = static_cast<FakeWindow&>(*window);
        bool visible = false;
        {
            // The lock covers only the read of the flag, because the chooser may call window
            // methods that take it themselves.
            std::lock_guard lock(mutex_);
            visible = fake.visible_;
        }
        if (choose(fake, visible)) {
            TRY(fake.emit(event, payload));
        }
    }
    return ok();
}

bool FakeApp::any_window_shown() const {
    // The window list is copied first; the flags are then read under a single lock, so they belong
    // to one moment.
    const auto all = table_.in_order();
    std::lock_guard lock(mutex_);
    for (const auto& window : all) {
        if (static_cast<FakeWindow&>(*window).visible_) {
            return true;
        }
    }
    return false;
}

Result<void> FakeApp::build_tray(const TrayDesc& desc) {
    record("build_tray:" + desc.id);
    if (auto fault = take_fault("build_tray")) {
        return *fault;
    }
    // The icon is checked before the id, so a bad icon on a duplicate id reports invalid_image.
    if (!desc.icon.valid()) {
        return errors::invalid_image;
    }
    std::lock_guard lock(mutex_);
    if (trays_.count(desc.id)) {
        return errors::tray_exists;
    }
    // A tray has no rectangle until set_tray_rect gives it one.
    trays_[desc.id] = TrayRecord{desc, std::nullopt};
    // Menu texts of all trays share one map, so an id used again by a later tray overwrites the
    // earlier text. Separators get no entry and cannot be renamed.
    for (const auto& entry : desc.menu) {
        if (!entry.separator) {
            menu_texts_[entry.id] = entry.text;
        }
    }
    return ok();
}

// This query is recorded, unlike tray_available and tray_rect.
bool FakeApp::has_tray(std::string_view id) const {
    record("has_tray:" + std::string(id));
    std::lock_guard lock(mutex_);
    return trays_.count(id) > 0;
}

bool FakeApp::tray_available() const {
    std::lock_guard lock(mutex_);
    return options_.tray_available;
}

// The recorded name carries the tray id, as in "tray.main.icon", while the fault key is plain
// "set_tray_icon" and hits whichever tray is changed next.
Result<void> FakeApp::set_tray_icon(std::string_view id, const RgbaImage& icon) {
    record("tray." + std::string(id) + ".icon");
    if (auto fault = take_fault("set_tray_icon")) {
        return *fault;
    }
    if (!icon.valid()) {
        return errors::invalid_image;
    }
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) {
        return errors::tray_not_found;
    }
    it->second.desc.icon = icon;
    return ok();
}

Result<void> FakeApp::set_tray_tooltip(std::string_view id, std::string tooltip) {
    record("tray." + std::string(id) + ".tooltip");
    if (auto fault = take_fault("set_tray_tooltip")) {
        return *fault;
    }
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) {
        return errors::tray_not_found;
    }
    it->second.desc.tooltip = std::move(tooltip);
    return ok();
}

// Empty both for an unknown tray and for one without a rectangle.
std::optional<Rect> FakeApp::tray_rect(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? std::nullopt : it->second.rect;
}

// Recorded as "menu.quit.text" for item "quit", but made to fail under the key "set_menu_text".
Result<void> FakeApp::set_menu_text(std::string_view item_id, std::string text) {
    record("menu." + std::string(item_id) + ".text");
    if (auto fault = take_fault("set_menu_text")) {
        return *fault;
    }
    std::lock_guard lock(mutex_);
    auto it = menu_texts_.find(item_id);
    if (it == menu_texts_.end()) {
        return errors::menu_item_not_found;
    }
    it->second = std::move(text);
    return ok();
}

std::vector<Monitor> FakeApp::monitors() {
    std::lock_guard lock(mutex_);
    return options_.monitors;
}

// An index past the end of the list stands for having no primary monitor.
std::optional<Monitor> FakeApp::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (options_.primary < options_.monitors.size()) {
        return options_.monitors[options_.primary];
    }
    return std::nullopt;
}

std::optional<double> FakeApp::primary_monitor_scale() {
    auto primary = primary_monitor();
    return primary ? std::optional(primary->scale) : std::nullopt;
}

// The decision falls later, inside the loop: the run-event callback sees the request first and may
// set prevented. The return value only tells what post_main reported, not whether the exit will
// happen.
bool FakeApp::request_exit(int code) {
    record("request_exit:" + std::to_string(code));
    return post_main([this, code] {
        RunEvent event{RunEvent::Kind::ExitRequested, code};
        if (on_run_event_) {
            on_run_event_(*this, event);
        }
        // A code that is already set is kept. Once it is set, run() leaves its loop after the
        // current task.
        if (!event.prevented && !exit_code_) {
            exit_code_ = code;
        }
    });
}

void FakeApp::cleanup_and_exit(int code) {
    record("cleanup_and_exit:" + std::to_string(code));
    // Ends the whole process, so run() does not return and sends no Exit event.
    std::exit(code);
}

Result<void> FakeApp::reveal_file(std::string_view path) {
    record("reveal_file:" + std::string(path));
    if (auto fault = take_fault("reveal_file")) {
        return *fault;
    }
    return ok();
}

// Answers at once with the prepared result and looks up no planted fault; a failure has to come
// from set_save_dialog_answer. A null parent is recorded as "-".
Result<std::optional<std::string>> FakeApp::save_file_dialog(Window* parent, std::string title,
                                                             std::string suggested_name,
                                                             std::vector<FileFilter> filters) {
    std::string owner = parent ? parent->label() : std::string("-");
    record("save_file_dialog:" + owner + ":" + title + ":" + suggested_name);
    std::lock_guard lock(mutex_);
    // The strings are moved only now because the record line above still needed them.
    save_dialogs_.push_back(
        {std::move(owner), std::move(title), std::move(suggested_name), std::move(filters)});
    return save_answer_;
}

std::vector<FakeApp::SaveDialogRecord> FakeApp::save_dialogs() const {
    std::lock_guard lock(mutex_);
    return save_dialogs_;
}

std::future<Answer> FakeApp::invoke(std::string_view label, std::string command, Json args) {
    // Shared because the sink is a std::function, which must be copyable, and a promise is not.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // set_value throws when called twice; the Resolver's single delivery rules that out. If the
    // handler drops its copies unanswered, the future still gets the rejection from the Resolver's
    // state.
    Resolver resolver([promise](Answer answer) { promise->set_value(std::move(answer)); });
    // An unknown label gives a null caller, and the command is still passed to the handler.
    auto caller = find(label);
    post_main([this, caller, command = std::move(command), args = std::move(args), resolver] {
        std::string name = command;
        bool known = handlers_.command &&
                     handlers_.command(*this, Invocation{command, args, caller, resolver});
        // A handler that answers and yet returns false keeps its answer, since this second one is
        // absorbed.
        if (!known) {
            resolver.reject(unknown_command_prefix + name);
        }
    });
    return future;
}

// An unknown label and a window without events both give an empty list.
std::vector<std::pair<std::string, Json>> FakeApp::page_events(std::string_view label) const {
    auto window = find(label);
    if (!window) {
        return {};
    }
    std::lock_guard lock(mutex_);
    return window->events_;
}

// The event is passed by reference so that the caller can read back what the handler set, such as
// close_prevented.
void FakeApp::dispatch_window_event(const std::shared_ptr<FakeWindow>& window, WindowEvent& event) {
    if (handlers_.window_event) {
        handlers_.window_event(*this, *window, event);
    }
}

void FakeApp::request_close(std::string_view label) {
    auto window = find(label);
    if (!window) {
        return;
    }
    post_main([this, window] {
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        dispatch_window_event(window, event);
        // A prevented close leaves the window in the table with its focus unchanged.
        if (event.close_prevented) {
            return;
        }
        {
            // focused_ is a raw pointer, so it is cleared before the table gives up the window;
            // otherwise it could point to a destroyed one. No focus event is sent for this.
            std::lock_guard lock(mutex_);
            if (focused_ == window.get()) {
                focused_ = nullptr;
            }
        }
        table_.remove(window->label());
    });
}

// The switch is made under the lock and the events are posted after it, loss before gain. Focusing
// the window that already has the focus posts nothing, and null just clears it.
void FakeApp::set_focused(FakeWindow* window) {
    FakeWindow* previous;
    {
        std::lock_guard lock(mutex_);
        previous = focused_;
        focused_ = window;
    }
    if (previous == window) {
        return;
    }
    if (previous) {
        previous->post_focus_event(false);
    }
    if (window) {
        window->post_focus_event(true);
    }
}

// Showing comes first because focus() does nothing on a hidden window. Failures of either step are
// ignored.
void FakeApp::present(std::string_view label) {
    auto window = find(label);
    if (!window) {
        return;
    }
    (void)window->show();
    (void)window->focus();
}

// The label is resolved now but checked in the task, so an unknown one still posts a task that
// does nothing.
void FakeApp::terminate_content(std::string_view label, std::int64_t reason) {
    auto window = find(label);
    post_main([this, window, reason] {
        if (window && handlers_.health) {
            handlers_.health(*this, *window,
                             WebviewHealth{WebviewHealth::Kind::ContentTerminated, reason});
        }
    });
}

void FakeApp::fail_navigation(std::string_view label, std::int64_t code) {
    auto window = find(label);
    post_main([this, window, code] {
        if (window && handlers_.health) {
            handlers_.health(*this, *window,
                             WebviewHealth{WebviewHealth::Kind::NavigationFailed, code});
        }
    });
}

// The address changes at once while the load handler runs later, so after two quick calls both
// loads see the second address.
void FakeApp::navigate(std::string_view label, std::string url) {
    auto window = find(label);
    if (!window) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        window->url_ = std::move(url);
    }
    post_main([this, window] {
        if (handlers_.page_load) {
            handlers_.page_load(*this, *window);
        }
    });
}

void FakeApp::click_tray(TrayClick click) {
    post_main([this, click] {
        if (handlers_.tray_event) {
            handlers_.tray_event(*this, click);
        }
    });
}

// The id is not checked against the known menu items; the handler gets whatever was passed.
void FakeApp::click_menu(std::string item_id) {
    post_main([this, item_id] {
        if (handlers_.menu_event) {
            handlers_.menu_event(*this, item_id);
        }
    });
}

// Window operations are keyed with the label, as in "main.show", and app operations by name alone,
// as in "build_tray". A second fault for a key still waiting is ignored, because emplace keeps the
// first.
void FakeApp::fail(std::string operation, ErrorCode error) {
    std::lock_guard lock(mutex_);
    faults_.emplace(std::move(operation), error);
}

// Windows keep their pixel sizes and get no event; their scale follows the new list at the next
// query.
void FakeApp::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
    std::lock_guard lock(mutex_);
    options_.monitors = std::move(monitors);
    options_.primary = primary;
}

// An unknown tray id is ignored.
void FakeApp::set_tray_rect(std::string_view id, std::optional<Rect> rect) {
    std::lock_guard lock(mutex_);
    if (auto it = trays_.find(id); it != trays_.end()) {
        it->second.rect = rect;
    }
}

void FakeApp::set_tray_available(bool available) {
    std::lock_guard lock(mutex_);
    options_.tray_available = available;
}

// The answer is not used up: each later dialog gets it until another is set.
void FakeApp::set_save_dialog_answer(Result<std::optional<std::string>> answer) {
    std::lock_guard lock(mutex_);
    save_answer_ = std::move(answer);
}

// Returns a copy in call order, which later calls do not change.
std::vector<std::string> FakeApp::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<FakeApp::TrayRecord> FakeApp::tray(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> FakeApp::menu_text(std::string_view item_id) const {
    std::lock_guard lock(mutex_);
    auto it = menu_texts_.find(item_id);
    return it == menu_texts_.end() ? std::nullopt : std::optional(it->second);
}

FakeRuntime::FakeRuntime(AppConfig config, Handlers handlers, FakeOptions options)
    : app_(std::make_shared<FakeApp>(std::move(config), std::move(handlers), std::move(options))) {}

// Others may hold the app longer than the runtime, so the queue is closed here rather than left to
// the app's end.
FakeRuntime::~FakeRuntime() {
    app_->queue_.close();
}

App& FakeRuntime::app() {
    return *app_;
}
FakeApp& FakeRuntime::fake() {
    return *app_;
}

// Runs the tasks on the calling thread. The exit code is tested before each wait, so tasks still
// queued behind the one that set it do not run here.
int FakeRuntime::run(std::function<void(App&, RunEvent&)> on_run_event) {
    app_->on_run_event_ = std::move(on_run_event);
    while (!app_->exit_code_) {
        auto task = app_->queue_.wait_pop();
        if (!task) {
            break;
        }
        (*task)();
    }
    // The loop can also end on an empty pop without a code, which counts as 0.
    int code = app_->exit_code_.value_or(0);
    // Closed before the Exit event, so the callback runs when the loop is already over. Setting
    // prevented at this point has no effect.
    app_->queue_.close();
    RunEvent exit{RunEvent::Kind::Exit, code};
    if (app_->on_run_event_) {
        app_->on_run_event_(*app_, exit);
    }
    return code;
}

Result<std::unique_ptr<FakeRuntime>> build_fake_runtime(AppConfig config, Handlers handlers,
                                                        FakeOptions options) {
    auto runtime = std::unique_ptr<FakeRuntime>(
        new FakeRuntime(std::move(config), std::move(handlers), std::move(options)));
    FakeApp& app = runtime->fake();
    // Configured windows are built before setup runs, so setup can find them; their page loads
    // wait for run(). Descriptions without create are skipped and can be built later.
    for (const auto& desc : app.config_.windows) {
        if (desc.create) {
            // A failure here or in setup returns early and destroys the half-built runtime.
            TRY(app.build_window(desc, std::nullopt));
        }
    }
    if (app.handlers_.setup) {
        TRY(app.handlers_.setup(app));
    }
    return runtime;
}

}  // namespace vpn::webview::fake
