#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/host_entry.h"
#include "support/eventually.h"
#include "support/host_fakes.h"

namespace vpn::testing {

// The command executor as a test scripts it: records each call in order, fails chosen
// operations with a chosen code, holds chosen operations until released, and runs an optional
// hook inside the call.
class ScriptedExecutor {
public:
    Result<void> run(Host& host, HostOperation operation) {
        std::unique_lock lock(mutex_);
        calls_.push_back(operation);
        changed_.notify_all();
        if (held_.contains(operation)) {
            // Bounded: a test that forgets to release fails instead of hanging.
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
        }
        auto hook = hook_;
        auto failure = failures_.find(operation);
        std::optional<ErrorCode> code;
        if (failure != failures_.end()) {
            code = failure->second;
        }
        lock.unlock();
        if (hook) {
            hook(host, operation);
        }
        if (code) {
            return *code;
        }
        return ok();
    }

    void fail(HostOperation operation, ErrorCode code) {
        std::lock_guard lock(mutex_);
        failures_[operation] = code;
    }
    void succeed(HostOperation operation) {
        std::lock_guard lock(mutex_);
        failures_.erase(operation);
    }
    void hold(HostOperation operation) {
        std::lock_guard lock(mutex_);
        held_.insert(operation);
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void set_hook(std::function<void(Host&, HostOperation)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<HostOperation> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HostOperation> calls_;
    std::map<HostOperation, ErrorCode> failures_;
    std::set<HostOperation> held_;
    bool released_ = false;
    std::function<void(Host&, HostOperation)> hook_;
};

// A host entry over FakeHostDependencies with a scripted executor. Change the seams on `fakes`
// before the first call to entry(), which copies them.
class HostEntryFixture : public ::testing::Test {
protected:
    HostEntryFixture() {
        fakes.dependencies().execute_host_command =
            [this](Host& host, HostDependencies&, const nlohmann::json&, HostOperation operation,
                   std::uint64_t) { return executor.run(host, operation); };
    }
    ~HostEntryFixture() override { executor.release(); }

    HostEntry& entry() {
        if (!entry_) {
            entry_ = std::make_unique<HostEntry>(fakes.dependencies());
        }
        return *entry_;
    }
    // Drops the entry and with it the host and its HTTP client.
    void drop_entry() { entry_.reset(); }
    std::shared_ptr<Host> host() {
        auto loaded = entry().get_host();
        VPN_VERIFY(loaded.has_value());
        return loaded.value();
    }
    // The answer of a request that must succeed.
    nlohmann::json run_request(const nlohmann::json& request) {
        auto answer = entry().run_host_operation(request);
        EXPECT_TRUE(answer.has_value()) << request.dump() << " failed: " << answer.error();
        return answer.has_value() ? answer.value() : nlohmann::json();
    }
    nlohmann::json run(std::string_view operation) {
        return run_request(nlohmann::json{{"operation", operation}});
    }
    // Runs a request on a thread of its own.
    std::thread start(nlohmann::json request, Result<nlohmann::json>* out = nullptr) {
        return std::thread([this, request = std::move(request), out] {
            auto answer = entry().run_host_operation(request);
            if (out != nullptr) {
                *out = std::move(answer);
            }
        });
    }
    void set_state(const std::function<void(HostState&)>& change) {
        auto loaded = host();
        std::lock_guard lock(loaded->state_lock());
        change(loaded->state());
    }

    FakeHostDependencies fakes;
    ScriptedExecutor executor;

private:
    std::unique_ptr<HostEntry> entry_;
};

}  // namespace vpn::testing
