#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher.h"
#include "platform/registry.h"

namespace vpn::testing {

// Records every start and answers what the test sets (42, "started", unless told otherwise).
class FakeProgramLauncher : public ProgramLauncher {
public:
    struct Call {
        std::string verb;
        std::string file;
        std::optional<std::string> parameters;
        int show = -1;
    };

    std::intptr_t shell_execute(std::string_view verb, std::string_view file,
                                std::optional<std::string_view> parameters, int show) override;

    std::vector<Call> calls() const;
    void answer(std::intptr_t value);
    // Runs inside each start, so a test can see which locks are held at that moment.
    void on_start(std::function<void()> hook);

private:
    mutable std::mutex mutex_;
    std::intptr_t answer_ = 42;
    std::function<void()> hook_;
    std::vector<Call> calls_;
};

// What each step of a scripted elevated start answers.
struct ElevationScript {
    bool com_ready = true;
    ElevatedStart start{.ok = true, .last_error = 0, .process = ProcessHandle{7}};
    WaitResult wait = WaitResult::signaled;
    std::optional<std::uint32_t> exit_code = 0;
    // Runs inside wait(), before it answers; lets a test hold the installer "running".
    std::function<void()> while_waiting = nullptr;
};

// Every step of an elevated start answers from the script, and every call is counted.
class ScriptedElevation : public Elevation {
public:
    using Script = ElevationScript;

    ScriptedElevation() = default;
    explicit ScriptedElevation(Script script) : script_(std::move(script)) {}

    bool com_init_sta() override;
    void com_uninit() override;
    ElevatedStart shell_execute_ex(std::string_view verb, std::string_view file,
                                   std::string_view parameters, int show) override;
    WaitResult wait(ProcessHandle process, std::uint32_t milliseconds) override;
    std::optional<std::uint32_t> exit_code(ProcessHandle process) override;
    void close(ProcessHandle process) override;

    Script& script() { return script_; }

    int com_inits = 0;
    int com_uninits = 0;
    int closes = 0;
    std::vector<std::uint32_t> waits;
    // verb, file and parameters of each start.
    std::vector<std::vector<std::string>> starts;
    int show = -1;

private:
    Script script_;
};

// An in-memory registry with a failure injectable per call kind; counts open keys.
class FakeRegistry : public Registry {
public:
    enum class Call { create_key, set_value, delete_value, get_value };

    std::uint32_t create_key(RegistryRoot root, std::string_view path, RegistryAccess access,
                             RegistryKey* key) override;
    std::uint32_t set_value(RegistryKey key, std::string_view name, RegistryType type,
                            std::span<const std::uint8_t> data) override;
    std::uint32_t delete_value(RegistryKey key, std::string_view name) override;
    void close_key(RegistryKey key) override;
    std::uint32_t get_value(RegistryRoot root, std::string_view path, std::string_view name,
                            std::optional<RegistryType> only, RegistryValue* value) override;

    // Calls of this kind answer `status` from now on.
    void fail(Call call, std::uint32_t status = registry_status::io_failed);
    // Stores a value directly, as if someone else had written it.
    void put(std::string_view path, std::string_view name, RegistryType type,
             std::vector<std::uint8_t> data);
    std::optional<RegistryValue> value(std::string_view path, std::string_view name) const;
    int open_keys() const;

private:
    static std::string fold(std::string_view text);

    mutable std::mutex mutex_;
    std::map<Call, std::uint32_t> failing_;
    std::map<std::string, std::map<std::string, RegistryValue>> keys_;
    std::map<std::uint64_t, std::string> handles_;
    std::uint64_t last_handle_ = 0;
};

}  // namespace vpn::testing
