// The real client against the fakes in this process: the main job's flows as a user meets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/url.h"
#include "desktop_harness.h"
#include "domain/app_folders.h"
#include "host/host_state.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/protect.h"

#if defined(VPN_DESKTOP_PATH)

#include "shell/tray_icons.h"
#include "support/eventually.h"
#include "support/tray/fake_tray_watcher.h"

namespace vpn::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Polls every 100 ms and gives up after 30 s unless told otherwise. The qualified name reaches the
// shared three-argument helper, which this overload would otherwise hide inside the unnamed
// namespace.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
    return vpn::testing::eventually(condition, limit, 100ms);
}

// A string member of the state, empty when it is missing or null.
std::string text_of(const Json& state, const char* key) {
    // On a value that is not an object, find gives end(), so even a null state reads as empty
    // instead of throwing.
    const auto member = state.find(key);
    return member != state.end() && member->is_string() ? member->get<std::string>() : "";
}

// A state without a phase compares as "" and matches none of the named phases, so a wait simply
// goes on.
bool phase_is(const Json& state, const char* phase) {
    return text_of(state, "phase") == phase;
}

// The runtime journal's records of one process, in file order: second launches write runs of
// their own beside it.
std::vector<Json> runtime_records(const DesktopHarness& desktop, pid_t process) {
    std::vector<fs::path> files;
    std::error_code error;
    // With the error code, a runtime folder that does not exist yet gives an empty range rather
    // than an exception, and the caller gets no records.
    for (const auto& entry : fs::directory_iterator(desktop.logs_folder() / "runtime", error)) {
        files.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting by path makes back() on the result mean the last
    // record of the last file by name.
    std::sort(files.begin(), files.end());
    std::vector<Json> records;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // With exceptions turned off, a broken or half-written line parses to a discarded
            // value, which is not an object and is skipped.
            Json record = Json::parse(line, nullptr, false);
            // A record without a processID takes -1, which no real process id equals.
            if (record.is_object() && record.value("processID", std::int64_t{-1}) == process) {
                records.push_back(std::move(record));
            }
        }
    }
    return records;
}

// The service's operations in order of arrival.
std::vector<std::string> service_operations(FakeVpnService& service) {
    // Entries line up one to one with exchanges(), so an exchange count taken earlier can serve as
    // an offset into this list.
    std::vector<std::string> operations;
    for (const FakeExchange& exchange : service.exchanges()) {
        operations.push_back(exchange.operation);
    }
    return operations;
}

// Counts from the start of the service, not from the last step. A test that needs only the new
// ones takes the count before and compares.
std::ptrdiff_t operation_count(FakeVpnService& service, const std::string& operation) {
    const auto operations = service_operations(service);
    return std::count(operations.begin(), operations.end(), operation);
}

// A stopped process may stay a zombie until its parent reaps it, which counts as ended.
bool still_runs(pid_t pid) {
    // Once the process is reaped its stat file is gone, the read fails and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) {
        return false;
    }
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one that counts. In "123 (vpn) S 1" it is at index 8 and the state letter at 10. The min
    // keeps the index inside a line that ends early.
    const char state = stat[std::min(stat.size() - 1, stat.rfind(')') + 2)];
    return state != 'Z' && state != 'X';
}

// A failed driver call and a label that is not listed both read as not visible, so the function
// can be polled while windows come and go.
bool window_visible(DesktopHarness& desktop, const std::string& label) {
    Json windows;
    if (!desktop.driver().windows(windows).ok()) {
        return false;
    }
    for (const Json& window : windows) {
        if (window.value("label", "") == label) {
            return window.value("visible", false);
        }
    }
    return false;
}

// credentials.bin as the client would open it with the test's folders.
Result<Vault> stored_vault(const DesktopHarness& desktop) {
    // These guards are declared before the protection and so destroyed after it: the test's
    // folders stay in force while the vault is opened. They change the environment of the whole
    // test process for that time.
    ScopedEnv data("XDG_DATA_HOME", desktop.data_home().string());
    ScopedEnv config("XDG_CONFIG_HOME", desktop.config_home().string());
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    LinuxDataProtection protection(system_known_folders(), system_user_identity(), system_random());
    return load_vault(
        desktop.data_home() / std::string(product_folder_name) / std::string(credentials_file_name),
        protection);
}

