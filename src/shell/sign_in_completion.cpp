/*
 * Completes browser sign-ins that arrive as launch arguments. Each redirect gets its own task
 * running `complete_sign_in`, which lets `finish_sign_in` work on the host and then publishes a
 * status, whatever came of it. Completions queue on the operation lock, while the state lock is
 * taken briefly around each read or change of the shared state. The host's revision counter is
 * read on arrival and compared again after each long wait, so a completion that was overtaken
 * gives up instead of overwriting newer state.
 */
#include "shell/sign_in_completion.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json_reader.h"
#include "base/secure_bytes.h"
#include "base/ticket_lock.h"
#include "domain/api_checks.h"
#include "domain/preferences.h"
#include "host/account.h"
#include "host/api_client.h"
#include "host/host_error.h"
#include "host/sign_in.h"
#include "shell/process_services.h"
#include "shell/publish.h"
#include "shell/services.h"
#include "shell/windows.h"

namespace vpn::shell {

using webview::App;

namespace {

// Compared with `std::string::size`, so it counts bytes: a name in two-byte letters may have 255
// of them (510 bytes).
inline constexpr std::size_t max_username_bytes = 511;

// Raised for as long as the completion waits for or holds the operation lock, so the state reads
// "busy" meanwhile.
class PendingCount {
public:
    // The counter is atomic, so it can be raised before the operation lock is held, while the
    // completion is still queuing.
    explicit PendingCount(std::atomic<std::uint64_t>& counter) : counter_(counter) { ++counter_; }
    ~PendingCount() { --counter_; }
    // A copy would lower the counter a second time for a single raise and could wrap the unsigned
    // value.
    PendingCount(const PendingCount&) = delete;
    PendingCount& operator=(const PendingCount&) = delete;

private:
    std::atomic<std::uint64_t>& counter_;
};

// The defaults, id 0 and an empty name, are both values that `read_user_reply` rejects.
struct SignedInUser {
    std::uint64_t id = 0;
    std::string username;
};

// The sign-in server's user record: a positive id and a name of 1 to 511 bytes; other members
// are ignored.
Result<SignedInUser> read_user_reply(const nlohmann::json& body) {
    auto reader = TRY(ObjectReader::open(body, UnknownKeys::Skip, codes::invalid_response));
    SignedInUser user;
    user.id = TRY(reader.required_u64("id"));
    user.username = TRY(reader.required_string("username"));
    if (user.id == 0 || user.username.empty() || user.username.size() > max_username_bytes)
        return codes::invalid_response;
    return user;
}

// GET /user/me with the new token alone: the API client's authenticated call would refresh and
// retry with the stored session, which is not this user's yet.
Result<SignedInUser> fetch_user(ApiClient& api, const std::string& access_token) {
    HttpRequest request;
    request.method = HttpMethod::get;
    request.url = api.dependencies().endpoints.sign_in_base + "/user/me";
    SecureString bearer("Bearer ");
    bearer.append(access_token);
    request.headers.emplace_back("Authorization", std::move(bearer));
    auto reply = api.transport().send(std::move(request));
    // No reply at all reads as unavailable; a reply with a status other than 200 reads as a
    // sign-in that has to be done again.
    if (reply.is_error())
        return codes::unavailable;
    if (reply->status != 200)
        return codes::sign_in_required;
    // Used here on a 200 reply: its value is the JSON body that `read_user_reply` then checks.
    auto body = TRY(read_api_error(reply.value()));
    return read_user_reply(body);
}

// Trades the code for tokens, then asks whose they are. It only builds the session; storing it is
// left to `store_session`, once the caller has compared the revision again.
Result<Session> exchange_code(Host& host, HostDependencies& dependencies, const std::string& code,
                              const std::string& verifier) {
    const FormPairs pairs{{"grant_type", "authorization_code"},
                          {"client_id", oauth_client_id},
                          {"redirect_uri", sign_in_redirect_uri},
                          {"code", code},
                          {"code_verifier", verifier}};
    Tokens tokens = TRY(request_tokens(host.api(), pairs));
    // Read before the user request, so the time that request takes does not lengthen the session:
    // tokens received at second 1000 with 3600 seconds to live expire at 4600, even if the user
    // arrives at 1005.
    const std::uint64_t received = get_unix_seconds(*dependencies.wall);
    SignedInUser user = TRY(fetch_user(host.api(), tokens.access_token));
    return Session{user.id, std::move(user.username), std::move(tokens.access_token),
                   std::move(tokens.refresh_token), received + tokens.expires_in};
}

// Takes the state lock itself, so the caller must not hold it. Without an error the state's error
// becomes null, which clears an older text.
void sign_out_with_error(Host& host, std::optional<ErrorCode> error) {
    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    state.phase = Phase::SignedOut;
    state.status_map["error"] =
        error ? nlohmann::json(std::string(error->text())) : nlohmann::json(nullptr);
}

// Callers hold the operation lock. An error has already been applied to the host when `failed`
// comes back true, so the caller only has to stop.
void refresh_account_or_apply(Host& host, HostDependencies& dependencies, bool& failed) {
    auto refreshed = refresh_account(host, dependencies);
    failed = refreshed.is_error();
    if (failed)
        apply_host_error(host, dependencies, refreshed.error());
}

// Steps after the operation lock is held and the pending sign-in was taken.
void store_session(Host& host, HostDependencies& dependencies, std::uint64_t revision,
                   Session session) {
    // Copied now because the session is moved into the vault below, while the name is still needed
    // for the status.
    const std::string username = session.username;
    bool saved = false;
    {
        // The inner block ends the vault lock before the state lock is taken further down; the two
        // are never held together.
        auto vault = host.api().lock_vault();
        std::optional<Session> previous = std::move(vault->session);
        vault->session = std::move(session);
        saved = host.api().dependencies().save_credentials(vault.vault()).has_value();
        // A session that is not on disk would be lost at the next start while the user sees
        // themselves signed in; take it back out and say why.
        if (!saved)
            vault->session = std::move(previous);
    }
    if (!saved) {
        std::lock_guard lock(host.state_lock());
        // Recomputed rather than set to signed out, because the session put back may be an earlier
        // one.
        recompute_phase(host.state());
        host.state().status_map["error"] = std::string(codes::storage_unavailable.text());
        return;
    }
    // The revision moved while the session was being saved: the session is cleared again and the
    // username and phase are left to whoever moved it.
    if (host.revision_counter().load() != revision) {
        (void)clear_session(host.api());
        return;
    }
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        // Name and phase change under one hold of the lock, so a reader that takes it never sees
        // one without the other. Signing in does not ask for a connection.
        state.status_map["username"] = username;
        state.phase = Phase::Disconnected;
        state.desired_connected = false;
    }
    bool failed = false;
    refresh_account_or_apply(host, dependencies, failed);
    if (failed)
        return;
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        // The account refresh has just run, so this is the access it left in the status.
        auto access = state.status_map.find("access");
        if (access != state.status_map.end() && *access == "active") {
            // An active account has nothing to redeem a code for.
            state.preferences.pending_promo.clear();
            (void)save_preferences(state.preferences, dependencies.load.storage);
            return;
        }
    }
    // Runs without the state lock, which is taken only to record a failure. The second refresh
    // follows in either case and picks up what the redemption changed.
    if (auto redeemed = redeem_promo(host, dependencies); redeemed.is_error()) {
        std::lock_guard lock(host.state_lock());
        host.state().status_map["error"] = std::string(redeemed.error().text());
    }
    refresh_account_or_apply(host, dependencies, failed);
}

}  // namespace

