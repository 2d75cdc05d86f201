/*
 * Starts programs under watch and drives the client's pages over a local socket, so that a demo or
 * test can click through the client without a person. WatchedProcess has no thread of its own:
 * output moves from the pipes to the log and the line buffers when a caller pumps, which its wait
 * loops do between short sleeps. DesktopDriver builds its page actions on one request-and-reply
 * exchange, ask, over a connection opened on first use and kept between calls. The walk functions
 * string those actions into user steps. Failures travel upwards as Step values, and VPN_STEP
 * returns the first one from the enclosing function.
 */
#include "desktop_driver.h"

#include <unistd.h>

#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "webview/png.h"

// POSIX leaves the declaration of this array to the program; environment_with reads it up to its
// null end.
extern char** environ;

namespace vpn::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Bounds lines_ alone: the 41st complete line pushes out the first, while output_ and the log keep
// the whole text. It also limits how far back wait_line can look.
constexpr std::size_t kKeptLines = 40;

// A JSON string literal is also a JavaScript one, so text with quotes, such as
// [data-action="signIn"], can be placed in a script body without ending the string early.
std::string quoted(const std::string& text) {
    return write_json_compact(Json(text));
}

}  // namespace

// child_ is filled only after a successful start, so after a failure started() stays false and
// pump, running and stop do nothing.
Step WatchedProcess::start(const ProcessRequest& request, const fs::path& log_file) {
    log_.open(log_file, std::ios::trunc);
    auto child = ChildProcess::start(request, ChildProcess::Output::Capture);
    if (child.is_error()) {
        return Step::failed("start " + name_, std::string(child.error().text()));
    }
    child_.emplace(std::move(child.value()));
    return Step::done();
}

// Drains standard output first, then standard error, into four places: the log, output_, partial_
// and, line by line, lines_. Call it regularly while the program lives, since a program that fills
// its pipe blocks on its next write.
void WatchedProcess::pump() {
    if (!child_) {
        return;
    }
    for (UniqueFd* fd : {&child_->standard_output(), &child_->standard_error()}) {
        if (!fd->is_open()) {
            continue;
        }
        char buffer[4096];
        while (true) {
            const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
            // Zero is the end of the stream and a negative value an error, which includes "nothing
            // there now" on a non-blocking descriptor; either ends this pipe's turn.
            if (got <= 0) {
                break;
            }
            log_.write(buffer, got);
            // Flushed after each chunk so that the log can be followed during the run and is
            // complete up to here if this process is killed.
            log_.flush();
            output_.append(buffer, static_cast<std::size_t>(got));
            partial_.append(buffer, static_cast<std::size_t>(got));
            // One chunk may hold several lines or a piece of one. With "rea" left from before and
            // "dy\nport" read now, "ready" goes to lines_ and "port" stays in partial_ for the
            // next read.
            for (std::size_t end = partial_.find('\n'); end != std::string::npos;
                 end = partial_.find('\n')) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
                if (lines_.size() > kKeptLines) {
                    lines_.pop_front();
                }
            }
        }
    }
}

// More than a query: the call that first sees the end also reaps the program, collects its last
// output and stores status_. From then on status_ answers by itself, so the program is not waited
// for twice. Callers may read status() once this returns false for a started program.
bool WatchedProcess::running() {
    if (!child_ || status_) {
        return false;
    }
    if (child_->has_ended()) {
        // The deadline is now because the program has already ended; this collects the status
        // without waiting. If that gives no value, the program still counts as running and the
        // next call tries again.
        auto ended = child_->wait_until(Clock::now());
        if (ended.has_value()) {
            // Output written just before the end can still sit in the pipes, and later calls
            // return before reaching this point.
            pump();
            status_ = ended.value();
            return false;
        }
    }
    return true;
}

void WatchedProcess::print_tail(std::FILE* out) const {
    std::fprintf(out, "--- last lines of %s:\n", name_.c_str());
    for (const std::string& line : lines_) {
        std::fprintf(out, "  %s\n", line.c_str());
    }
    // A program that dies in mid-line leaves its last words without a newline, so they are in
    // partial_ and not in lines_.
    if (!partial_.empty()) {
        std::fprintf(out, "  %s\n", partial_.c_str());
    }
}

