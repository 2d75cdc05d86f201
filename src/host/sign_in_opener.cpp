/*
 * Lets a development build complete a browser sign-in without a browser. The launcher passes
 * starts on to an inner launcher, except an "open" of the sign-in server's authorisation page:
 * that page is fetched on a detached thread, the target of its 302 is read, and the program is
 * started again with that target as its argument. browser_launcher chooses once per process
 * between this launcher and the system's.
 */
#include "host/sign_in_opener.h"

#include <cstdio>
#include <cstdlib>

#include "base/threads.h"
#include "base/url.h"
#include "deployment_config.h"
#include "host/api_client.h"
#include "platform/system.h"

namespace vpn {

namespace {

// Holds the runner and the inner launcher by reference, so both must outlive it. The runner must
// also outlive a follow still under way, because the detached thread keeps using it after
// shell_execute has returned.
class SignInFollowingLauncher : public ProgramLauncher {
public:
    SignInFollowingLauncher(std::shared_ptr<HttpTransport> transport, ProcessRunner& runner,
                            ProgramLauncher& inner, std::string sign_in_host,
                            std::string executable)
        : transport_(std::move(transport)),
          runner_(runner),
          inner_(inner),
          sign_in_host_(std::move(sign_in_host)),
          executable_(std::move(executable)) {}

    std::intptr_t shell_execute(std::string_view verb, std::string_view file,
                                std::optional<std::string_view> parameters, int show) override {
        if (verb != "open" || !is_authorize_page(file)) {
            return inner_.shell_execute(verb, file, parameters, show);
        }
        // The thread gets its own copies of the URL and the executable path and a share in the
        // transport: `file` is a view of the caller's text, and this launcher may be gone before
        // the reply arrives.
        const bool started = spawn_detached(
            "sign-in-follow",
            [transport = transport_, &runner = runner_, url = std::string(file),
             executable = executable_] {
                auto followed = follow_sign_in(*transport, runner, url, executable);
                if (followed.is_error()) {
                    std::fprintf(stderr, "sign-in page not followed: %.*s\n",
                                 static_cast<int>(followed.error().text().size()),
                                 followed.error().text().data());
                }
            },
            IfNoThread::Report);
        if (!started) {
            return shell_start_error::access_denied;
        }
        // ShellExecute reports success as a value above 32, and 33 is the smallest of them. Here
        // it means that the thread started, not that the page was followed; a later failure shows
        // up on stderr.
        return 33;
    }

private:
    // Compares parsed parts and leaves the query out, since its values differ from one sign-in to
    // the next. Text that does not parse is no authorisation page and goes to the inner launcher.
    bool is_authorize_page(std::string_view file) const {
        auto url = parse_url(file);
        return !url.is_error() && url->scheme == "https" && url->host &&
               serialize_host(*url->host) == sign_in_host_ && url->path_text() == "/oidc/authorize";
    }

    std::shared_ptr<HttpTransport> transport_;
    ProcessRunner& runner_;
    ProgramLauncher& inner_;
    std::string sign_in_host_;
    std::string executable_;
};

}  // namespace

Result<SecureString> follow_authorize_redirect(HttpTransport& transport, std::string_view url) {
    HttpRequest request;
    request.url = std::string(url);
    auto reply = transport.send(std::move(request));
    if (reply.is_error()) {
        return reply.error();
    }
    // Another redirect status, such as 303, is refused like a 200, and so is a 302 whose Location
    // is missing or empty. A failed send has already returned the transport's own error.
    if (reply->status != 302 || !reply->location || reply->location->empty()) {
        return codes::invalid_response;
    }
    return std::move(*reply->location);
}

Result<void> follow_sign_in(HttpTransport& transport, ProcessRunner& runner, std::string_view url,
                            const std::string& executable) {
    auto location = follow_authorize_redirect(transport, url);
    if (location.is_error()) {
        return location.error();
    }
    ProcessRequest second_launch;
    second_launch.argv = {executable, std::string(location.value())};
    return runner.launch(second_launch);
}

std::unique_ptr<ProgramLauncher> make_sign_in_following_launcher(
    std::shared_ptr<HttpTransport> transport, ProcessRunner& runner, ProgramLauncher& inner,
    std::string sign_in_host, std::string executable) {
    return std::make_unique<SignInFollowingLauncher>(
        std::move(transport), runner, inner, std::move(sign_in_host), std::move(executable));
}

ProgramLauncher& browser_launcher() {
    // The lambda runs once, on the first call, so a later change of the environment variable has
    // no effect.
    static ProgramLauncher* launcher = []() -> ProgramLauncher* {
#if VPN_DEV_OVERRIDES
        const char* follow = std::getenv("VPN_DEV_FOLLOW_SIGN_IN");
        if (follow != nullptr && std::string_view(follow) == "1") {
            auto transport = make_curl_transport(production_http_config());
            auto sign_in = parse_url(production_endpoints().sign_in_base);
            // The running program's own file, so the second launch is this very build.
            auto executable = current_executable_path();
            if (!transport.is_error() && !sign_in.is_error() && sign_in->host &&
                executable.has_value()) {
                // The released object is not deleted again, so the returned reference stays valid
                // until the process ends.
                return make_sign_in_following_launcher(
                           transport.release_value(), system_process_runner(),
                           system_program_launcher(), serialize_host(*sign_in->host),
                           executable->string())
                    .release();
            }
            std::fprintf(stderr, "VPN_DEV_FOLLOW_SIGN_IN ignored: no transport or executable\n");
        }
#endif
        return &system_program_launcher();
    }();
    return *launcher;
}

}  // namespace vpn
