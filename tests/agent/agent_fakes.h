#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/controller.h"
#include "support/fake_clock.h"
#include "support/fake_random.h"

namespace vpn::agent::testing {

using nlohmann::json;

inline constexpr std::string_view device = "6f1c2a58-3f56-4a8b-9d1e-5c7e2b9a0d41";

// The service's view of a tunnel that is up for this app's device.
inline json network_up() {
    return {{"available", true}, {"connected", true},    {"deviceID", device},
            {"error", nullptr},  {"phase", "connected"}, {"ready", true}};
}

inline json network_down() {
    return {{"available", true}, {"connected", false},      {"deviceID", nullptr},
            {"error", nullptr},  {"phase", "disconnected"}, {"ready", false}};
}

// A rendered app state with `network`, as the bridge gives it: signed in, set up, tunnel down.
// Numbers are unsigned where the host's are.
inline json app_state() {
    return {{"phase", "disconnected"},
            {"busy", false},
            {"error", nullptr},
            {"setupComplete", true},
            {"helperInstalled", true},
            {"updateRequired", false},
            {"desiredConnected", false},
            {"deviceID", device},
            {"filteringEnabled", true},
            {"appliedFilteringEnabled", true},
            {"rules", json::array()},
            {"rulesPending", false},
            {"revision", 4u},
            {"connectedSince", nullptr},
            {"network", network_down()}};
}

inline json connected_state() {
    json state = app_state();
    state["phase"] = "connected";
    state["desiredConnected"] = true;
    state["connectedSince"] = 1'700'000'000u;
    state["network"] = network_up();
    return state;
}

inline json with(json state, const json& changes) {
    state.merge_patch(changes);
    return state;
}

// Answers bridge calls in order from a script; the last answer repeats. Records every request.
class ScriptedBridge {
public:
    void answer(Result<json> next) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(next));
    }
    void answer_all(const std::vector<json>& states) {
        for (const json& state : states) {
            answer(state);
        }
    }

    AgentHostBridge bridge() {
        return [this](const json& request) -> Result<json> {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (script_.empty()) {
                return codes::unavailable;
            }
            Result<json> next = script_.front();
            if (script_.size() > 1) {
                script_.pop_front();
            }
            return next;
        };
    }

    std::vector<json> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests other than state reads.
    std::vector<json> changes() const {
        std::vector<json> out;
        for (const json& request : requests()) {
            if (request != json{{"operation", "status"}}) {
                out.push_back(request);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result<json>> script_;
    std::vector<json> requests_;
};

// The controller's outside world: the scripted bridge, a fake clock that each pause moves on.
struct ControllerFixture {
    ScriptedBridge host;
    vpn::testing::FakeMonotonicClock clock;
    vpn::testing::FakeRandom random{3};
    std::atomic<std::size_t> pauses{0};

    AgentControllerEnvironment environment() {
        AgentControllerEnvironment env;
        env.bridge = host.bridge();
        env.clock = &clock;
        env.random = &random;
        env.pause = [this](std::chrono::milliseconds duration) {
            ++pauses;
            clock.advance(duration);
        };
        return env;
    }

    AgentReply run(const AgentCommand& command) {
        return execute_agent_command(command, environment());
    }
};

}  // namespace vpn::agent::testing
