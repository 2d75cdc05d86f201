#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secure_bytes.h"
#include "host/http_transport.h"
#include "platform/launcher.h"
#include "platform/process.h"

namespace vpn {

// What a browser does with the sign-in server's authorisation page when the user is already
// known there: fetch it (through `transport`, so its routing and trust store; no redirect is
// followed) and read where its 302 points. "invalid_response" when the reply is no redirect.
Result<SecureString> follow_authorize_redirect(HttpTransport& transport, std::string_view url);

// Follows `url` and starts `executable` with the redirect as its one argument: a second launch,
// which hands the redirect to the running instance.
Result<void> follow_sign_in(HttpTransport& transport, ProcessRunner& runner, std::string_view url,
                            const std::string& executable);

// An opener for development runs without a browser. "open" of an authorisation page on
// `sign_in_host` runs follow_sign_in on a thread of its own (so it returns at once, as the
// desktop's opener does); every other start goes to `inner`.
std::unique_ptr<ProgramLauncher> make_sign_in_following_launcher(
    std::shared_ptr<HttpTransport> transport, ProcessRunner& runner, ProgramLauncher& inner,
    std::string sign_in_host, std::string executable);

// The opener of this build: the following one when a development build runs with
// VPN_DEV_FOLLOW_SIGN_IN=1, else the system's.
ProgramLauncher& browser_launcher();

}  // namespace vpn
