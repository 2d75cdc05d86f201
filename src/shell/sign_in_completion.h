#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_dependencies.h"
#include "host/host_state.h"
#include "webview/app.h"

namespace vpn::shell {

// What the browser and the desktop hand a launch: a redirect to the client's own URL scheme.
inline constexpr std::string_view redirect_prefix = "com.talvovpn.desktop:";
// The plain link that only asks the client to refresh the account.
inline constexpr std::string_view open_link = "com.talvovpn.desktop://open";
inline constexpr std::string_view background_flag = "--background";

// Whether any argument (program path included) is exactly "--background".
bool has_background_flag(const std::vector<std::string>& args);

// Starts one sign-in completion, on a thread of its own, per redirect among the arguments.
void handle_launch_arguments(webview::App& app, const std::vector<std::string>& args);

// A later launch's arguments, forwarded by the single-instance guard (main thread): its redirects
// are completed and, unless it asked to stay in the background, the primary surface shows.
void on_second_instance(webview::App& app, std::vector<std::string> args, std::string cwd);

// Finishes a browser sign-in from its redirect, or refreshes the account for the "open" link,
// then publishes a fresh state and shows the primary surface, whatever happened before.
void complete_sign_in(std::shared_ptr<webview::App> app, std::string url);

// The part of the completion that works on the host: checks the redirect against the pending
// sign-in, exchanges the code, reads the user, stores the session and refreshes the account.
// Holds the operation lock throughout and the pending counter raised meanwhile (not for the
// "open" link); failures end up in the state's error. Never holds the state lock and the vault
// lock together, nor either across a network request.
void finish_sign_in(Host& host, HostDependencies& dependencies, std::string_view url);

}  // namespace vpn::shell
