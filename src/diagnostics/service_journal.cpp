#include "diagnostics/service_journal.h"

#include <optional>
#include <string>
#include <variant>

#include "base/uuid.h"
#include "host/fresh_thread.h"

namespace vpn::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// One request under the shared deadline: none when the deadline passes first. The request runs
// on a thread of its own holding only copies, so an abandoned exchange touches nothing of ours.
std::optional<Result<nlohmann::json>> send_before(const ServiceCommandSender& send,
                                                  nlohmann::json request,
                                                  Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return std::nullopt;
    return run_on_fresh_thread<Result<nlohmann::json>>(
        [send, request = std::move(request)] { return send_service_command_json(request, send); },
        left);
}

bool is_true(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return false;
    auto found = object.find(key);
    return found != object.end() && *found == true;
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json null_value;
    if (!object.is_object())
        return null_value;
    auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

nlohmann::json extract(bool available, const std::string& text, bool truncated) {
    return nlohmann::json::object(
        {{"available", available}, {"jsonl", text}, {"truncated", truncated}});
}

nlohmann::json read_legacy(const ServiceCommandSender& send, Clock::time_point deadline) {
    auto reply = send_before(send, service_legacy_request(), deadline);
    if (!reply || reply->is_error())
        return nlohmann::json::object({{"available", false}, {"legacy", true}});
    const nlohmann::json& snapshot = member(reply->value(), "diagnostics");
    if (!snapshot.is_object())
        return snapshot;
    nlohmann::json result = snapshot;
    result["legacy"] = true;
    return result;
}

}  // namespace

Result<nlohmann::json> send_service_command_json(const nlohmann::json& request,
                                                 const ServiceCommandSender& send) {
    if (!request.is_object())
        return codes::invalid_message;
    nlohmann::json body = request;
    body.erase("version");
    auto command = read_service_command(body);
    if (command.is_error())
        return codes::invalid_message;
    const auto& variant = command.value().variant;
    if (!std::holds_alternative<Command::Diagnostics>(variant) &&
        !std::holds_alternative<Command::DiagnosticsPage>(variant))
        return codes::invalid_message;
    Reply reply = TRY(send(command.value()));
    try {
        return serialize_reply(reply);
    } catch (const std::exception&) {
        return codes::invalid_message;
    }
}

nlohmann::json service_page_request(std::uint64_t offset, const nlohmann::json& token) {
    // Unsigned numbers throughout: the strict command reader refuses a signed offset.
    return nlohmann::json::object({{"offset", offset},
                                   {"operation", "diagnosticsPage"},
                                   {"token", token},
                                   {"version", std::uint64_t{1}}});
}

nlohmann::json service_legacy_request() {
    return nlohmann::json::object({{"operation", "diagnostics"}, {"version", std::uint64_t{1}}});
}

nlohmann::json read_service_journal(const ServiceCommandSender& send,
                                    std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    nlohmann::json token = nullptr;
    std::uint64_t offset = 0;
    std::string text;
    bool truncated = false;
    auto partial = [&] { return extract(!text.empty(), text, true); };

    for (std::size_t requests = 0; requests < max_service_journal_requests; ++requests) {
        auto reply = send_before(send, service_page_request(offset, token), deadline);
        if (!reply || reply->is_error())
            return offset == 0 ? read_legacy(send, deadline) : extract(true, text, true);
        const nlohmann::json& page = member(reply->value(), "diagnosticPage");
        const nlohmann::json& snapshot = member(page, "snapshot");
        if (!is_true(snapshot, "available"))
            return offset == 0 ? read_legacy(send, deadline) : extract(true, text, true);

        const nlohmann::json& jsonl = member(snapshot, "jsonl");
        if (!jsonl.is_string() ||
            jsonl.get_ref<const std::string&>().size() > max_service_page_bytes)
            return partial();
        const std::string& page_text = jsonl.get_ref<const std::string&>();
        const nlohmann::json& page_token = member(page, "token");
        auto uuid = page_token.is_string() ? Uuid::parse(page_token.get_ref<const std::string&>())
                                           : std::nullopt;
        // Every page must belong to the run the first page started.
        if (!uuid || (token.is_string() && token != uuid->to_string()))
            return partial();
        if (text.size() + page_text.size() > max_service_journal_bytes)
            return partial();
        text += page_text;
        truncated = truncated || is_true(snapshot, "truncated");

        const nlohmann::json& next = member(page, "nextOffset");
        if (next.is_null())
            return extract(true, text, truncated);
        if (!next.is_number_unsigned() || next.get<std::uint64_t>() <= offset ||
            next.get<std::uint64_t>() != offset + page_text.size())
            return partial();
        offset = next.get<std::uint64_t>();
        token = uuid->to_string();
    }
    return partial();
}

}  // namespace vpn::diagnostics