bool has_background_flag(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == background_flag)
            return true;
    }
    return false;
}

void handle_launch_arguments(App& app, const std::vector<std::string>& args) {
    std::shared_ptr<App> handle = app.shared_from_this();
    for (const auto& arg : args) {
        // The plain open link carries the same prefix and takes this path too; `finish_sign_in`
        // tells the two apart. The argument is copied into the task because the list belongs to
        // the caller.
        if (arg.starts_with(redirect_prefix))
            (void)spawn_task(app, [handle, url = arg] { complete_sign_in(handle, url); });
    }
}

void on_second_instance(App& app, std::vector<std::string> args, std::string) {
    handle_launch_arguments(app, args);
    // Does not wait for the redirects' tasks; each shows the surface again when it ends.
    if (!has_background_flag(args))
        show_primary_surface(app);
}

void finish_sign_in(Host& host, HostDependencies& dependencies, std::string_view url) {
    // An exact match: a link with anything appended is treated as a sign-in redirect.
    if (url == open_link) {
        TicketGuard turn(host.operation_lock());
        bool failed = false;
        refresh_account_or_apply(host, dependencies, failed);
        return;
    }

    // Declared in this order so the lock is released before the count drops.
    PendingCount pending(host.pending_counter());
    // Read before queuing for the lock. If it is 7 now and an operation ahead in the queue makes
    // it 8, the check below returns without touching the state.
    const std::uint64_t revision = host.revision_counter().load();
    TicketGuard turn(host.operation_lock());
    if (host.revision_counter().load() != revision)
        return;

    std::string code;
    std::string verifier;
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        // No sign-in is waiting, for example because the same redirect was delivered twice and the
        // first delivery took the record.
        if (!state.pending_sign_in)
            return;
        auto callback = read_sign_in_callback(*state.pending_sign_in, url, *dependencies.monotonic);
        if (callback.is_error()) {
            const ErrorCode error = callback.error();
            // Only these two outcomes end the waiting sign-in. A timeout leaves its text in the
            // state, a cancel leaves null.
            if (error == codes::authentication_timed_out || error == codes::cancelled) {
                state.pending_sign_in.reset();
                state.phase = Phase::SignedOut;
                state.status_map["error"] = error == codes::cancelled
                                                ? nlohmann::json(nullptr)
                                                : nlohmann::json(std::string(error.text()));
            }
            // A malformed or foreign callback changes nothing: the right one may still come.
            return;
        }
        code = std::move(callback).release_value();
        // Verifier and record are taken under the same hold of the lock that checked the callback,
        // so one pending sign-in leads to at most one exchange.
        verifier = std::move(state.pending_sign_in->verifier);
        state.pending_sign_in.reset();
    }

    auto session = exchange_code(host, dependencies, code, verifier);
    // Wiped before the result is looked at, so the failure path does not skip it.
    wipe(code);
    wipe(verifier);
    if (session.is_error()) {
        if (host.revision_counter().load() == revision)
            sign_out_with_error(host, session.error());
        return;
    }
    // A cancel, account switch or sign-out admitted meanwhile owns the state now.
    if (host.revision_counter().load() != revision)
        return;
    // The revision goes along because saving takes time too; `store_session` compares it once more
    // afterwards.
    store_session(host, dependencies, revision, std::move(session).release_value());
}

void complete_sign_in(std::shared_ptr<App> app, std::string url) {
    auto& process = app->state<ProcessServices>();
    if (process.get_host && process.host_dependencies) {
        auto host = process.get_host();
        if (host.has_value())
            finish_sign_in(*host.value(), *process.host_dependencies, url);
    }
    // `finish_sign_in` has returned and released the operation lock and its pending count, so this
    // status no longer reads busy on its account.
    auto state = app->state<Services>().run_host_operation(Json{{"operation", "status"}});
    if (state.has_value())
        publish_state(*app, state.value());
    show_primary_surface(*app);
}

}  // namespace vpn::shell
