/*
 * Carries one page call from message text to reply text. The parser turns the text into a request,
 * a command handler reads its arguments and answers through a Resolver, and the formatter writes
 * the answer under the request's id. Copies of a Resolver share one state whose atomic flag picks
 * the winning answer, and the end of that state supplies a rejection if no answer came.
 */
#include "webview/bridge.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace vpn::webview {

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

// Runs when the last Resolver copy goes away, on whichever thread released it, so the sink must
// cope with being called there.
Resolver::State::~State() {
    if (!answered.load()) {
        deliver(Answer{false, nullptr, dropped_text});
    }
}

bool Resolver::State::deliver(Answer answer) {
    // The exchange lets one caller through even when two threads answer at once. The flag is set
    // before the sink runs, so answered() can be true while delivery is still under way.
    if (answered.exchange(true)) {
        return false;
    }
    if (sink) {
        sink(std::move(answer));
    }
    // Frees what the sink captured now, though Resolver copies may live on.
    sink = nullptr;
    return true;
}

bool Resolver::resolve(Json value) const {
    return state_->deliver(Answer{true, std::move(value), {}});
}

bool Resolver::reject(std::string error) const {
    return state_->deliver(Answer{false, nullptr, std::move(error)});
}

namespace {

const char* kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::String:
            return "a string";
        case ArgKind::Number:
            return "a number";
        case ArgKind::Integer:
            return "an integer";
        case ArgKind::Boolean:
            return "a boolean";
        case ArgKind::Object:
            return "an object";
        case ArgKind::Array:
            return "an array";
        case ArgKind::Any:
            return "a value";
    }
    return "a value";
}

bool matches(const Json& value, ArgKind kind) {
    switch (kind) {
        case ArgKind::String:
            return value.is_string();
        case ArgKind::Number:
            return value.is_number();
        case ArgKind::Integer:
            return value.is_number_integer();
        case ArgKind::Boolean:
            return value.is_boolean();
        case ArgKind::Object:
            return value.is_object();
        case ArgKind::Array:
            return value.is_array();
        case ArgKind::Any:
            return true;
    }
    return false;
}

}  // namespace

// With key `path`, command `open` and kind String this gives "invalid args `path` for command
// `open`: expected a string". For a missing key the expected kind is not mentioned.
std::string argument_error_text(std::string_view command, std::string_view key, ArgKind expected,
                                bool missing) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ");
    if (missing) {
        text.append("missing required key ").append(key);
    } else {
        text.append("expected ").append(kind_name(expected));
    }
    return text;
}

// After an empty result the call is already rejected, so the handler should just return; a later
// answer would be absorbed.
std::optional<Json> take_arg(const Invocation& call, std::string_view key, ArgKind kind) {
    const Json* found = nullptr;
    if (call.args.is_object()) {
        auto it = call.args.find(key);
        if (it != call.args.end()) {
            found = &*it;
        }
    }
    // A JSON null counts as missing: the page sends undefined values as null.
    if (!found || found->is_null()) {
        call.resolver.reject(argument_error_text(call.command, key, kind, true));
        return std::nullopt;
    }
    if (!matches(*found, kind)) {
        call.resolver.reject(argument_error_text(call.command, key, kind, false));
        return std::nullopt;
    }
    return *found;
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view text) {
    // The strict reader: a repeated key could otherwise name one command to a check and another
    // to the handler.
    auto read = read_json_detailed(text);
    if (read.is_error() || !read.value().is_object()) {
        return std::nullopt;
    }
    const Json& message = read.value();
    auto id = message.find("id");
    auto cmd = message.find("cmd");
    // The empty command name is refused here, so handlers do not see one.
    if (id == message.end() || !json_u64(*id) || cmd == message.end() || !cmd->is_string() ||
        cmd->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    BridgeRequest request;
    request.id = *json_u64(*id);
    request.command = cmd->get<std::string>();
    auto args = message.find("args");
    // Absent or null args keep the default empty object: {"id":7,"cmd":"x"} is accepted, while
    // "args":[] is refused.
    if (args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::nullopt;
        }
        request.args = *args;
    }
    return request;
}

// The page looks up its promise by this id, so it must be the one from the request.
std::string format_bridge_reply(std::uint64_t id, const Answer& answer) {
    // The writer turns invalid UTF-8 from a handler into U+FFFD instead of throwing.
    JsonWriter reply;
    reply.begin_object();
    reply.u64_field("id", id);
    write_bool_field(reply, "ok", answer.ok);
    if (answer.ok) {
        reply.value_field("value", answer.value);
    } else {
        reply.string_field("error", answer.error);
    }
    reply.end_object();
    return reply.take();
}

}  // namespace vpn::webview
