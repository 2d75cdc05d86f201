#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "domain/service_command.h"
#include "domain/service_reply.h"
#include "host/service_pipe.h"

namespace vpn {

// One exchange with the service, outside the host's admission: the pipe client's
// send_service_command, or a test's stand-in.
using ServiceCommandSender = std::function<Result<Reply>(const Command& command)>;

// The sender over `client`, which must outlive it.
ServiceCommandSender service_command_sender(const ServicePipeClient& client);
// The sender sharing the client, for calls that may be abandoned and finish on their own.
ServiceCommandSender service_command_sender(std::shared_ptr<const ServicePipeClient> client);

// The short summary of the service's status (keys sorted, being a generic map). A reply gives
// available, phase, connected (false when the reply carries an error), ready (the raw flag),
// deviceID, error, helperVersion, filteringEnabled and statistics; a failed exchange gives only
// available, connected and the error code.
nlohmann::json helper_status_from_reply(const Result<Reply>& reply);

// Asks the service for its status once, plain, and summarises the answer; never fails.
nlohmann::json query_helper_status(const ServiceCommandSender& send);
nlohmann::json query_helper_status(const ServicePipeClient& client);

}  // namespace vpn
