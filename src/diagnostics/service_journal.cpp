#include "diagnostics/service_journal.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/completion.h"
#include "base/threads.h"
#include "base/uuid.h"

namespace vpn::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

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

nlohmann::json extract(bool available, std::string text, bool truncated) {
    nlohmann::json result = nlohmann::json::object();
    result["available"] = available;
    result["jsonl"] = std::move(text);
    result["truncated"] = truncated;
    return result;
}

nlohmann::json unavailable_legacy() {
    return nlohmann::json::object({{"available", false}, {"legacy", true}});
}

// What the reading thread and the caller share. The caller gives up at the deadline and answers
// from what was gathered by then; the thread then stops at its next step.
struct Reading {
    Completion<nlohmann::json> result;
    // Guards what follows.
    std::mutex mutex;
    bool abandoned = false;
    // The pages taken so far, concatenated.
    std::string text;
};

// One request, unless the deadline has passed or the caller gave up; a reply after the deadline
// counts as none.
std::optional<Result<nlohmann::json>> send_before(Reading& reading,
                                                  const ServiceCommandSender& send,
                                                  const nlohmann::json& request,
                                                  Clock::time_point deadline) {
    {
        std::lock_guard lock(reading.mutex);
        if (reading.abandoned || Clock::now() >= deadline)
            return std::nullopt;
    }
    Result<nlohmann::json> reply = send_service_command_json(request, send);
    if (Clock::now() > deadline)
        return std::nullopt;
    return reply;
}

nlohmann::json read_legacy(Reading& reading, const ServiceCommandSender& send,
                           Clock::time_point deadline) {
    auto reply = send_before(reading, send, service_legacy_request(), deadline);
    if (!reply || reply->is_error())
        return unavailable_legacy();
    const nlohmann::json& snapshot = member(reply->value(), "diagnostics");
    if (!snapshot.is_object())
        return snapshot;
    nlohmann::json result = snapshot;
    result["legacy"] = true;
    return result;
}

// The paging itself, on the reading thread. Answers the extract, or none when the caller has
// already given up.
nlohmann::json page_through(Reading& reading, const ServiceCommandSender& send,
                            Clock::time_point deadline) {
    nlohmann::json token = nullptr;
    std::uint64_t offset = 0;
    bool truncated = false;
    // The text leaves the shared state only in the answer, under the lock.
    auto gathered = [&](bool cut) {
        std::lock_guard lock(reading.mutex);
        return extract(true, std::move(reading.text), cut);
    };
    auto partial = [&] {
        std::lock_guard lock(reading.mutex);
        const bool available = !reading.text.empty();
        return extract(available, std::move(reading.text), true);
    };

    for (std::size_t requests = 0; requests < max_service_journal_requests; ++requests) {
        auto reply = send_before(reading, send, service_page_request(offset, token), deadline);
        if (!reply || reply->is_error())
            return offset == 0 ? read_legacy(reading, send, deadline) : partial();
        const nlohmann::json& page = member(reply->value(), "diagnosticPage");
        const nlohmann::json& snapshot = member(page, "snapshot");
        if (!is_true(snapshot, "available"))
            return offset == 0 ? read_legacy(reading, send, deadline) : partial();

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
        bool fits = false;
        {
            std::lock_guard lock(reading.mutex);
            if (reading.abandoned)
                return nullptr;
            fits = reading.text.size() + page_text.size() <= max_service_journal_bytes;
            if (fits)
                reading.text += page_text;
        }
        if (!fits)
            return partial();
        truncated = truncated || is_true(snapshot, "truncated");

        const nlohmann::json& next = member(page, "nextOffset");
        if (next.is_null())
            return gathered(truncated);
        if (!next.is_number_unsigned() || next.get<std::uint64_t>() <= offset ||
            next.get<std::uint64_t>() != offset + page_text.size())
            return partial();
        offset = next.get<std::uint64_t>();
        token = uuid->to_string();
    }
    return partial();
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
    return serialize_reply(reply);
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
    // All the requests run on one thread of their own, holding only copies and the shared state,
    // so a service that stops answering holds nothing of ours past the deadline.
    auto reading = std::make_shared<Reading>();
    // Room for the whole extract at once: growing it page by page would copy it again and again.
    reading->text.reserve(max_service_journal_bytes);
    const bool started = spawn_detached(
        "service-journal",
        [reading, send, deadline] {
            reading->result.finish(page_through(*reading, send, deadline));
        },
        IfNoThread::Report);
    if (!started) {
        return unavailable_legacy();
    }

    if (auto result = reading->result.wait_for(deadline - Clock::now()))
        return std::move(*result);
    std::lock_guard lock(reading->mutex);
    // Past the deadline: the pages taken so far, or, before the first, an unanswered older
    // request (a taken page always holds text).
    reading->abandoned = true;
    if (reading->text.empty())
        return unavailable_legacy();
    return extract(true, std::move(reading->text), true);
}

}  // namespace vpn::diagnostics