// Searches the kept lines from the oldest on, so a line that came before the call also matches,
// and at once. The whole line is handed back, prefix included; `line` is untouched on failure.
Step WatchedProcess::wait_line(const std::string& step, const std::string& prefix,
                               std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        pump();
        for (const std::string& candidate : lines_) {
            if (candidate.starts_with(prefix)) {
                line = candidate;
                return Step::done();
            }
        }
        if (!running()) {
            return Step::failed(step, name_ + " ended");
        }
        if (Clock::now() > deadline) {
            return Step::failed(step, "no \"" + prefix + "\" from " + name_ + " in time");
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Any exit status counts as success here; a caller that cares reads status() afterwards.
Step WatchedProcess::wait_end(const std::string& step, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running()) {
        pump();
        if (Clock::now() > deadline) {
            return Step::failed(step, name_ + " did not end");
        }
        std::this_thread::sleep_for(50ms);
    }
    return Step::done();
}

// Goes through running() first, so a program that was already reaped is not signalled: its process
// id may belong to another one by then.
void WatchedProcess::signal_group(int signal) {
    if (running()) {
        child_->signal_group(signal);
    }
}

// `ask` is run once, and only if the program still lives, so it need not check that itself. The
// loop leaves early when the program ends, which makes `grace` an upper bound and not a fixed
// delay.
void WatchedProcess::stop(const std::function<void()>& ask, std::chrono::milliseconds grace) {
    if (!running()) {
        return;
    }
    ask();
    const auto deadline = Clock::now() + grace;
    while (running() && Clock::now() < deadline) {
        // Keeps the pipes moving while the program shuts down; one blocked on writing its last
        // messages would use up the grace and be killed.
        pump();
        std::this_thread::sleep_for(50ms);
    }
    if (running()) {
        status_ = child_->kill();
    }
    pump();
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::set<std::string>& removed) {
    // Overridden names are dropped from the inherited entries as well as the removed ones.
    // Otherwise a name would appear twice, and getenv commonly finds the first, inherited value.
    // For "LANGUAGE=en" the name is "LANGUAGE". A name in both arguments ends up set, because the
    // overrides are appended unfiltered.
    std::set<std::string> replaced = removed;
    for (const std::string& entry : overrides) {
        replaced.insert(entry.substr(0, entry.find('=')));
    }
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!replaced.contains(text.substr(0, text.find('=')))) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

std::vector<std::string> client_overrides(const ClientSetup& setup) {
    std::string routes;
    for (const char* name : {"api.test", "id.test", "updates.test", "web.test"}) {
        routes += std::string(routes.empty() ? "" : ",") + name +
                  ":443:127.0.0.1:" + std::to_string(setup.cloud_port);
    }
    std::vector<std::string> overrides = {
        "XDG_DATA_HOME=" + setup.data_home.string(),
        "XDG_CONFIG_HOME=" + setup.config_home.string(),
        "VPN_DEV_SERVICE_SOCKET=" + setup.service_socket.string(),
        // Only the uid running the fake service counts as the service's own account.
        "VPN_DEV_SERVICE_OWNER_UID=" + std::to_string(::getuid()),
        "VPN_DEV_CA_FILE=" + setup.ca_file.string(),
        "VPN_DEV_API_BASE=https://api.test",
        "VPN_DEV_SIGN_IN_SERVER=https://id.test",
        "VPN_DEV_UPDATE_HOST=https://updates.test",
        "VPN_DEV_CONNECT_TO=" + routes,
        "VPN_DEV_FOLLOW_SIGN_IN=1",
    };
    // An unset optional adds no entry, so environment_with leaves an inherited value of that name
    // in place.
    if (setup.runtime_dir) {
        overrides.push_back("XDG_RUNTIME_DIR=" + setup.runtime_dir->string());
    }
    if (setup.driver_socket) {
        overrides.push_back("VPN_DEV_DRIVER_SOCKET=" + setup.driver_socket->string());
    }
    if (setup.language) {
        overrides.push_back("LANGUAGE=" + *setup.language);
    }
    return overrides;
}

// `alive_` comes before the clock so that a client that has ended is reported as such and not as a
// timeout. An empty `alive_` leaves just the deadline.
Step DesktopDriver::check(const std::string& step, Clock::time_point deadline) {
    if (alive_) {
        if (auto reason = alive_(); reason) {
            return Step::failed(step, *reason);
        }
    }
    if (Clock::now() > deadline) {
        return Step::failed(step, "no result in time");
    }
    return Step::done();
}

// Sends one line and reads one line back. The returned Step covers the transport; whether the page
// succeeded is in the reply's "ok", which callers must check. The 60 seconds cover connecting,
// writing and reading together, and a caller's own limit is looked at between calls, not during
// one.
Step DesktopDriver::ask(const std::string& step, const Json& request, Json& reply) {
    const auto deadline = Clock::now() + 60s;
    if (!connection_.is_open()) {
        auto connection = PipeConnection::connect(socket_, deadline);
        if (connection.is_error()) {
            // The client may not serve yet; the caller's wait tries again.
            reply = Json{{"ok", false}, {"error", "no driver"}};
            return Step::done();
        }
        connection_ = std::move(connection.value());
    }
    const std::string line = write_json_compact(request) + "\n";
    if (connection_.write_all(as_bytes(line), deadline).is_error()) {
        // Closing makes the next ask connect afresh instead of reusing a broken stream.
        connection_.close();
        return Step::failed(step, "the driver went away");
    }
    std::string text;
    std::uint8_t chunk[4096];
    // The reply may come in several chunks. What follows the first newline is dropped, which
    // relies on the driver sending one line for each request.
    while (text.find('\n') == std::string::npos) {
        auto got = connection_.read_some(chunk, deadline);
        if (got.is_error() || got.value() == 0) {
            connection_.close();
            return Step::failed(step, "the driver went away");
        }
        text.append(reinterpret_cast<const char*>(chunk), got.value());
    }
    auto parsed = read_json(text.substr(0, text.find('\n')), codes::invalid_request);
    if (parsed.is_error()) {
        return Step::failed(step, "the driver answered no JSON");
    }
    reply = std::move(parsed.value());
    return Step::done();
}

// A single attempt: a reply that is not ok, including the "no driver" one from ask, becomes a
// failure. A reply without a "value" yields null.
Step DesktopDriver::eval(const std::string& step, const std::string& window,
                         const std::string& body, Json& value) {
    Json reply;
    VPN_STEP(ask(step,
                 Json{{"op", "eval"}, {"window", window}, {"body", body}, {"args", Json::object()}},
                 reply));
    if (!reply.value("ok", false)) {
        return Step::failed(step, "the page answered " + write_json_compact(reply));
    }
    value = reply.value("value", Json());
    return Step::done();
}

// Runs `body` about four times a second, so it must bear repetition. Only the boolean true ends
// the wait; false, other values and page errors lead to another try, which also covers a window
// that does not exist yet. A lost connection fails at once.
Step DesktopDriver::wait_for(const std::string& step, const std::string& window,
                             const std::string& body, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        VPN_STEP(check(step, deadline));
        Json reply;
        VPN_STEP(
            ask(step,
                Json{{"op", "eval"}, {"window", window}, {"body", body}, {"args", Json::object()}},
                reply));
        if (reply.value("ok", false) && reply.value("value", Json()) == Json(true)) {
            return Step::done();
        }
        std::this_thread::sleep_for(250ms);
    }
}

