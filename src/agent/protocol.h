#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error_code.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace vpn::agent {

// The messages of the per-user agent socket: one `Request` from the agent tool, one `AgentReply`
// back.

inline constexpr std::uint32_t agent_protocol_version = 1;
inline constexpr std::uint32_t agent_reply_schema_version = 1;

namespace agent_codes {
// Anything that cannot be read as a request. Every code here is snake_case, as the tool reads it.
inline constexpr ErrorCode invalid_request{"invalid_request"};
inline constexpr ErrorCode incompatible_protocol{"incompatible_protocol"};
inline constexpr ErrorCode invalid_arguments{"invalid_arguments"};
inline constexpr ErrorCode invalid_domain{"invalid_domain"};
inline constexpr ErrorCode invalid_response{"invalid_response"};
inline constexpr ErrorCode request_id_conflict{"request_id_conflict"};
inline constexpr ErrorCode busy{"busy"};
inline constexpr ErrorCode operation_pending{"operation_pending"};
inline constexpr ErrorCode operation_unknown{"operation_unknown"};
inline constexpr ErrorCode state_changed{"state_changed"};
inline constexpr ErrorCode rules_pending{"rules_pending"};
inline constexpr ErrorCode login_required{"login_required"};
inline constexpr ErrorCode setup_required{"setup_required"};
inline constexpr ErrorCode update_required{"update_required"};
inline constexpr ErrorCode too_many_domains{"too_many_domains"};
inline constexpr ErrorCode not_verified{"not_verified"};
// The socket's name or its owner-only access could not be set up.
inline constexpr ErrorCode untrusted_local_endpoint{"untrusted_local_endpoint"};
// A frame whose length lies outside 1 to 131,072 bytes; never sent to the client.
inline constexpr ErrorCode invalid_message{"invalid_message"};
}  // namespace agent_codes

namespace agent_outcomes {
inline constexpr std::string_view observed = "observed";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view unchanged = "unchanged";
inline constexpr std::string_view saved = "saved";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view pending = "pending";
}  // namespace agent_outcomes

// A bypass pattern longer than this is refused before it is looked at.
inline constexpr std::size_t max_agent_pattern_bytes = 4096;

// One command, tagged on the wire by its "operation" member.
struct AgentCommand {
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Connect {
        friend bool operator==(const Connect&, const Connect&) = default;
    };
    struct Disconnect {
        friend bool operator==(const Disconnect&, const Disconnect&) = default;
    };
    struct BypassList {
        friend bool operator==(const BypassList&, const BypassList&) = default;
    };
    struct FilteringStatus {
        friend bool operator==(const FilteringStatus&, const FilteringStatus&) = default;
    };
    struct FilteringSet {
        bool enabled = false;
        friend bool operator==(const FilteringSet&, const FilteringSet&) = default;
    };
    struct BypassAdd {
        std::string pattern;
        friend bool operator==(const BypassAdd&, const BypassAdd&) = default;
    };
    struct BypassRemove {
        std::string pattern;
        friend bool operator==(const BypassRemove&, const BypassRemove&) = default;
    };
    struct Operation {
        std::string id;
        friend bool operator==(const Operation&, const Operation&) = default;
    };

    // In the order of the wire tags below; the index is the variant number.
    using Value = std::variant<Status, Connect, Disconnect, BypassList, FilteringStatus,
                               FilteringSet, BypassAdd, BypassRemove, Operation>;
    Value value;

    // Same variant and same field, byte for byte: what makes a repeated request join the first.
    friend bool operator==(const AgentCommand&, const AgentCommand&) = default;

    std::size_t variant() const { return value.index(); }
    std::string_view tag() const;
};

inline constexpr std::array<std::string_view, 9> agent_command_tags = {
    "status",       "connect",   "disconnect",   "bypassList", "filteringStatus",
    "filteringSet", "bypassAdd", "bypassRemove", "operation",
};

// The request envelope, read from an object or from an array of the four values in this order.
struct Request {
    std::uint32_t version = 0;
    std::string id;
    std::uint64_t wait_seconds = 0;
    AgentCommand command;
};

// The variant number of a command object's tag; "invalid_request" for a missing tag, one that is
// not a string or one that matches no tag exactly.
Result<std::size_t> read_agent_command_tag(const nlohmann::json& command);
// A command object: variants with a field take exactly "operation" and that field; the others
// ignore extra members. Every refusal is "invalid_request".
Result<AgentCommand> read_agent_command(const nlohmann::json& command);
// A whole frame's text; every refusal (not JSON, a repeated key, a missing, unknown or mistyped
// member, an integer out of range) is "invalid_request".
Result<Request> read_request(std::string_view text);

// The fixed hint for a code; codes without one of their own share the default.
std::string_view agent_next_action(std::string_view code);

struct AgentError {
    std::string code;
    std::string next_action;
};

struct AgentReply {
    bool ok = false;
    std::optional<std::string> operation_id;
    std::string outcome;
    nlohmann::json state;  // null where the reply carries no state
    std::optional<AgentError> error;
};

AgentReply make_agent_reply(std::string_view outcome, nlohmann::json state);
AgentReply make_agent_error(std::string_view code, nlohmann::json state);
AgentReply make_operation_pending_error(std::string_view request_id);
AgentReply attach_operation_id(AgentReply reply, std::string_view request_id);
ErrorCode make_invalid_message_error();

// `"error":null` or `"error":{"code":...,"nextAction":...}`, as the last member of a reply.
void write_agent_error(JsonWriter& writer, const std::optional<AgentError>& error);
// The six members in their fixed order, compact.
std::string write_agent_reply(const AgentReply& reply);

// `appRunning` plus the listed members of the app state that it has, unchanged. Keys come out
// sorted, as in every generic map.
nlohmann::json build_agent_status_json(const nlohmann::json& state);

}  // namespace vpn::agent
