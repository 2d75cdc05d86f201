// Runs the client against the two fakes, on loopback only and with data of its own.
//
//   demo-run --interactive | --walk <screenshots folder>
//            --client <vpn-desktop> --service <fake-vpn-service> --cloud <fake-operator-api>
//            --run-dir <folder>
//
// The run folder is cleared first. --interactive leaves the client to the user and exits with its
// code; --walk signs in, connects, disconnects, switches the language and captures the popover,
// settings and onboarding windows in both languages through the client's driver socket. Every
// wait is bounded; SIGINT and SIGTERM stop everything started, as a failing step does.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "webview/png.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};

void on_signal(int) {
    interrupted = true;
}

struct StepFailed {
    std::string step;
    std::string reason;
};

// A started program whose output is kept as its last lines and copied to a log file.
struct Started {
    std::string name;
    std::optional<vpn::ChildProcess> child;
    std::deque<std::string> lines;
    std::string partial;
    std::ofstream log;
    std::optional<vpn::ProcessStatus> status;

    // Reads whatever either pipe holds now.
    void pump() {
        if (!child) {
            return;
        }
        for (vpn::UniqueFd* fd : {&child->standard_output(), &child->standard_error()}) {
            if (!fd->is_open()) {
                continue;
            }
            char buffer[4096];
            while (true) {
                const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                log.write(buffer, got);
                log.flush();
                partial.append(buffer, static_cast<std::size_t>(got));
                for (std::size_t end = partial.find('\n'); end != std::string::npos;
                     end = partial.find('\n')) {
                    lines.push_back(partial.substr(0, end));
                    partial.erase(0, end + 1);
                    if (lines.size() > 40) {
                        lines.pop_front();
                    }
                }
            }
        }
    }

    bool running() {
        if (!child || status) {
            return false;
        }
        if (child->has_ended()) {
            auto ended = child->wait_until(Clock::now());
            if (ended.has_value()) {
                pump();
                status = ended.value();
                return false;
            }
        }
        return true;
    }

    void print_tail() const {
        std::fprintf(stderr, "--- last lines of %s:\n", name.c_str());
        for (const std::string& line : lines) {
            std::fprintf(stderr, "  %s\n", line.c_str());
        }
    }

    // Asks politely, then kills the group after `grace`; reaps on every path.
    void stop(const std::function<void()>& ask, std::chrono::milliseconds grace) {
        if (!running()) {
            return;
        }
        ask();
        const auto deadline = Clock::now() + grace;
        while (running() && Clock::now() < deadline) {
            pump();
            std::this_thread::sleep_for(50ms);
        }
        if (running()) {
            status = child->kill();
        }
        pump();
    }
};

struct Options {
    bool interactive = false;
    fs::path screenshots;
    fs::path client, service, cloud, run_dir;
};