// The search and the click share one body: a missing or disabled button returns false and is
// looked for again, and the click returns true, which ends the wait before a second click.
Step DesktopDriver::press(const std::string& step, const std::string& window,
                          const std::string& selector) {
    return wait_for(step, window,
                    "const b = document.querySelector(" + quoted(selector) +
                        "); if (!b || b.disabled) return false; b.click(); return true;");
}

Step DesktopDriver::open_surface(const std::string& step, const std::string& from,
                                 const std::string& label) {
    Json value;
    return eval(
        step, from,
        "await window.native.invoke('open_surface', {label: " + quoted(label) + "}); return true;",
        value);
}

Step DesktopDriver::state(const std::string& step, Json& state, const std::string& window) {
    return eval(step, window,
                "return await window.native.invoke('host_request', "
                "{action: {operation: 'status'}});",
                state);
}

// Asks the same question as state(), but through ask, because eval would turn a page that is not
// ready into a failure instead of a retry.
Step DesktopDriver::wait_state(const std::string& step,
                               const std::function<bool(const Json&)>& predicate,
                               std::chrono::milliseconds limit, Json* last) {
    const auto deadline = Clock::now() + limit;
    // Stays null until a first state object arrives; a timeout message ending in "last state null"
    // means that none was ever read.
    Json seen;
    while (true) {
        if (Step alive = check(step, deadline); !alive.ok()) {
            if (last) {
                *last = seen;
            }
            return Step::failed(step, alive.failure() + "; last state " + write_json_compact(seen));
        }
        Json reply;
        VPN_STEP(ask(step,
                     Json{{"op", "eval"},
                          {"window", "main"},
                          {"body",
                           "return await window.native.invoke('host_request', "
                           "{action: {operation: 'status'}});"},
                          {"args", Json::object()}},
                     reply));
        if (reply.value("ok", false) && reply.contains("value") && reply["value"].is_object()) {
            seen = reply["value"];
            if (predicate(seen)) {
                if (last) {
                    *last = seen;
                }
                return Step::done();
            }
        }
        std::this_thread::sleep_for(250ms);
    }
}

Step DesktopDriver::capture(const std::string& window, const fs::path& file,
                            std::chrono::milliseconds limit) {
    const std::string step = "capture " + file.filename().string();
    // The client takes this path in its own working directory, so a relative one could name
    // another place there than here.
    const fs::path path = fs::absolute(file);
    const auto deadline = Clock::now() + limit;
    // A fresh window may show its first frames blank.
    while (true) {
        VPN_STEP(check(step, deadline));
        Json reply;
        VPN_STEP(ask(step, Json{{"op", "snapshot"}, {"window", window}, {"path", path.string()}},
                     reply));
        // A single colour means a blank frame and 0 an unreadable file; both are tried again until
        // the limit.
        if (reply.value("ok", false) && colour_count(path) > 1) {
            return Step::done();
        }
        std::this_thread::sleep_for(500ms);
    }
}

