#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "webview/types.h"

namespace vpn::webview {

class Window;

// What a call ends with: a JSON value, or a rejection text.
struct Answer {
    bool ok = true;
    Json value;         // when ok
    std::string error;  // when not ok
};

// Answers one call exactly once, from any thread. Copies share the call: the first answer wins,
// later ones are absorbed (and reported as false); when the last copy goes unanswered the call is
// rejected, so the page never waits forever.
class Resolver {
public:
    using Sink = std::function<void(Answer)>;
    static constexpr const char* dropped_text = "command was dropped without an answer";

    explicit Resolver(Sink sink);

    bool resolve(Json value) const;
    bool reject(std::string error) const;
    bool answered() const { return state_->answered.load(); }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        ~State();
        bool deliver(Answer answer);
        Sink sink;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    std::shared_ptr<Window> caller;
    Resolver resolver;
};

enum class ArgKind { String, Number, Integer, Boolean, Object, Array, Any };

// The text a call is rejected with when an argument is missing or of the wrong type.
std::string argument_error_text(std::string_view command, std::string_view key, ArgKind expected,
                                bool missing);

// Reads one argument; on a missing key or a wrong type the call is rejected with the text above and
// nothing is returned.
std::optional<Json> take_arg(const Invocation& call, std::string_view key, ArgKind kind);

// The page-to-native message: {"id":n,"cmd":"...","args":{...}}. Anything else is refused.
struct BridgeRequest {
    std::uint64_t id = 0;
    std::string command;
    Json args = Json::object();
};
std::optional<BridgeRequest> parse_bridge_request(std::string_view text);
// The native-to-page answer: {"id":n,"ok":true,"value":...} or {"id":n,"ok":false,"error":"..."}.
std::string format_bridge_reply(std::uint64_t id, const Answer& answer);

inline constexpr const char* unknown_command_prefix = "unknown command: ";

}  // namespace vpn::webview
