/*
 * Reads the service's JSON replies into typed records and turns those records back into JSON.
 * read_reply parses the text, takes the flat fields from one reader and passes each nested object
 * to that record's own function, which opens a fresh reader. The first failure ends the read, so a
 * partly filled reply is never returned. Reply records skip unknown keys, while the signed update
 * and the policy inside a reply refuse them.
 */
#include "domain/service_reply.h"

#include "base/json_reader.h"
#include "domain/error_value_field.h"

namespace vpn {

namespace {

constexpr ErrorCode reply_error = codes::invalid_response;

// Separates three outcomes: no text is a success holding an empty optional, a valid UUID is a
// success holding it, and text such as "abc" is an error. The error is the reader's own code, so
// the helper suits any reader.
Result<std::optional<Uuid>> optional_uuid(ObjectReader& reader, std::string_view key) {
    auto text = TRY(reader.optional_string(key));
    if (!text)
        return std::optional<Uuid>();
    auto id = Uuid::parse(*text);
    if (!id)
        return reader.code();
    return std::optional<Uuid>(*id);
}

// A nested object handed to its own reader; null and an absent key both give nullptr.
Result<const nlohmann::json*> optional_object_value(ObjectReader& reader, std::string_view key) {
    // This reader only proves that the value is an object and is then dropped. Its Skip setting
    // does not loosen the nested record, whose function reopens the object under its own rule. Use
    // the pointer while the parsed document is still alive.
    auto nested = TRY(reader.optional_object(key, UnknownKeys::Skip));
    return nested ? &nested->object() : nullptr;
}

}  // namespace

Result<Snapshot> read_snapshot(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, reply_error));
    Snapshot snapshot;
    snapshot.available = TRY(reader.required_bool("available"));
    snapshot.truncated = TRY(reader.required_bool("truncated"));
    snapshot.jsonl = TRY(reader.required_string("jsonl"));
    TRY(reader.finish());
    return snapshot;
}

// The token and the next offset are read independently, so either may be present without the
// other.
Result<Page> read_page(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, reply_error));
    Page page;
    auto snapshot = TRY(reader.required_object("snapshot", UnknownKeys::Skip));
    page.snapshot = TRY(read_snapshot(snapshot.object()));
    page.token = TRY(optional_uuid(reader, "token"));
    page.next_offset = TRY(reader.optional_u64("nextOffset"));
    TRY(reader.finish());
    return page;
}

Result<Progress> read_progress(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, reply_error));
    Progress progress;
    progress.phase = TRY(reader.required_string("phase"));
    progress.version = TRY(reader.required_string("version"));
    progress.percent = TRY(reader.required_u8("percent"));
    progress.error = TRY(reader.optional_string("error"));
    TRY(reader.finish());
    return progress;
}

// Success means both strings are present and nothing else is; the signature is not checked against
// the payload here. The code differs from the rest of the file because this record is also read
// inside a command, where the command reader substitutes its own.
Result<SignedUpdate> read_signed_update(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Refuse, codes::update_invalid));
    SignedUpdate update;
    update.payload = TRY(reader.required_string("payload"));
    update.signature = TRY(reader.required_string("signature"));
    TRY(reader.finish());
    return update;
}

Result<Reply> read_reply(std::string_view body) {
    // The parsed value must outlive the reader and the pointers to nested objects taken below,
    // which is why it is a named local.
    auto value = TRY(read_json(body, reply_error));
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, reply_error));
    Reply reply;
    // An absent flag counts as no support, so a reply without this key is still accepted.
    reply.supports_diagnostic_trace =
        TRY(reader.optional_bool("supportsDiagnosticTrace")).value_or(false);
    reply.phase = TRY(reader.required_string("phase"));
    reply.connected = TRY(reader.required_bool("connected"));
    reply.version = TRY(reader.required_string("version"));
    reply.error = TRY(reader.optional_string("error"));
    reply.statistics_available = TRY(reader.required_bool("statisticsAvailable"));
    reply.received_bytes = TRY(reader.required_u64("receivedBytes"));
    reply.sent_bytes = TRY(reader.required_u64("sentBytes"));

    if (const nlohmann::json* policy = TRY(optional_object_value(reader, "policy"))) {
        auto read = read_policy_input(*policy);
        // Rule codes such as "duplicate_domain" are folded into the reply code, unlike in a
        // command, where they reach the caller. The snapshot, page and progress readers already
        // use the reply code and need no such step.
        if (read.is_error())
            return reply_error;
        reply.policy = read.release_value();
    }
    // Stays an optional, so "not reported" remains distinct from false, whereas the trace flag
    // above collapses the two.
    reply.filtering_enabled = TRY(reader.optional_bool("filteringEnabled"));
    reply.device_id = TRY(optional_uuid(reader, "deviceID"));
    if (const nlohmann::json* diagnostics = TRY(optional_object_value(reader, "diagnostics")))
        reply.diagnostics = TRY(read_snapshot(*diagnostics));
    if (const nlohmann::json* page = TRY(optional_object_value(reader, "diagnosticPage")))
        reply.diagnostic_page = TRY(read_page(*page));
    if (const nlohmann::json* progress = TRY(optional_object_value(reader, "updateProgress")))
        reply.update_progress = TRY(read_progress(*progress));
    TRY(reader.finish());
    return reply;
}

