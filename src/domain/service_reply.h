#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/uuid.h"
#include "domain/rules.h"

namespace vpn {

// An excerpt of the service's diagnostic log.
struct Snapshot {
    bool available = false;
    bool truncated = false;
    std::string jsonl;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One page of the service's diagnostics.
struct Page {
    Snapshot snapshot;
    std::optional<Uuid> token;
    std::optional<std::uint64_t> next_offset;

    friend bool operator==(const Page&, const Page&) = default;
};

// The state of an update the service prepares or installs.
struct Progress {
    std::string phase;
    std::string version;
    std::uint8_t percent = 0;
    std::optional<std::string> error;

    friend bool operator==(const Progress&, const Progress&) = default;
};

// The signed update envelope, passed to the service unchanged.
struct SignedUpdate {
    std::string payload;
    std::string signature;

    friend bool operator==(const SignedUpdate&, const SignedUpdate&) = default;
};

// The service's answer to every command.
struct Reply {
    bool supports_diagnostic_trace = false;
    std::string phase;
    bool connected = false;
    std::string version;
    std::optional<std::string> error;
    bool statistics_available = false;
    std::uint64_t received_bytes = 0;
    std::uint64_t sent_bytes = 0;
    std::optional<PolicyInput> policy;
    std::optional<bool> filtering_enabled;
    std::optional<Uuid> device_id;
    std::optional<Snapshot> diagnostics;
    std::optional<Page> diagnostic_page;
    std::optional<Progress> update_progress;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// The whole reply body: one object with only JSON whitespace around it. Unknown keys are skipped
// whatever they hold; a repeated key, a missing required key, a wrong type or a refused nested
// record refuses the whole reply with "invalid_response".
Result<Reply> read_reply(std::string_view body);

// The nested readers skip unknown keys too; each fails with "invalid_response".
Result<Page> read_page(const nlohmann::json& value);
Result<Snapshot> read_snapshot(const nlohmann::json& value);
Result<Progress> read_progress(const nlohmann::json& value);

// Exactly "payload" and "signature"; any other key is refused. Fails with "updateInvalid".
Result<SignedUpdate> read_signed_update(const nlohmann::json& value);

// Generic objects, so their keys come out sorted when written.
nlohmann::json serialize_snapshot(const Snapshot& snapshot);
nlohmann::json serialize_progress(const Progress& progress);
nlohmann::json serialize_page(const Page& page);

// The written form of a whole reply: "diagnostics" and "diagnosticPage" are left out when none,
// every other optional member is written as null.
nlohmann::json serialize_reply(const Reply& reply);

}  // namespace vpn