// The steps build on each other: the start count of exactly 1 holds only at the first connect, and
// the second launch is tried while disconnected, before the tunnel is brought up again for the
// quit.
TEST(DesktopFlows, SignsInThroughTheOpenerConnectsAndQuitsWhileConnected) {
    DesktopHarness desktop;
    ASSERT_STEP(desktop.start());
    ASSERT_STEP(desktop.sign_in());

    // The opener's redirect came back through a second launch; the code was exchanged with the
    // verifier whose challenge the authorisation carried.
    const auto authorize = desktop.cloud().last_authorize_parameters();
    // Stays empty when no token request carried a verifier. A later one overwrites an earlier one,
    // to pair with the last authorisation's parameters, and token requests without the field leave
    // it alone.
    std::optional<std::string> verifier;
    for (const RecordedRequest& request : desktop.cloud().requests()) {
        if (request.path == "/oidc/token") {
            for (const auto& [name, value] : parse_form_pairs(request.body)) {
                if (name == "code_verifier") {
                    verifier = value;
                }
            }
        }
    }
    ASSERT_TRUE(verifier.has_value());
    // PKCE's S256 method: the challenge is the base64url form of the verifier's SHA-256.
    // Recomputing it here shows that both requests belong to the same sign-in.
    const Sha256Digest digest = sha256(*verifier);
    EXPECT_EQ(authorize.at("code_challenge"), base64url_encode(digest));
    EXPECT_GE(desktop.cloud().count("/user/me"), 1u);
    Json state;
    ASSERT_STEP(desktop.wait_state(
        "the user shows", [](const Json& s) { return text_of(s, "username") == "demo"; }, 30s,
        &state));
    // Reads the credentials file itself, so the test shows that the session was stored and not
    // merely held in the running client's state.
    auto vault = stored_vault(desktop);
    ASSERT_TRUE(vault.has_value()) << vault.error();
    ASSERT_TRUE(vault->session.has_value());
    EXPECT_EQ(vault->session->user_id, 42u);
    EXPECT_EQ(vault->session->username, "demo");

    ASSERT_STEP(desktop.connect());
    // Exact, so that a connect which sends start twice fails here. The stop below has only a lower
    // bound.
    EXPECT_EQ(operation_count(desktop.service(), "start"), 1);
    EXPECT_FALSE(desktop.service().last_private_key().empty());
    ASSERT_STEP(desktop.disconnect());
    EXPECT_GE(operation_count(desktop.service(), "stop"), 1);

    // A plain second launch ends at once and brings the first one's window up; the user closed
    // both windows before it.
    Json ignored;
    ASSERT_STEP(desktop.driver().eval("hide the popover", "main",
                                      "await window.native.invoke('dismiss_popover'); return true;",
                                      ignored));
    ASSERT_STEP(desktop.driver().eval(
        "close the onboarding", "welcome",
        "await window.native.invoke('dismiss_onboarding'); return true;", ignored));
    // Both windows must be gone first. Otherwise the later check that either one is visible would
    // pass without the second launch doing anything.
    ASSERT_TRUE(eventually(
        [&] { return !window_visible(desktop, "main") && !window_visible(desktop, "welcome"); }));
    auto second = desktop.launch_again();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->exited_with(0)) << second->standard_error.bytes;
    EXPECT_TRUE(eventually(
        [&] { return window_visible(desktop, "main") || window_visible(desktop, "welcome"); }));

    // Quitting while connected stops the tunnel before the client ends.
    ASSERT_STEP(desktop.connect());
    // The earlier disconnect already sent a stop. Only exchanges after this point can show that
    // the quit sent one too.
    const std::size_t before_quit = desktop.service().exchanges().size();
    // Taken while the client still runs, because its journal records are looked up by process id
    // after it has ended.
    const pid_t first = desktop.client_pid();
    ASSERT_GT(first, 0);
    ASSERT_STEP(desktop.quit());
    EXPECT_TRUE(desktop.client().status()->exited_with(0));
    const auto operations = service_operations(desktop.service());
    // With 7 exchanges before the quit, the search starts at index 7, the first one that came
    // afterwards.
    EXPECT_NE(std::find(operations.begin() + static_cast<std::ptrdiff_t>(before_quit),
                        operations.end(), "stop"),
              operations.end());
    const auto records = runtime_records(desktop, first);
    ASSERT_FALSE(records.empty());
    // Checks the last record, not just any record: nothing of this process may follow its clean
    // stop in the journal.
    EXPECT_EQ(records.back().value("event", ""), "processStopped") << records.back().dump();
    EXPECT_EQ(records.back().value("stage", ""), "cleanExit") << records.back().dump();
}

TEST(DesktopFlows, ARefusedSignInEndsSignedOutWithoutAnError) {
    // Declared outside the block so that the process id is still known after the harness has been
    // destroyed at the block's end.
    pid_t client = -1;
    {
        DesktopHarness desktop;
        desktop.cloud().set_refuse_sign_in(true);
        ASSERT_STEP(desktop.start());
        ASSERT_STEP(walk::wait_signed_out(desktop.driver()));
        client = desktop.client_pid();
        ASSERT_STEP(desktop.driver().press("sign in", "welcome", "[data-action=\"signIn\"]"));
        // Waits for the authorisation request first. The client is still signed out when the
        // button is pressed, so without this the next wait could be met by the old state.
        ASSERT_TRUE(eventually([&] { return desktop.cloud().count("/oidc/authorize") >= 1; }));
        Json state;
        ASSERT_STEP(desktop.wait_state(
            "signed out again", [](const Json& s) { return phase_is(s, "signedOut"); }, 30s,
            &state));
        // On a non-const object, operator[] adds a missing member as null, so a state without
        // "error" passes like one with a null error.
        EXPECT_TRUE(state["error"].is_null() || state["error"] == "cancelled") << state.dump();
        // A refusal yields no code, so there must be nothing to exchange.
        EXPECT_EQ(desktop.cloud().count("/oidc/token"), 0u);
    }
    // Left running, the client is stopped with the harness.
    ASSERT_GT(client, 0);
    // Asked once, without polling: the harness's destructor must have ended the client by the time
    // it returns.
    EXPECT_FALSE(still_runs(client));
}

