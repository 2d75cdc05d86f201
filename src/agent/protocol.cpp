/*
 * Turns the text of one agent request into a typed `Request`, and an `AgentReply` back into JSON
 * text. Reading goes from `read_request` through the envelope to `read_agent_command`, which picks
 * the variant by its tag; a refusal at any step ends the read with `invalid_request`. Replies
 * start in the `make_agent_*` builders, where an error code also gets its next-action hint, and
 * end in `write_agent_reply`. The functions share no mutable state, just constant tables, and the
 * order of the tag table must agree with the variant and with the switch here.
 */
#include "agent/protocol.h"

#include <limits>
#include <utility>

#include "base/json_reader.h"

namespace vpn::agent {

using nlohmann::json;

namespace {

// Shared by three codes below, since in each of them the operation may still be running and a
// blind retry could repeat it.
constexpr std::string_view pending_hint =
    "Query talvo operation <operationId> before retrying; a timeout does not cancel the "
    "operation.";

struct Hint {
    std::string_view code;
    std::string_view next_action;
};

// The count must equal the number of entries: a larger one would compile and leave blank entries
// at the end, and an empty code would then match one and get an empty hint.
constexpr std::array<Hint, 12> hints = {{
    {"busy", "Inspect status and let the current operation finish."},
    {"state_changed", "Read status again; another UI or agent edit changed the rules."},
    {"rules_pending", "Rules were saved but are not applied; inspect status before retrying."},
    {"login_required", "Sign in from Талво VPN."},
    {"setup_required", "Complete setup in Талво VPN and approve the operating system prompt."},
    {"update_required", "Update Талво VPN from Settings before connecting."},
    {"skill_conflict",
     "An independently installed or modified skill already exists. Preserve it and manage it "
     "through its installer."},
    {"app_not_running", "Open Талво VPN, or run talvo connect to start it in the background."},
    {"operation_pending", pending_hint},
    {"transport_timeout", pending_hint},
    {"transport_uncertain", pending_hint},
    {"operation_unknown",
     "The app restarted or the result expired. Inspect current state before issuing another "
     "change."},
}};

// Used for codes missing from the table, for example `invalid_domain` or `not_verified`.
constexpr std::string_view default_hint = "Inspect talvo doctor --json and Талво VPN Settings.";

// The members of the app state an agent sees, in the order they are looked up.
constexpr std::array<std::string_view, 20> status_keys = {
    "phase",
    "appVersion",
    "platform",
    "busy",
    "error",
    "access",
    "setupComplete",
    "helperInstalled",
    "updateRequired",
    "remoteUpdateRequired",
    "desiredConnected",
    "autoConnect",
    "rules",
    "appliedRules",
    "rulesPending",
    "filteringEnabled",
    "appliedFilteringEnabled",
    "deviceID",
    "connectedSince",
    "network",
};

// A request built in code may hold its numbers as signed values; they count by value.
Result<std::uint64_t> read_unsigned(const json& value) {
    std::optional<std::uint64_t> number = json_u64(value);
    if (!number) {
        return agent_codes::invalid_request;
    }
    return *number;
}

// Refuses instead of truncating: 4294967297 cast to 32 bits would become 1 and pass for the
// current protocol version.
Result<std::uint32_t> narrow_version(std::uint64_t version) {
    if (version > std::numeric_limits<std::uint32_t>::max()) {
        return agent_codes::invalid_request;
    }
    return static_cast<std::uint32_t>(version);
}

}  // namespace

// `at` checks the index, so a variant left without a value by an exception throws here instead of
// reading past the table.
std::string_view AgentCommand::tag() const {
    return agent_command_tags.at(value.index());
}

Result<std::size_t> read_agent_command_tag(const json& command) {
    if (!command.is_object()) {
        return agent_codes::invalid_request;
    }
    auto tag = command.find("operation");
    if (tag == command.end() || !tag->is_string()) {
        return agent_codes::invalid_request;
    }
    const std::string& text = tag->get_ref<const std::string&>();
    // The position found is the variant number that `read_agent_command` switches on. The
    // comparison is exact, so "Status" does not match "status".
    for (std::size_t index = 0; index < agent_command_tags.size(); ++index) {
        if (agent_command_tags[index] == text) {
            return index;
        }
    }
    return agent_codes::invalid_request;
}

Result<AgentCommand> read_agent_command(const json& command) {
    const std::size_t variant = TRY(read_agent_command_tag(command));
    // Used by the variants that carry a field. The tag has already been read from the raw object,
    // so it is allowed by name here; otherwise refusing unknown keys would refuse "operation"
    // itself.
    auto strict = [&]() -> Result<ObjectReader> {
        ObjectReader reader =
            TRY(ObjectReader::open(command, UnknownKeys::Refuse, agent_codes::invalid_request));
        reader.allow("operation");
        return reader;
    };
    // The first five cases never open a strict reader, which is why extra members beside their tag
    // are ignored.
    switch (variant) {
        case 0:
            return AgentCommand{AgentCommand::Status{}};
        case 1:
            return AgentCommand{AgentCommand::Connect{}};
        case 2:
            return AgentCommand{AgentCommand::Disconnect{}};
        case 3:
            return AgentCommand{AgentCommand::BypassList{}};
        case 4:
            return AgentCommand{AgentCommand::FilteringStatus{}};
        case 5: {
            ObjectReader reader = TRY(strict());
            const bool enabled = TRY(reader.required_bool("enabled"));
            TRY(reader.finish());
            return AgentCommand{AgentCommand::FilteringSet{enabled}};
        }
        case 6:
        case 7: {
            ObjectReader reader = TRY(strict());
            std::string pattern = TRY(reader.required_string("pattern"));
            TRY(reader.finish());
            if (variant == 6) {
                return AgentCommand{AgentCommand::BypassAdd{std::move(pattern)}};
            }
            return AgentCommand{AgentCommand::BypassRemove{std::move(pattern)}};
        }
        // Index 8, "operation", is the one value left, because the tag lookup returns 0 to 8. A
        // new tag needs its own case above, or it would land here and be asked for an "id".
        default: {
            ObjectReader reader = TRY(strict());
            std::string id = TRY(reader.required_string("id"));
            TRY(reader.finish());
            return AgentCommand{AgentCommand::Operation{std::move(id)}};
        }
    }
}

Result<Request> read_request(std::string_view text) {
    const json value = TRY(read_json(text, agent_codes::invalid_request));
    Request request;
    if (value.is_array()) {
        // The size is checked before any indexing, because `operator[]` on a const array does not
        // check its range. A valid array form is [1,"a1",30,{"operation":"status"}].
        if (value.size() != 4 || !value[1].is_string()) {
            return agent_codes::invalid_request;
        }
        request.version = TRY(narrow_version(TRY(read_unsigned(value[0]))));
        request.id = value[1].get<std::string>();
        request.wait_seconds = TRY(read_unsigned(value[2]));
        request.command = TRY(read_agent_command(value[3]));
        return request;
    }
    ObjectReader reader =
        TRY(ObjectReader::open(value, UnknownKeys::Refuse, agent_codes::invalid_request));
    request.version = TRY(narrow_version(TRY(reader.required_u64("version"))));
    request.id = TRY(reader.required_string("id"));
    request.wait_seconds = TRY(reader.required_u64("waitSeconds"));
    // The envelope is finished before the command is read, so an unknown envelope member is
    // refused whatever the command holds. The command's own members follow the separate rules of
    // `read_agent_command`.
    const json* command = TRY(reader.required_value("command"));
    TRY(reader.finish());
    request.command = TRY(read_agent_command(*command));
    return request;
}

// The returned view points at a string literal, so it stays valid after the call and does not
// depend on `code`.
std::string_view agent_next_action(std::string_view code) {
    for (const Hint& hint : hints) {
        if (hint.code == code) {
            return hint.next_action;
        }
    }
    return default_hint;
}

AgentReply make_agent_reply(std::string_view outcome, json state) {
    AgentReply reply;
    reply.ok = true;
    reply.outcome = std::string(outcome);
    reply.state = std::move(state);
    return reply;
}

// The outcome starts as "failed"; a caller that needs another one overwrites it afterwards, as the
// pending reply does.
AgentReply make_agent_error(std::string_view code, json state) {
    AgentReply reply;
    reply.ok = false;
    reply.outcome = std::string(agent_outcomes::failed);
    reply.state = std::move(state);
    reply.error = AgentError{std::string(code), std::string(agent_next_action(code))};
    return reply;
}

// A pending reply still has `ok` false and an error, but its outcome is "pending" and it carries
// the request id, which the hint tells the agent to query.
AgentReply make_operation_pending_error(std::string_view request_id) {
    AgentReply reply = make_agent_error(agent_codes::operation_pending.text(), nullptr);
    reply.outcome = std::string(agent_outcomes::pending);
    reply.operation_id = std::string(request_id);
    return reply;
}

// Works on its own copy, so a caller that passes a stored reply keeps that one unchanged.
AgentReply attach_operation_id(AgentReply reply, std::string_view request_id) {
    reply.operation_id = std::string(request_id);
    return reply;
}

ErrorCode make_invalid_message_error() {
    return agent_codes::invalid_message;
}

void write_agent_error(JsonWriter& writer, const std::optional<AgentError>& error) {
    if (!error) {
        writer.null_field("error");
        return;
    }
    writer.begin_object_field("error");
    writer.string_field("code", error->code);
    writer.string_field("nextAction", error->next_action);
    writer.end_object();
}

// Absent values are written as null, so the set of members stays the same for success and failure.
// A status reply without an id begins
// {"schemaVersion":1,"ok":true,"operationId":null,"outcome":"observed".
std::string write_agent_reply(const AgentReply& reply) {
    JsonWriter writer;
    writer.begin_object();
    writer.u64_field("schemaVersion", agent_reply_schema_version);
    write_bool_field(writer, "ok", reply.ok);
    if (reply.operation_id) {
        writer.string_field("operationId", *reply.operation_id);
    } else {
        writer.null_field("operationId");
    }
    writer.string_field("outcome", reply.outcome);
    writer.value_field("state", reply.state);
    write_agent_error(writer, reply.error);
    writer.end_object();
    return writer.take();
}

// A state that is not an object still gives a valid answer, holding `appRunning` alone.
json build_agent_status_json(const json& state) {
    json status = json::object();
    status["appRunning"] = true;
    if (!state.is_object()) {
        return status;
    }
    // The key list decides what leaves the app: a state member outside it is dropped. A listed key
    // that the state lacks is left out, while one that is present with a null value is copied as
    // null.
    for (std::string_view key : status_keys) {
        auto member = state.find(key);
        if (member != state.end()) {
            status[std::string(key)] = *member;
        }
    }
    return status;
}

}  // namespace vpn::agent
