/*
 * Answers the commands that web pages send to the native side. dispatch_command picks a handler by
 * name; the handler reads its arguments, checks the calling window where the command demands it,
 * acts, and settles the call through its resolver with a value or an error text. Window fitting,
 * host requests and the diagnostics export do their work in a task started by run_off_main, so
 * those calls can settle after dispatch_command has returned. Shared state comes from the App's
 * Services and ProcessServices, and each task holds a shared_ptr that keeps the App alive.
 */
#include "shell/bridge.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/unicode.h"
#include "base/url.h"
#include "shell/caller_check.h"
#include "shell/process_services.h"
#include "shell/publish.h"
#include "shell/services.h"
#include "shell/windows.h"

namespace vpn::shell {

using webview::App;
using webview::ArgKind;
using webview::Invocation;
using webview::take_arg;

namespace {

// A call without a caller window is never trusted, so code past a successful check may dereference
// call.caller.
bool trusted(App& app, const Invocation& call) {
    return call.caller && is_trusted_caller(app, *call.caller);
}

// Compares the label only and says nothing about trust, which dismiss_onboarding tests separately.
// Without a caller it is false.
bool called_from(const Invocation& call, std::string_view label) {
    return call.caller && call.caller->label() == label;
}

void answer(const Invocation& call, const Result<Json>& result) {
    if (result.has_value())
        call.resolver.resolve(result.value());
    else
        call.resolver.reject(std::string(result.error().text()));
}

// Success carries no value here, so the page's call resolves with null.
void answer(const Invocation& call, const Result<void>& result) {
    if (result.has_value())
        call.resolver.resolve(nullptr);
    else
        call.resolver.reject(std::string(result.error().text()));
}

// An optional argument: absent and null are both none. False when the call was rejected.
bool take_optional_string(const Invocation& call, std::string_view key,
                          std::optional<std::string>& out) {
    // On absence or null, `out` keeps what it held, so callers pass in an empty optional.
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return true;
    if (!it->is_string()) {
        call.resolver.reject(
            webview::argument_error_text(call.command, key, ArgKind::String, false));
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool take_optional_u32(const Invocation& call, std::string_view key,
                       std::optional<std::uint32_t>& out) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return true;
    // A JSON number may be stored as unsigned or signed, and each kind is compared in its own
    // 64-bit type before the narrowing cast. 4294967295 fits; 4294967296, -1 and the
    // floating-point 3.0 are rejected.
    const bool fits =
        it->is_number_unsigned()
            ? it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
            : it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                  it->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits) {
        call.resolver.reject(
            webview::argument_error_text(call.command, key, ArgKind::Integer, false));
        return false;
    }
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return true;
}

// Counts the bytes that start a character by skipping UTF-8 continuation bytes, those of the form
// 10xxxxxx. "Да" is four bytes and counts as 2. The count is meaningful only for valid UTF-8,
// since nothing is validated here.
std::size_t count_scalar_values(std::string_view utf8) {
    std::size_t count = 0;
    for (unsigned char byte : utf8) {
        if ((byte & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

// The task owns copies of the call and of the body, because the handler's reference to the call
// may be gone by the time the task runs. For the same reason a body must capture values, not
// references into the arguments, and must settle the call it is given.
template <class Body>
void run_off_main(App& app, const Invocation& call, Body body) {
    // A task that never starts drops its resolver, which rejects the call.
    (void)spawn_task(app, [call, body = std::move(body)] { body(call); });
}

// The window is hidden before the exit is requested, so it disappears at once whatever the quit
// protocol still has to do. Failures of both steps are ignored and the call still resolves.
void quit_app(App& app, const Invocation& call) {
    if (!trusted(app, call)) {
        call.resolver.reject(std::string(vpn::codes::forbidden.text()));
        return;
    }
    (void)call.caller->hide();
    // The run-event handler turns this into the quit protocol.
    (void)app.request_exit(0);
    call.resolver.resolve(nullptr);
}

void fit_window_command(App& app, const Invocation& call) {
    auto height = take_arg(call, "height", ArgKind::Number);
    if (!height)
        return;
    std::shared_ptr<App> handle = app.shared_from_this();
    run_off_main(app, call, [handle, height = height->get<double>()](const Invocation& later) {
        // fit_window takes the window by reference, so a call without a caller has to end here.
        if (!later.caller) {
            later.resolver.reject(std::string(vpn::codes::forbidden.text()));
            return;
        }
        answer(later, fit_window(*handle, *later.caller, height));
    });
}

void host_request(App& app, const Invocation& call) {
    auto action = take_arg(call, "action", ArgKind::Any);
    if (!action)
        return;
    std::shared_ptr<App> handle = app.shared_from_this();
    // The action is moved into the task, which makes the trust check there, before the action is
    // looked at.
    run_off_main(app, call, [handle, action = std::move(*action)](const Invocation& later) {
        if (!trusted(*handle, later)) {
            later.resolver.reject(std::string(vpn::codes::forbidden.text()));
            return;
        }
        // An authenticated upload and the account's ids are for the export and the reporter
        // only, never for a page.
        if (action.is_object()) {
            auto operation = action.find("operation");
            // Only an exact string match is refused. An action that is not an object, or has no
            // operation, goes on to run_host_operation, which has to judge it.
            if (operation != action.end() &&
                (*operation == "diagnostics" || *operation == "reportDiagnostics")) {
                later.resolver.reject(std::string(vpn::codes::forbidden.text()));
                return;
            }
        }
        auto state = handle->state<Services>().run_host_operation(action);
        if (state.is_error()) {
            later.resolver.reject(std::string(state.error().text()));
            return;
        }
        // The new state is published before the page gets its answer. The order also matters for
        // the value: release_value moves it out of the result, so publishing afterwards would read
        // a moved-from state.
        publish_state(*handle, state.value());
        later.resolver.resolve(std::move(state).release_value());
    });
}

void open_surface(App& app, const Invocation& call) {
    auto label_arg = take_arg(call, "label", ArgKind::String);
    if (!label_arg)
        return;
    const std::string label = label_arg->get<std::string>();
    // The label is limited to the three known windows, so show_surface below only ever receives
    // settings or welcome.
    if (!trusted(app, call) ||
        (label != popover_label && label != settings_label && label != welcome_label)) {
        call.resolver.reject(std::string(vpn::codes::forbidden.text()));
        return;
    }
    // The popover steps aside before another window appears. When it asks for itself, it is hidden
    // here and shown again below.
    if (called_from(call, popover_label))
        (void)call.caller->hide();
    if (label == popover_label) {
        close_completed_onboarding(app);
        show_popover(app);
    } else {
        show_surface(app, label);
    }
    call.resolver.resolve(nullptr);
}

void open_support(App& app, const Invocation& call) {
    auto draft = take_arg(call, "draft", ArgKind::String);
    if (!draft)
        return;
    if (!trusted(app, call)) {
        call.resolver.reject(std::string(vpn::codes::forbidden.text()));
        return;
    }
    // The link is built before the launcher is touched, so a draft that is too long or invalid
    // opens nothing.
    auto url = support_chat_url(app.state<ProcessServices>().support_link,
                                draft->get_ref<const std::string&>());
    if (url.is_error()) {
        call.resolver.reject(std::string(url.error().text()));
        return;
    }
    // The desktop's default handler, through the same launcher the host opens its pages with.
    ProgramLauncher& launcher = *app.state<Services>().launcher;
    // shell_execute follows the Windows ShellExecute convention, where a result above 32 means
    // success and 32 or less is an error.
    if (launcher.shell_execute("open", url.value(), std::nullopt, show_normal) <= 32) {
        call.resolver.reject(std::string(command_codes::open_failed.text()));
        return;
    }
    call.resolver.resolve(nullptr);
}

// Any other window gets a successful answer with nothing hidden.
void dismiss_popover(App& app, const Invocation& call) {
    if (called_from(call, popover_label))
        hide_popover(app);
    call.resolver.resolve(nullptr);
}

void save_diagnostics(App& app, const Invocation& call) {
    auto language = take_arg(call, "language", ArgKind::String);
    if (!language)
        return;
    std::shared_ptr<App> handle = app.shared_from_this();
    run_off_main(app, call,
                 [handle, language = language->get<std::string>()](const Invocation& later) {
                     auto& process = handle->state<ProcessServices>();
                     // The export is an optional hook, and calling it while unset would fail
                     // inside the task, so the page is told it is unavailable instead.
                     if (!process.export_diagnostics) {
                         later.resolver.reject(std::string(vpn::codes::unavailable.text()));
                         return;
                     }
                     // The export checks the caller itself.
                     answer(later, process.export_diagnostics(*handle, later.caller, language));
                 });
}

void agent_integration(App& app, const Invocation& call) {
    auto target_arg = take_arg(call, "target", ArgKind::String);
    if (!target_arg)
        return;
    auto operation_arg = take_arg(call, "operation", ArgKind::String);
    if (!operation_arg)
        return;
    if (!trusted(app, call)) {
        call.resolver.reject(std::string(vpn::codes::forbidden.text()));
        return;
    }
    auto& process = app.state<ProcessServices>();
    const std::string& target = target_arg->get_ref<const std::string&>();
    const std::string& operation = operation_arg->get_ref<const std::string&>();
    // Status is answered before the names are checked, so its target must be a string but may hold
    // any text.
    if (operation == "status") {
        answer(call, process.report_agent_integration_status());
        return;
    }
    const bool known_target = target == "cli" || target == "codex" || target == "claude";
    const bool known_operation = operation == "install" || operation == "remove";
    if (!known_target || !known_operation) {
        call.resolver.reject(std::string(command_codes::invalid_arguments.text()));
        return;
    }
    // Only the three targets combined with install or remove get this far. The command runs
    // directly in the handler, not in a task.
    answer(call, process.run_agent_integration_command(target, operation));
}

// Trust alone is not enough: the settings window or the popover cannot dismiss onboarding on the
// welcome window's behalf.
void dismiss_onboarding(App& app, const Invocation& call) {
    if (!trusted(app, call) || !called_from(call, welcome_label)) {
        call.resolver.reject(std::string(vpn::codes::forbidden.text()));
        return;
    }
    // The dismissal is recorded first, so it stands even if a later step fails. A failed event
    // leaves the window open and a failed hide rejects the call; in both cases no cancel is sent
    // to the host.
    mark_onboarding_dismissed(app);
    if (auto emitted = app.emit_all("onboarding-dismissed", nullptr); emitted.is_error()) {
        call.resolver.reject(std::string(emitted.error().text()));
        return;
    }
    if (auto hidden = call.caller->hide(); hidden.is_error()) {
        call.resolver.reject(std::string(hidden.error().text()));
        return;
    }
    // The host operation runs in a task, and the page is answered without waiting for its outcome.
    std::shared_ptr<App> handle = app.shared_from_this();
    (void)spawn_task(app, [handle] { send_cancel_onboarding(handle); });
    call.resolver.resolve(nullptr);
}

void diagnostic_ui_event(App& app, const Invocation& call) {
    auto event_arg = take_arg(call, "event", ArgKind::String);
    if (!event_arg)
        return;
    std::optional<std::string> asset;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    // The chain stops at the first bad argument, so the call is rejected once and not again for
    // the next one.
    if (!take_optional_string(call, "asset", asset) || !take_optional_u32(call, "line", line) ||
        !take_optional_u32(call, "column", column))
        return;
    if (!trusted(app, call)) {
        call.resolver.reject(std::string(vpn::codes::forbidden.text()));
        return;
    }
    auto& process = app.state<ProcessServices>();
    const std::string& event = event_arg->get_ref<const std::string&>();
    // Asset, line and column are used for jsError alone. The other four events record just their
    // name and the window's label, and an unlisted name is refused rather than recorded.
    if (event == "jsError") {
        process.record_ui_error(std::move(asset), line, column);
    } else if (event == "uiReady" || event == "heartbeat" || event == "resourceError" ||
               event == "unhandledRejection") {
        process.record_ui_event(event, call.caller->label());
    } else {
        call.resolver.reject(std::string(vpn::codes::invalid_request.text()));
        return;
    }
    call.resolver.resolve(nullptr);
}

}  // namespace

// True means that a handler took the call, not that it succeeded or has finished. False leaves the
// call unanswered, which is then up to whoever dispatched it.
bool dispatch_command(App& app, Invocation call) {
    using Handler = void (*)(App&, const Invocation&);
    // The array size must match the entries: a spare slot would hold an empty name and a null
    // handler, and a call with an empty command would then jump to null.
    static constexpr std::array<std::pair<std::string_view, Handler>, 10> commands = {{
        {"quit_app", quit_app},
        {"fit_window", fit_window_command},
        {"host_request", host_request},
        {"open_surface", open_surface},
        {"open_support", open_support},
        {"dismiss_popover", dismiss_popover},
        {"save_diagnostics", save_diagnostics},
        {"agent_integration", agent_integration},
        {"dismiss_onboarding", dismiss_onboarding},
        {"diagnostic_ui_event", diagnostic_ui_event},
    }};
    for (const auto& [name, handler] : commands) {
        if (call.command == name) {
            handler(app, call);
            return true;
        }
    }
    return false;
}

// Adds the draft to the support link as a text parameter. With the link "chat?a=1#top" and the
// draft "hi", the head is "chat?a=1", the fragment "#top" and the result "chat?a=1&text=hi#top".
Result<std::string> support_chat_url(std::string_view link, std::string_view draft) {
    if (count_scalar_values(draft) > max_support_draft)
        return command_codes::message_too_long;
    // The trimmed text only decides whether there is anything to send. A blank draft returns the
    // link unchanged; otherwise the draft is encoded with its outer white space intact.
    auto trimmed = trim_unicode_white_space(draft);
    if (trimmed.is_error())
        return vpn::codes::invalid_request;
    if (trimmed.value().empty())
        return std::string(link);

    // The pair joins the link's own query, ahead of any fragment.
    const std::size_t hash = link.find('#');
    // Without a '#', the position is npos and substr returns the whole link.
    std::string_view head = link.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? "" : link.substr(hash);
    std::string url(head);
    // "chat" gains a '?', "chat?a=1" gains an '&', while "chat?" and "chat?a=1&" already end where
    // a pair can begin.
    const std::size_t question = head.find('?');
    if (question == std::string_view::npos)
        url += '?';
    else if (question + 1 < head.size() && head.back() != '&')
        url += '&';
    url += "text=";
    append_form_encoded(url, draft);
    url.append(fragment);
    return url;
}

// Blocks its thread until the host operation returns and ignores the result, so dismiss_onboarding
// runs it in a task. Taking the pointer by value keeps the App alive meanwhile.
void send_cancel_onboarding(std::shared_ptr<App> app) {
    (void)app->state<Services>().run_host_operation(Json{{"operation", "cancelOnboarding"}});
}

}  // namespace vpn::shell
