/*
 * Gathers a diagnostics answer from three sources and uploads a finished report. The answer joins
 * the host's account and phase, the client's journal records and the service's own snapshot, and
 * each source has its own rule for being absent. The upload works only with a loaded host: it
 * obtains an access token, checks that the request names that token's user, and posts a body
 * rebuilt from the request. The host's vault and state are read under their own locks, one after
 * the other.
 */
#include "host/diagnostics_operations.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/fresh_thread.h"
#include "base/json_writer.h"
#include "base/secure_bytes.h"
#include "domain/service_command.h"
#include "domain/service_reply.h"
#include "host/api_client.h"
#include "host/host_entry.h"
#include "host/http_transport.h"

namespace vpn {

using nlohmann::json;

namespace {

void add_account(Host& host, json& state) {
    auto vault = host.api().lock_vault();
    // Without a session the account keys are left out altogether, whereas a signed-in user without
    // a stored identity gets a deviceID of null.
    if (!vault->session) {
        return;
    }
    const std::uint64_t user_id = vault->session->user_id;
    state["subject"] = std::to_string(user_id);
    state["username"] = vault->session->username;
    auto identity = vault->identities.find(user_id);
    state["deviceID"] =
        identity == vault->identities.end() ? json(nullptr) : json(identity->second.id.to_string());
}

void add_phase(Host& host, json& state) {
    std::unique_lock lock(host.state_lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    const HostState& host_state = host.state();
    state["phase"] = std::string(render_phase_word(host_state.phase));
    state["desiredConnected"] = host_state.desired_connected;
    state["filteringEnabled"] = host_state.preferences.filtering_enabled;
    for (const char* key :
         {"error", "setupState", "setupComplete", "helperInstalled", "updateRequired"}) {
        // A key the status map lacks is still written, as null. A reader can therefore tell "no
        // value" from "state lock busy", where these keys are missing entirely.
        auto found = host_state.status_map.find(key);
        state[key] = found == host_state.status_map.end() ? json(nullptr) : *found;
    }
}

json member_or_null(const json& request, const char* key) {
    auto found = request.find(key);
    return found == request.end() ? json(nullptr) : *found;
}

}  // namespace

Result<json> answer_diagnostics(const std::shared_ptr<Host>& host,
                                const HostDependencies& dependencies) {
    json state = json::object();
    // With no host loaded, state stays an empty object and the rest of the answer is collected as
    // usual.
    if (host) {
        // The vault first and on its own: the two locks are never held together.
        add_account(*host, state);
        add_phase(*host, state);
    }

    auto client = run_on_fresh_thread<Snapshot>(dependencies.collect_host_journal_records,
                                                fresh_thread_limit);
    // An empty result means the journal records did not arrive from the other thread, and the
    // service is then not asked at all.
    if (!client) {
        return codes::unavailable;
    }

    Snapshot helper{false, false, ""};
    auto reply = dependencies.service_pipe->send_service_command(Command::Diagnostics{});
    // Both tests are needed: the exchange can succeed with a reply that carries no diagnostics,
    // and the empty snapshot then stands.
    if (reply.has_value() && reply->diagnostics) {
        helper = *reply->diagnostics;
    }
    return json{{"client", serialize_snapshot(*client)},
                {"helper", serialize_snapshot(helper)},
                {"state", std::move(state)}};
}

Result<json> answer_report_diagnostics(const std::shared_ptr<Host>& host, const json& request) {
    if (!host) {
        return codes::sign_in_required;
    }
    ApiClient& client = host->api();
    AccessToken token = TRY(ensure_access_token(client));
    auto subject = request.find("subject");
    // The subject is compared with the user of the very token that authorises the upload, so a
    // report prepared under one account is not sent under another. It must be text: for user 42,
    // "42" passes and the number 42 does not.
    if (subject == request.end() || !subject->is_string() ||
        subject->get_ref<const std::string&>() != std::to_string(token.user_id)) {
        return codes::sign_in_required;
    }

    // Naming the four members keeps everything else in the request, the subject included, out of
    // the upload. A missing member is sent as null.
    const json body{{"installationID", member_or_null(request, "installationID")},
                    {"payload", member_or_null(request, "payload")},
                    {"reason", member_or_null(request, "reason")},
                    {"reportID", member_or_null(request, "reportID")}};
    const std::string text = write_json_compact(body);

    HttpRequest upload;
    upload.method = HttpMethod::post;
    upload.url = client.dependencies().endpoints.api_base + "/client/diagnostics";
    SecureString authorization("Bearer ");
    authorization += token.access_token;
    upload.headers.emplace_back("Authorization", std::move(authorization));
    upload.headers.emplace_back("Content-Type", "application/json");
    upload.body = SecureString(text.begin(), text.end());

    auto reply = client.transport().send(std::move(upload));
    // The short circuit matters: the status is read only when the transport delivered a reply.
    if (reply.is_error() || reply->status != 200) {
        return codes::unavailable;
    }
    return read_api_error(reply.value());
}

}  // namespace vpn
