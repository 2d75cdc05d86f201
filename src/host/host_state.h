#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "base/ticket_lock.h"
#include "domain/preferences.h"
#include "domain/service_reply.h"
#include "domain/storage_context.h"
#include "domain/vault.h"
#include "host/api_client.h"
#include "platform/protect.h"
#include "platform/ui_language.h"

namespace vpn {

// The host's phase; no other codes exist.
enum class Phase : std::uint8_t {
    Loading = 0,
    SignedOut = 1,
    SigningIn = 2,
    Access = 3,
    Setup = 4,
    Update = 5,
    Disconnected = 6,
    Connecting = 7,
    Connected = 8,
    Disconnecting = 9,
    Updating = 10,
    Restarting = 11,
    Uninstalled = 12,
};

std::string_view render_phase_word(Phase phase);

// A browser sign-in under way.
struct PendingSignIn {
    std::string state;     // 43 characters each: URL-safe Base64 of 32 fresh random bytes
    std::string verifier;  // the PKCE code verifier
    std::string nonce;
    std::chrono::nanoseconds started_at{};  // monotonic
    bool account_switch = false;
};

// Each of the three values from its own 32 random bytes. Fails as the random source does.
Result<PendingSignIn> make_pending_sign_in(bool account_switch,
                                           RandomSource& random = system_random(),
                                           MonotonicClock& clock = system_monotonic_clock());

// The host's state in memory. The vault and the HTTP client are not part of it.
struct HostState {
    Preferences preferences;
    std::optional<PendingSignIn> pending_sign_in;
    std::optional<SignedUpdate> verified_update;
    // The phase word and error text of the last rendered state.
    std::optional<std::pair<std::string, std::string>> last_phase_and_error;
    // A JSON object; nlohmann keeps its keys sorted.
    nlohmann::json status_map = nlohmann::json::object();
    // Counts renders; the first rendered state carries revision 1.
    std::uint64_t state_revision = 0;
    std::uint64_t last_account_refresh = 0;  // Unix seconds
    std::uint64_t last_update_check = 0;     // Unix seconds
    std::uint64_t next_reconnect_at = 0;     // Unix seconds
    std::uint64_t reconnect_backoff_secs = 2;
    bool desired_connected = false;
    bool tunnel_active = false;
    bool service_connected = false;
    Phase phase = Phase::Loading;
};

inline constexpr std::string_view migrated_rule_id = "be100000-0000-4000-8000-000000000001";
inline constexpr std::string_view migrated_rules_notice = "migrated";

// The start rule: a session, and either (autoConnect and a stored wish that is not false) or a
// pending resume after an update.
bool initial_desired_connected(const Preferences& preferences, const Vault& vault);

// The thirteen keys of a fresh host. `default_ui_language` is a LANGID.
nlohmann::json make_initial_status_map(const Vault& vault, std::uint16_t default_ui_language);

// Derives the phase from the status map; "uninstalled" never changes.
void recompute_phase(HostState& state);

// Files from before rule schemas existed lose their rules: the built-in list, its "*.by" rule
// replaced by a fixed enabled one at the front and the rest switched off. Sets the notice and the
// current schema.
void migrate_schema0_rules(Preferences& preferences);

// preferences.json read, checked and migrated; the defaults when it does not exist. Every problem
// with the file is "storageUnavailable". The file is never changed here.
Result<Preferences> load_preferences(const std::filesystem::path& file, UiLanguages& languages);

// credentials.bin read and opened; an empty vault when it does not exist. Every problem with the
// file is "storageUnavailable".
Result<Vault> load_vault(const std::filesystem::path& file, DataProtection& protection);

// The host: one per process once loaded, and never destroyed. Lock order: the operation lock
// before the state lock; the state lock and the vault lock never together. The API client holds
// the vault behind its own lock, held across a token refresh.
class Host {
public:
    Host(std::shared_ptr<ApiClient> api, HostState state)
        : api_(std::move(api)), state_(std::move(state)) {}
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    ApiClient& api() { return *api_; }
    std::mutex& state_lock() { return state_lock_; }
    // Only with state_lock() held.
    HostState& state() { return state_; }
    // Held by the one admitted operation that runs, and by the maintenance tick.
    TicketLock& operation_lock() { return operation_lock_; }
    // Raised when work in flight must be dropped as stale (a cancelling operation, a lost lease).
    std::atomic<std::uint64_t>& revision_counter() { return revision_counter_; }
    // Admitted operations not yet finished, waiting or running.
    std::atomic<std::uint64_t>& pending_counter() { return pending_counter_; }

private:
    std::shared_ptr<ApiClient> api_;
    std::mutex state_lock_;
    HostState state_;
    TicketLock operation_lock_;
    std::atomic<std::uint64_t> revision_counter_{0};
    std::atomic<std::uint64_t> pending_counter_{0};
};

// What loading reads: the stored files, and what the API client around the loaded vault is built
// with (a null transport is libcurl's with the production settings).
struct HostLoadContext {
    StorageContext storage;
    DataProtection* protection = &system_data_protection();
    UiLanguages* languages = &system_ui_languages();
    ApiClientDependencies api = production_api_dependencies();
};

// Builds the host from the stored files. Nothing is kept after a failure: a retry reads both
// files again. Fails with "storageUnavailable", "invalidConfiguration", "permissionDenied", or
// "unavailable" when the API client cannot be built.
Result<std::shared_ptr<Host>> load_host_state(const HostLoadContext& context);

}  // namespace vpn
