/*
 * Lets a local client inspect and drive the application's windows through JSON lines on a socket.
 * One background thread accepts a connection, cuts what it reads into lines and answers them in
 * order before it accepts the next connection. Each request is checked on that thread, then its
 * work is posted to the main thread while the driver thread waits on a promise for the reply. The
 * application is locked afresh for each line, so an idle connection does not keep it alive.
 */
#include "shell/driver/dev_driver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/threads.h"
#include "deployment_config.h"
#include "platform/identity.h"
#include "platform/pipe.h"

namespace vpn::shell {

namespace {

using webview::Json;

// A page that never answers must not hold the driver forever.
constexpr auto answer_limit = std::chrono::seconds(60);
// One request line; scripts and their arguments are small.
constexpr std::size_t max_line_bytes = 1 << 20;

Json failure(std::string_view error) {
    return Json{{"ok", false}, {"error", error}};
}

// Runs `work` on the main thread, which answers through the promise it is given.
Json on_main(webview::App& app, std::function<void(std::shared_ptr<std::promise<Json>>)> work) {
    // Shared, because the answer may arrive after this function has timed out and returned; the
    // promise must still exist to take it.
    auto answer = std::make_shared<std::promise<Json>>();
    auto future = answer->get_future();
    // A refused post means the work will not run, so waiting would only use up the whole limit.
    if (!app.post_main([answer, work = std::move(work)] { work(answer); })) {
        return failure("appStopped");
    }
    // Giving up does not cancel the work: it may still take effect after "timedOut" was reported.
    if (future.wait_for(answer_limit) != std::future_status::ready) {
        return failure("timedOut");
    }
    return future.get();
}

Json window_list(webview::App& app) {
    Json list = Json::array();
    for (const auto& window : app.windows()) {
        Json entry{{"label", window->label()}};
        auto visible = window->is_visible();
        // A window whose visibility cannot be read is listed as not visible.
        entry["visible"] = visible.has_value() && visible.value();
        auto rect = window->outer_rect();
        if (rect.has_value()) {
            entry["rect"] = Json{
                {"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}};
        } else {
            entry["rect"] = nullptr;
        }
        list.push_back(std::move(entry));
    }
    return Json{{"ok", true}, {"value", std::move(list)}};
}

// Each operation reads all its keys and calls finish() before it posts work, so a malformed
// request changes nothing. Keys the operation does not read are refused: "windows" with a "path"
// is an invalid request.
Json handle(std::string_view line, webview::App& app, const webview::PageDriver& page) {
    auto parsed = read_json(line, codes::invalid_request);
    if (parsed.is_error()) {
        return failure(codes::invalid_request.text());
    }
    auto reader = ObjectReader::open(parsed.value(), UnknownKeys::Refuse, codes::invalid_request);
    if (reader.is_error()) {
        return failure(codes::invalid_request.text());
    }
    auto op = reader->required_string("op");
    if (op.is_error()) {
        return failure(codes::invalid_request.text());
    }
    if (op.value() == "windows") {
        if (reader->finish().is_error()) {
            return failure(codes::invalid_request.text());
        }
        return on_main(app, [&app](auto answer) { answer->set_value(window_list(app)); });
    }
    if (op.value() == "answerSave") {
        auto path = reader->required_string("path");
        // The page driver may come without a save hook; the operation is then refused like a
        // malformed one.
        if (path.is_error() || path->empty() || reader->finish().is_error() || !page.answer_save) {
            return failure(codes::invalid_request.text());
        }
        return on_main(app, [&page, path = path.value()](auto answer) {
            // The callback may come long after the reply has gone out, so a dialog that never
            // appeared can only be reported on standard error.
            page.answer_save(path, [path](bool answered) {
                if (!answered) {
                    std::fprintf(stderr, "no save dialog came to answer with %s\n", path.c_str());
                }
            });
            answer->set_value(Json{{"ok", true}});
        });
    }
    // The operations below all name a window, so the label is read before the name is compared
    // further.
    auto label = reader->required_string("window");
    if (label.is_error()) {
        return failure(codes::invalid_request.text());
    }
    if (op.value() == "eval") {
        auto body = reader->required_string("body");
        // Keys inside "args" belong to the script, so unknown ones are let through. The reader
        // only checks the type; the raw value is what gets passed on, or an empty object when the
        // key is absent.
        auto args = reader->optional_object("args", UnknownKeys::Skip);
        if (body.is_error() || args.is_error() || reader->finish().is_error()) {
            return failure(codes::invalid_request.text());
        }
        const Json* given = parsed.value().contains("args") ? &parsed.value()["args"] : nullptr;
        Json bound = given != nullptr ? *given : Json::object();
        // Label, body and arguments are copied into the closure because it may run after a
        // timeout, when this function's locals are gone.
        return on_main(app, [&app, &page, label = label.value(), body = body.value(),
                             bound = std::move(bound)](auto answer) {
            // Looked up on the main thread when the work runs, since the window may have closed
            // since the request was read.
            auto window = app.window(label);
            if (!window) {
                answer->set_value(failure("unknownWindow"));
                return;
            }
            page.call(*window, body, bound, [answer](webview::Answer result) {
                answer->set_value(result.ok ? Json{{"ok", true}, {"value", result.value}}
                                            : failure(result.error));
            });
        });
    }
    if (op.value() == "snapshot") {
        auto path = reader->required_string("path");
        if (path.is_error() || path->empty() || reader->finish().is_error()) {
            return failure(codes::invalid_request.text());
        }
        return on_main(app, [&app, &page, label = label.value(), path = path.value()](auto answer) {
            auto window = app.window(label);
            if (!window) {
                answer->set_value(failure("unknownWindow"));
                return;
            }
            page.snapshot(*window, path, [answer](bool saved) {
                answer->set_value(saved ? Json{{"ok", true}} : failure("snapshotFailed"));
            });
        });
    }
    return failure(codes::invalid_request.text());
}

}  // namespace

// Owns the listening socket and the single thread that serves it, from construction until
// destruction.
class DevelopmentDriver {
public:
    // The thread starts in the body, once the members it reads are initialised.
    DevelopmentDriver(PipeListener listener, std::weak_ptr<webview::App> app,
                      webview::PageDriver page)
        : listener_(std::move(listener)), app_(std::move(app)), page_(std::move(page)) {
        // The driver is asked for only when a walk depends on it; without it the walk is broken.
        thread_ = start_stoppable_thread(
            "dev-driver", [this](std::stop_token) { serve(); }, IfNoThread::EndProcess);
    }

    ~DevelopmentDriver() {
        // The flag is set before the wake, so the woken loop sees it and ends. The listener is
        // closed only after the join, because the thread uses it until then.
        stopping_ = true;
        listener_.wake();
        thread_.join();
        listener_.close();
    }

    DevelopmentDriver(const DevelopmentDriver&) = delete;
    DevelopmentDriver& operator=(const DevelopmentDriver&) = delete;

private:
    void serve() {
        while (!stopping_) {
            auto connection = listener_.accept(no_deadline);
            if (connection.is_error()) {
                // A timeout is no failure: it goes back to test the stop flag.
                if (connection.error() == pipe_codes::timed_out) {
                    continue;
                }
                return;  // woken to stop, or the socket failed
            }
            auto peer = connection->peer_uid();
            // A peer whose user id cannot be read is dropped without a reply, like one of another
            // user.
            if (peer.has_value() && peer.value() == effective_user_id()) {
                converse(connection.value());
            }
        }
    }

    // Answers each line until the peer closes, a line grows too long or the driver stops.
    void converse(PipeConnection& connection) {
        // Bytes after the last newline wait here for the next read. If a read brings "A\nB", A is
        // answered at once and B stays until its own newline arrives.
        std::string pending;
        std::uint8_t chunk[4096];
        while (!stopping_) {
            // The stop wakes the listener, and this read with it: an open connection then costs
            // no wake-ups while it is quiet.
            auto got = connection.read_some(chunk, no_deadline, listener_.wake_handle());
            if (got.is_error()) {
                return;
            }
            // The peer has closed; an unfinished line is dropped unanswered.
            if (got.value() == 0) {
                return;
            }
            pending.append(reinterpret_cast<const char*>(chunk), got.value());
            for (std::size_t end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                auto app = app_.lock();
                const Json reply = app ? handle(line, *app, page_) : failure("appStopped");
                const std::string text = write_json_compact(reply) + "\n";
                // Counted anew for each reply, so a peer that stops reading holds the thread for
                // 60 seconds at most.
                const auto write_deadline = std::chrono::steady_clock::now() + answer_limit;
                if (connection.write_all(as_bytes(text), write_deadline).is_error()) {
                    return;
                }
            }
            // Whole lines are already taken out, so this measures only the unfinished one. Checked
            // after each read of up to 4096 bytes, it keeps the buffer within 1,048,576 + 4,096
            // bytes.
            if (pending.size() > max_line_bytes) {
                return;
            }
        }
    }

    PipeListener listener_;
    std::weak_ptr<webview::App> app_;
    webview::PageDriver page_;
    // Written by the destroying thread and read by the driver thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::jthread thread_;
};

Result<std::shared_ptr<DevelopmentDriver>> serve_development_driver(
    const std::filesystem::path& path, std::weak_ptr<webview::App> app, webview::PageDriver page) {
    // Listening comes first, so a socket failure is returned before any thread is started.
    auto listener = PipeListener::listen(path);
    if (listener.is_error()) {
        return listener.error();
    }
    return std::make_shared<DevelopmentDriver>(listener.release_value(), std::move(app),
                                               std::move(page));
}

void start_development_driver(const std::shared_ptr<webview::App>& app, webview::PageDriver page) {
#if VPN_DEV_OVERRIDES
    const char* path = std::getenv("VPN_DEV_DRIVER_SOCKET");
    // An empty variable counts as unset.
    if (path == nullptr || *path == '\0') {
        return;
    }
    auto driver = serve_development_driver(path, app, std::move(page));
    if (driver.is_error()) {
        std::fprintf(stderr, "VPN_DEV_DRIVER_SOCKET not served: %.*s\n",
                     static_cast<int>(driver.error().text().size()), driver.error().text().data());
        return;
    }
    // The application takes over the reference; otherwise the last one would go at the end of this
    // scope and the destructor would stop the server at once.
    app->manage(driver.release_value());
#else
    (void)app;
    (void)page;
#endif
}

}  // namespace vpn::shell
