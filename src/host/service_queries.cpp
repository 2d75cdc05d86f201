#include "host/service_queries.h"

#include <string>

namespace vpn {

ServiceCommandSender service_command_sender(const ServicePipeClient& client) {
    return [&client](const Command& command) { return client.send_service_command(command); };
}

ServiceCommandSender service_command_sender(std::shared_ptr<const ServicePipeClient> client) {
    return [client = std::move(client)](const Command& command) {
        return client->send_service_command(command);
    };
}

nlohmann::json helper_status_from_reply(const Result<Reply>& reply) {
    auto status = nlohmann::json::object();
    if (reply.is_error()) {
        status["available"] = false;
        status["connected"] = false;
        status["error"] = std::string(reply.error().text());
        return status;
    }
    const Reply& r = reply.value();
    status["available"] = true;
    status["phase"] = r.phase;
    // A tunnel the service reports with an error is not one the user can rely on.
    status["connected"] = r.connected && !r.error.has_value();
    status["ready"] = r.connected;
    status["deviceID"] = r.device_id ? nlohmann::json(r.device_id->to_string()) : nlohmann::json();
    status["error"] = r.error ? nlohmann::json(*r.error) : nlohmann::json();
    status["helperVersion"] = r.version;
    status["filteringEnabled"] =
        r.filtering_enabled ? nlohmann::json(*r.filtering_enabled) : nlohmann::json();
    if (r.statistics_available) {
        // Without filtering the counters come from the tunnel interface; with it (or when the
        // service does not say) from the routing core.
        const bool from_interface = r.filtering_enabled.has_value() && !*r.filtering_enabled;
        status["statistics"] = nlohmann::json::object({
            {"receivedBytes", r.received_bytes},
            {"sentBytes", r.sent_bytes},
            {"source", from_interface ? "interface" : "routing"},
        });
    } else {
        status["statistics"] = nullptr;
    }
    return status;
}

nlohmann::json query_helper_status(const ServiceCommandSender& send) {
    return helper_status_from_reply(send(Command::Status{}));
}

nlohmann::json query_helper_status(const ServicePipeClient& client) {
    return query_helper_status(service_command_sender(client));
}

}  // namespace vpn