std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::set<std::string>& removed) {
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

class DemoRun {
public:
    explicit DemoRun(Options options) : options_(std::move(options)) {}

    int run() {
        int code = 1;
        try {
            code = run_steps();
        } catch (const StepFailed& failure) {
            std::fprintf(stderr, "demo-run: step \"%s\" failed: %s\n", failure.step.c_str(),
                         failure.reason.c_str());
            for (const Started* started : {&client_, &service_, &cloud_}) {
                if (started->child) {
                    started->print_tail();
                }
            }
            code = 1;
        }
        stop_all();
        return code;
    }

private:
    int run_steps() {
        std::error_code error;
        fs::remove_all(options_.run_dir, error);
        fs::create_directories(options_.run_dir / "runtime");
        ::chmod((options_.run_dir / "runtime").c_str(), 0700);
        const fs::path run = fs::absolute(options_.run_dir);

        start(service_, "fake-vpn-service",
              {options_.service.string(), "--socket", (run / "service.sock").string(), "--control",
               (run / "control.sock").string()},
              std::nullopt);
        wait_line("start the fake service", service_, "ready");
        start(cloud_, "fake-operator-api",
              {options_.cloud.string(), "--ca-out", (run / "ca.pem").string(), "--user", "42:demo"},
              std::nullopt);
        const std::string port =
            wait_line("start the fake cloud", cloud_, "port ").substr(std::string("port ").size());

        std::string routes;
        for (const char* name : {"api.test", "id.test", "updates.test", "web.test"}) {
            routes += std::string(routes.empty() ? "" : ",") + name + ":443:127.0.0.1:" + port;
        }
        std::vector<std::string> overrides = {
            "XDG_DATA_HOME=" + (run / "data").string(),
            "XDG_CONFIG_HOME=" + (run / "config").string(),
            "VPN_DEV_SERVICE_SOCKET=" + (run / "service.sock").string(),
            "VPN_DEV_SERVICE_OWNER_UID=" + std::to_string(::getuid()),
            "VPN_DEV_CA_FILE=" + (run / "ca.pem").string(),
            "VPN_DEV_API_BASE=https://api.test",
            "VPN_DEV_SIGN_IN_SERVER=https://id.test",
            "VPN_DEV_UPDATE_HOST=https://updates.test",
            "VPN_DEV_CONNECT_TO=" + routes,
            "VPN_DEV_FOLLOW_SIGN_IN=1",
        };
        if (true) {
            // Without a desktop nothing else uses the runtime folder; a private one keeps the
            // single-instance lock and the agent socket apart from any other client.
            overrides.push_back("XDG_RUNTIME_DIR=" + (run / "runtime").string());
            overrides.push_back("VPN_DEV_DRIVER_SOCKET=" + (run / "driver.sock").string());
            overrides.push_back("LANGUAGE=en");
        }
        start(client_, "vpn-desktop", {options_.client.string()},
              environment_with(overrides, {"LOCALAPPDATA"}));

        if (options_.interactive) {
            std::printf(
                "The client runs against the fakes; quit it from its tray or press "
                "Ctrl-C.\n");
            std::fflush(stdout);
            while (client_.running() && !interrupted) {
                pump_all();
                std::this_thread::sleep_for(100ms);
            }
            if (interrupted) {
                return 130;
            }
            return client_.status->exit_code >= 0 ? client_.status->exit_code : 1;
        }
        walk(run / "driver.sock");
        return 0;
    }

    void start(Started& started, const std::string& name, std::vector<std::string> argv,
               std::optional<std::vector<std::string>> environment) {
        started.name = name;
        started.log.open(options_.run_dir / (name + ".log"), std::ios::trunc);
        vpn::ProcessRequest request;
        request.argv = std::move(argv);
        request.environment = std::move(environment);
        auto child = vpn::ChildProcess::start(request, vpn::ChildProcess::Output::Capture);
        if (child.is_error()) {
            throw StepFailed{"start " + name, std::string(child.error().text())};
        }
        started.child.emplace(std::move(child.value()));
    }

    void pump_all() {
        for (Started* started : {&client_, &service_, &cloud_}) {
            started->pump();
        }
    }

    // Fails the step when the interrupt came, the client ended or the deadline passed.
    void check(const std::string& step, Clock::time_point deadline) {
        pump_all();
        if (interrupted) {
            throw StepFailed{step, "interrupted"};
        }
        if (client_.child && !client_.running()) {
            throw StepFailed{
                step, "the client ended with code " + std::to_string(client_.status->exit_code)};
        }
        if (Clock::now() > deadline) {
            throw StepFailed{step, "no result in time"};
        }
    }

    std::string wait_line(const std::string& step, Started& started, const std::string& prefix) {
        const auto deadline = Clock::now() + 20s;
        std::size_t seen = 0;
        while (true) {
            for (; seen < started.lines.size(); ++seen) {
                if (started.lines[seen].starts_with(prefix)) {
                    return started.lines[seen];
                }
            }
            if (!started.running()) {
                throw StepFailed{step, started.name + " ended"};
            }
            check(step, deadline);
            std::this_thread::sleep_for(50ms);
        }
    }

    // One driver request; the connection is opened on first use.
    Json ask(const std::string& step, const Json& request) {
        const auto deadline = Clock::now() + 60s;
        if (!driver_.is_open()) {
            auto connection = vpn::PipeConnection::connect(driver_path_, deadline);
            if (connection.is_error()) {
                return Json{{"ok", false}, {"error", "no driver"}};
            }
            driver_ = std::move(connection.value());
        }
        const std::string line = vpn::write_json_compact(request) + "\n";
        if (driver_.write_all(vpn::as_bytes(line), deadline).is_error()) {
            driver_.close();
            throw StepFailed{step, "the driver went away"};
        }
        std::string reply;
        std::uint8_t chunk[4096];
        while (reply.find('\n') == std::string::npos) {
            auto got = driver_.read_some(chunk, deadline);
            if (got.is_error() || got.value() == 0) {
                driver_.close();
                throw StepFailed{step, "the driver went away"};
            }
            reply.append(reinterpret_cast<const char*>(chunk), got.value());
        }
        auto parsed =
            vpn::read_json(reply.substr(0, reply.find('\n')), vpn::codes::invalid_request);
        if (parsed.is_error()) {
            throw StepFailed{step, "the driver answered no JSON"};
        }
        return parsed.value();
    }

    Json eval(const std::string& step, const std::string& window, const std::string& body) {
        return ask(
            step,
            Json{{"op", "eval"}, {"window", window}, {"body", body}, {"args", Json::object()}});
    }

    // Repeats `body` in `window` until it returns true.
    void wait_for(const std::string& step, const std::string& window, const std::string& body,
                  std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            check(step, deadline);
            const Json answer = eval(step, window, body);
            if (answer.value("ok", false) && answer.value("value", Json()) == Json(true)) {
                return;
            }
            std::this_thread::sleep_for(250ms);
        }
    }

    // Presses the first enabled button matching `selector`, as the user's click would.
    void press(const std::string& step, const std::string& window, const std::string& selector) {
        const std::string escaped = vpn::write_json_compact(Json(selector));
        wait_for(step, window,
                 "const b = document.querySelector(" + escaped +
                     "); if (!b || b.disabled) return false; b.click(); return true;");
    }

    void open_surface(const std::string& step, const std::string& from, const std::string& label) {
        const Json answer = eval(step, from,
                                 "await window.native.invoke('open_surface', {label: " +
                                     vpn::write_json_compact(Json(label)) + "}); return true;");
        if (!answer.value("ok", false)) {
            throw StepFailed{step, answer.dump()};
        }
    }

    // Captures until the picture holds more than one colour: a fresh window may show its first
    // frames blank.
    void capture(const std::string& window, const std::string& file) {
        const std::string step = "capture " + file;
        const fs::path path = fs::absolute(options_.screenshots / file);
        const auto deadline = Clock::now() + 30s;
        while (true) {
            check(step, deadline);
            const Json answer =
                ask(step, Json{{"op", "snapshot"}, {"window", window}, {"path", path.string()}});
            if (answer.value("ok", false) && colour_count(path) > 1) {
                return;
            }
            std::this_thread::sleep_for(500ms);
        }
    }

    static std::size_t colour_count(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        auto image = vpn::webview::decode_png(bytes);
        if (image.is_error()) {
            return 0;
        }
        std::set<std::uint32_t> colours;
        const auto& pixels = image->pixels;
        for (std::size_t i = 0; i + 3 < pixels.size() && colours.size() < 2; i += 4) {
            colours.insert(static_cast<std::uint32_t>(pixels[i]) << 16 |
                           static_cast<std::uint32_t>(pixels[i + 1]) << 8 | pixels[i + 2]);
        }
        return colours.size();
    }

    void walk(const fs::path& driver_path) {
        driver_path_ = driver_path;
        fs::create_directories(options_.screenshots);
        const std::string signed_in =
            "return !!document.querySelector('[data-action=\"connect\"]');";

        wait_for("first window", "welcome",
                 "return !!document.querySelector('[data-action=\"signIn\"]');", 90s);
        capture("welcome", "onboarding-en.png");

        press("sign in", "welcome", "[data-action=\"signIn\"]");
        // Signed in once the popover offers connect, or is already connecting by itself.
        wait_for("sign in", "main",
                 "return !!document.querySelector('[data-action=\"connect\"], "
                 "[data-action=\"disconnect\"]');");

        open_surface("show the popover", "main", "main");
        // The onboarding may connect by itself right after the sign-in; press only while the
        // button is there, until the connected view with its counters shows.
        wait_for("connect", "main",
                 "if (document.getElementById('received-total') && "
                 "document.querySelector('[data-action=\"disconnect\"]')) return true; "
                 "const b = document.querySelector('[data-action=\"connect\"]'); "
                 "if (b && !b.disabled) b.click(); return false;");
        const std::string received =
            "return document.getElementById('received-total')?.textContent ?? '';";
        const Json first = eval("rising counters", "main", received);
        wait_for("rising counters", "main",
                 "return (document.getElementById('received-total')?.textContent ?? '') !== " +
                     vpn::write_json_compact(first.value("value", Json(""))) + ";");
        capture("main", "popover-en.png");

        press("open settings", "main", "[data-action=\"open-settings\"]");
        wait_for("open settings", "settings",
                 "return !!document.querySelector('[data-language]');");
        capture("settings", "settings-en.png");

        press("disconnect", "main", "[data-action=\"disconnect\"]");
        wait_for("disconnect", "main", signed_in);

        press("switch to Russian", "settings", "[data-language=\"ru\"]");
        wait_for(
            "switch to Russian", "settings",
            "return document.querySelector('[data-language=\"ru\"]')?.getAttribute('aria-pressed') "
            "=== 'true' || "
            "document.querySelector('[data-language=\"ru\"]')?.getAttribute('aria-checked') === "
            "'true';");
        capture("settings", "settings-ru.png");
        open_surface("show the popover", "settings", "main");
        capture("main", "popover-ru.png");
        open_surface("show the onboarding window", "main", "welcome");
        capture("welcome", "onboarding-ru.png");

        // The client may end before it answers the press; its exit code tells how quitting went.
        try {
            press("quit", "main", "[data-action=\"quit\"]");
        } catch (const StepFailed&) {
        }
        const auto deadline = Clock::now() + 30s;
        while (client_.running()) {
            pump_all();
            if (interrupted || Clock::now() > deadline) {
                throw StepFailed{"quit", interrupted ? "interrupted" : "the client did not end"};
            }
            std::this_thread::sleep_for(100ms);
        }
        if (!client_.status->exited_with(0)) {
            throw StepFailed{
                "quit", "the client ended with code " + std::to_string(client_.status->exit_code)};
        }
        std::printf("Screenshots: %s\n", fs::absolute(options_.screenshots).c_str());
    }

    void stop_all() {
        driver_.close();
        client_.stop([this] { client_.child->signal_group(SIGTERM); }, 10s);
        service_.stop(
            [this] {
                const auto deadline = Clock::now() + 2s;
                auto control =
                    vpn::PipeConnection::connect(options_.run_dir / "control.sock", deadline);
                if (control.has_value()) {
                    (void)control->write_all(vpn::as_bytes("{\"op\":\"shutdown\"}\n"), deadline);
                } else {
                    service_.child->signal_group(SIGTERM);
                }
            },
            5s);
        cloud_.stop([this] { cloud_.child->signal_group(SIGTERM); }, 5s);
    }

    Options options_;
    Started client_, service_, cloud_;
    fs::path driver_path_;
    vpn::PipeConnection driver_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: demo-run --interactive | --walk <screenshots folder>\n"
                 "                --client <path> --service <path> --cloud <path> --run-dir "
                 "<folder>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool walk = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--interactive") {
            options.interactive = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--walk") {
            walk = true;
            options.screenshots = value;
        } else if (arg == "--client") {
            options.client = value;
        } else if (arg == "--service") {
            options.service = value;
        } else if (arg == "--cloud") {
            options.cloud = value;
        } else if (arg == "--run-dir") {
            options.run_dir = value;
        } else {
            return usage();
        }
    }
    if (walk == options.interactive || options.client.empty() || options.service.empty() ||
        options.cloud.empty() || options.run_dir.empty()) {
        return usage();
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return DemoRun(std::move(options)).run();
}