Step DesktopDriver::windows(Json& list) {
    Json reply;
    VPN_STEP(ask("list windows", Json{{"op", "windows"}}, reply));
    if (!reply.value("ok", false)) {
        return Step::failed("list windows", write_json_compact(reply));
    }
    list = reply.value("value", Json::array());
    return Step::done();
}

// Two colours are enough to tell a drawn window from a blank one, so counting stops there and
// large images stay cheap. An all-white picture gives 1.
std::size_t colour_count(const fs::path& png) {
    std::ifstream in(png, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    auto image = webview::decode_png(bytes);
    if (image.is_error()) {
        return 0;
    }
    std::set<std::uint32_t> colours;
    const auto& pixels = image->pixels;
    // Pixels are four bytes each; the fourth is left out of the comparison. Bytes 18, 52, 86 pack
    // into 0x123456. The bound keeps all four bytes of a pixel inside the buffer.
    for (std::size_t i = 0; i + 3 < pixels.size() && colours.size() < 2; i += 4) {
        colours.insert(static_cast<std::uint32_t>(pixels[i]) << 16 |
                       static_cast<std::uint32_t>(pixels[i + 1]) << 8 | pixels[i + 2]);
    }
    return colours.size();
}

namespace walk {

Step wait_signed_out(DesktopDriver& driver, std::chrono::milliseconds limit) {
    return driver.wait_for("first window", "welcome",
                           "return !!document.querySelector('[data-action=\"signIn\"]');", limit);
}

// Pressing happens in one window and waiting in another: success is the main window offering
// either connect or disconnect.
Step sign_in(DesktopDriver& driver) {
    VPN_STEP(driver.press("sign in", "welcome", "[data-action=\"signIn\"]"));
    return driver.wait_for("sign in", "main",
                           "return !!document.querySelector('[data-action=\"connect\"], "
                           "[data-action=\"disconnect\"]');");
}

// Connected is not taken from the buttons alone: the received counter must also change from a
// first reading, which shows that traffic flows.
Step connect(DesktopDriver& driver) {
    VPN_STEP(driver.open_surface("show the popover", "main", "main"));
    // The onboarding may connect by itself right after the sign-in; press only while the button
    // is there, until the connected view with its counters shows.
    VPN_STEP(driver.wait_for("connect", "main",
                             "if (document.getElementById('received-total') && "
                             "document.querySelector('[data-action=\"disconnect\"]')) return true; "
                             "const b = document.querySelector('[data-action=\"connect\"]'); "
                             "if (b && !b.disabled) b.click(); return false;"));
    Json first;
    VPN_STEP(driver.eval("rising counters", "main",
                         "return document.getElementById('received-total')?.textContent ?? '';",
                         first));
    // The popover hides when it loses the focus (on a busy machine another window may still be
    // taking it), and a hidden popover hears no state that only moves the counters: show it again
    // while they stand still.
    const std::string moved =
        "return (document.getElementById('received-total')?.textContent ?? '') !== " +
        write_json_compact(first) + ";";
    Step rising = driver.wait_for("rising counters", "main", moved, std::chrono::seconds(20));
    // Up to three waits of 20 seconds each: the first above and two here. The comparison keeps the
    // first reading, so a change that happened while the popover was hidden counts as soon as it
    // is drawn.
    for (int shown = 1; !rising.ok() && shown < 3; ++shown) {
        VPN_STEP(driver.open_surface("show the popover again", "main", "main"));
        rising = driver.wait_for("rising counters", "main", moved, std::chrono::seconds(20));
    }
    return rising;
}

Step disconnect(DesktopDriver& driver) {
    VPN_STEP(driver.press("disconnect", "main", "[data-action=\"disconnect\"]"));
    return driver.wait_for("disconnect", "main",
                           "return !!document.querySelector('[data-action=\"connect\"]');");
}

// Accepts a dropped connection or an ended client as a press that worked. Just the timeout, for
// instance when no enabled quit button appears, is handed on. The caller must then wait for the
// client's end and judge its exit code.
Step press_quit(DesktopDriver& driver) {
    const Step pressed = driver.press("quit", "main", "[data-action=\"quit\"]");
    // The client may end before its answer leaves; its exit code tells how quitting went.
    if (!pressed.ok() && pressed.failure().find("no result in time") != std::string::npos) {
        return pressed;
    }
    return Step::done();
}

}  // namespace walk

}  // namespace vpn::testing
