#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"

namespace vpn::webview::testing {

// What the shared behaviour tests need from a backend beyond the neutral API: building, letting
// the main thread work, and acting as the page or the user.
class Harness {
public:
    virtual ~Harness() = default;
    virtual std::string name() const = 0;
    // Why this backend cannot run here (a GUI backend without a display), so tests skip with it.
    virtual std::optional<std::string> unavailable() const { return std::nullopt; }
    virtual Result<std::unique_ptr<Runtime>> build(AppConfig config, Handlers handlers) = 0;
    // Lets the main thread work until the condition holds; false on time-out.
    virtual bool pump_until(Runtime& runtime, const std::function<bool()>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
    // The page of `label` calls native.invoke(command, args); waits for the page's outcome.
    virtual Answer page_invoke(Runtime& runtime, const std::string& label,
                               const std::string& command, const Json& args) = 0;
    // Events the page of `label` received (the test page listens for "ping").
    virtual std::vector<std::pair<std::string, Json>> page_events(Runtime& runtime,
                                                                  const std::string& label) = 0;
    // The user closes the window through its frame.
    virtual void request_close(Runtime& runtime, const std::string& label) = 0;
    // Another window is brought to the front and takes the focus.
    virtual void present(Runtime& runtime, const std::string& label) = 0;
    virtual void terminate_content(Runtime& runtime, const std::string& label) = 0;
};

// Provided once by each test executable.
std::unique_ptr<Harness> make_harness();

// The asset table and configuration of the small test page.
AppConfig test_config();
// `text` brotli-compressed, as assets are stored.
std::vector<uint8_t> compress(std::string_view text);

}  // namespace vpn::webview::testing