nlohmann::json serialize_snapshot(const Snapshot& snapshot) {
    return nlohmann::json::object({{"available", snapshot.available},
                                   {"truncated", snapshot.truncated},
                                   {"jsonl", snapshot.jsonl}});
}

nlohmann::json serialize_progress(const Progress& progress) {
    auto object = nlohmann::json::object(
        {{"phase", progress.phase}, {"version", progress.version}, {"percent", progress.percent}});
    // Added after the object is built, because the helper writes into an existing object;
    // serialize_reply does the same.
    write_error_value_field(object, progress.error);
    return object;
}

// Missing values become null and not an absent key. The test is for presence, not for a non-zero
// number: an offset of 0 is written as 0.
nlohmann::json serialize_page(const Page& page) {
    return nlohmann::json::object(
        {{"snapshot", serialize_snapshot(page.snapshot)},
         {"token", page.token ? nlohmann::json(page.token->to_string()) : nlohmann::json(nullptr)},
         {"nextOffset",
          page.next_offset ? nlohmann::json(*page.next_offset) : nlohmann::json(nullptr)}});
}

// An empty policy, filtering flag, device id or update progress is written as null, but empty
// diagnostics and an empty page are left out altogether. Code that inspects this JSON directly has
// to expect both forms.
nlohmann::json serialize_reply(const Reply& reply) {
    auto object = nlohmann::json::object();
    object["supportsDiagnosticTrace"] = reply.supports_diagnostic_trace;
    object["phase"] = reply.phase;
    object["connected"] = reply.connected;
    object["version"] = reply.version;
    write_error_value_field(object, reply.error);
    object["statisticsAvailable"] = reply.statistics_available;
    object["receivedBytes"] = reply.received_bytes;
    object["sentBytes"] = reply.sent_bytes;
    // Set first so the key exists even without a policy; a policy with no rules gives {"rules":[]}
    // instead.
    object["policy"] = nullptr;
    if (reply.policy) {
        auto rules = nlohmann::json::array();
        for (const RuleInput& rule : reply.policy->rules) {
            // These three keys and the "rules" wrapper are exactly what read_policy_input accepts.
            // It refuses unknown keys, so an extra member added here would make read_reply reject
            // the whole reply.
            rules.push_back(nlohmann::json::object({{"id", rule.id.to_string()},
                                                    {"pattern", rule.pattern},
                                                    {"enabled", rule.enabled}}));
        }
        object["policy"] = nlohmann::json::object({{"rules", std::move(rules)}});
    }
    // A default-constructed json value is null, which stands for "not reported" here and in the
    // fields below.
    object["filteringEnabled"] =
        reply.filtering_enabled ? nlohmann::json(*reply.filtering_enabled) : nlohmann::json();
    object["deviceID"] =
        reply.device_id ? nlohmann::json(reply.device_id->to_string()) : nlohmann::json();
    if (reply.diagnostics)
        object["diagnostics"] = serialize_snapshot(*reply.diagnostics);
    if (reply.diagnostic_page)
        object["diagnosticPage"] = serialize_page(*reply.diagnostic_page);
    object["updateProgress"] =
        reply.update_progress ? serialize_progress(*reply.update_progress) : nlohmann::json();
    return object;
}

}  // namespace vpn