// Reorders the pixels from RGBA to the ARGB bytes the watcher holds: 10, 20, 30, 255 becomes 255,
// 10, 20, 30. The alpha byte moves to the front and the colours keep their order.
std::vector<std::uint8_t> tray_argb(std::string_view word) {
    const webview::RgbaImage image = shell::load_tray_icon(word, false, 1.0).value();
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        out.insert(out.end(), {image.pixels[i + 3], image.pixels[i], image.pixels[i + 1],
                               image.pixels[i + 2]});
    }
    return out;
}

// The icon of `word` and a tooltip that starts with `tooltip` (a speed may follow it).
bool tray_shows(FakeTrayWatcher& watcher, std::string_view word, const std::string& tooltip) {
    // False, not an error, while no icon or tooltip has been published, so callers can poll it
    // from the start.
    const auto icon = watcher.icon();
    return icon && icon->argb == tray_argb(word) &&
           watcher.tooltip().value_or("").starts_with(tooltip);
}

TEST(DesktopFlows, TheTrayFollowsTheClientAndItsMenuConnects) {
    // A bus of this test alone: no other test's watcher can hold the name.
    ASSERT_TRUE(use_private_session_bus());
    // Built after the private bus and before the harness, so the watcher is ready when the client
    // looks for one and is destroyed only after the harness.
    ServedTrayWatcher tray;
    ASSERT_TRUE(eventually([&] { return tray.watcher.ready(); }));
    DesktopHarness desktop;
    ASSERT_STEP(desktop.start());
    ASSERT_TRUE(eventually([&] { return !tray.watcher.service().empty(); }, 60s))
        << "the tray item registered";
    ASSERT_STEP(walk::wait_signed_out(desktop.driver()));
    // The page may be ready before its window is shown.
    EXPECT_TRUE(eventually([&] { return window_visible(desktop, "welcome"); }));
    EXPECT_TRUE(eventually([&] {
        return tray_shows(tray.watcher, "off", "Талво VPN — Not connected");
    })) << tray.watcher.tooltip().value_or("(no tooltip)");

    ASSERT_STEP(walk::sign_in(desktop.driver()));
    // The onboarding may connect by itself after the sign-in; the menu's toggle is tried from
    // the disconnected state either way.
    Json state;
    ASSERT_STEP(desktop.wait_state(
        "settled after the sign-in",
        [](const Json& s) { return phase_is(s, "connected") || phase_is(s, "disconnected"); }, 60s,
        &state));
    if (phase_is(state, "connected")) {
        ASSERT_TRUE(tray.watcher.click_menu("Disconnect"));
        ASSERT_STEP(desktop.wait_state("disconnected",
                                       [](const Json& s) { return phase_is(s, "disconnected"); }));
    }
    // Counted only once the state has settled, because the onboarding may have sent a start of its
    // own. If it did, the count is 1 here and must be 2 after the menu's Connect.
    const auto starts = operation_count(desktop.service(), "start");

    ASSERT_TRUE(tray.watcher.click_menu("Connect"));
    ASSERT_STEP(desktop.wait_state(
        "connected from the menu", [](const Json& s) { return phase_is(s, "connected"); }, 60s,
        &state));
    EXPECT_EQ(operation_count(desktop.service(), "start"), starts + 1);
    // The baseline comes from the state that ended the connect wait. A missing counter reads as 0,
    // so the next wait needs a value above zero at the least.
    const std::uint64_t received = state.value("receivedBytes", std::uint64_t{0});
    ASSERT_STEP(desktop.wait_state("rising counters", [&](const Json& s) {
        return s.value("receivedBytes", std::uint64_t{0}) > received;
    }));
    // Polled, because the tray may catch up with the client's state a little later.
    EXPECT_TRUE(eventually([&] { return tray_shows(tray.watcher, "on", "Талво VPN — Connected"); }))
        << tray.watcher.tooltip().value_or("(no tooltip)");

    ASSERT_TRUE(tray.watcher.click_menu("Disconnect"));
    ASSERT_STEP(desktop.wait_state("disconnected from the menu",
                                   [](const Json& s) { return phase_is(s, "disconnected"); }));
    EXPECT_TRUE(eventually([&] {
        return tray_shows(tray.watcher, "off", "Талво VPN — Not connected");
    })) << tray.watcher.tooltip().value_or("(no tooltip)");

    ASSERT_STEP(desktop.quit());
    EXPECT_TRUE(desktop.client().status()->exited_with(0));
}

}  // namespace
}  // namespace vpn::testing

#endif
