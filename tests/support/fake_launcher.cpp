/*
 * Stands in for program starts, elevated starts and the registry: each fake records or stores what
 * it is asked and answers from values the test sets. The launcher and the registry guard their
 * state with a mutex, while the scripted elevation has none and keeps its counts in plain public
 * members. In the registry, creating a key hands out a handle that later writes and deletes
 * resolve to a path, whereas reads go by path directly.
 */
#include "support/fake_launcher.h"

namespace vpn::testing {

std::intptr_t FakeProgramLauncher::shell_execute(std::string_view verb, std::string_view file,
                                                 std::optional<std::string_view> parameters,
                                                 int show) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(verb), std::string(file),
                          parameters ? std::optional<std::string>(*parameters) : std::nullopt,
                          show});
        hook = hook_;
    }
    // The hook runs with the mutex released, so it may call calls(), answer() or on_start()
    // without a deadlock. The answer is read afterwards, so a hook that calls answer() changes the
    // result of this very start.
    if (hook) {
        hook();
    }
    std::lock_guard lock(mutex_);
    return answer_;
}

std::vector<FakeProgramLauncher::Call> FakeProgramLauncher::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeProgramLauncher::answer(std::intptr_t value) {
    std::lock_guard lock(mutex_);
    answer_ = value;
}

void FakeProgramLauncher::on_start(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

bool ScriptedElevation::com_init_sta() {
    ++com_inits;
    return script_.com_ready;
}

void ScriptedElevation::com_uninit() {
    ++com_uninits;
}

ElevatedStart ScriptedElevation::shell_execute_ex(std::string_view verb, std::string_view file,
                                                  std::string_view parameters, int show_state) {
    starts.push_back({std::string(verb), std::string(file), std::string(parameters)});
    show = show_state;
    return script_.start;
}

WaitResult ScriptedElevation::wait(ProcessHandle, std::uint32_t milliseconds) {
    waits.push_back(milliseconds);
    // The duration is already in `waits` when the callback runs. No time is waited here, so a wait
    // lasts just as long as the callback does.
    if (script_.while_waiting) {
        script_.while_waiting();
    }
    return script_.wait;
}

std::optional<std::uint32_t> ScriptedElevation::exit_code(ProcessHandle) {
    return script_.exit_code;
}

void ScriptedElevation::close(ProcessHandle) {
    ++closes;
}

// Paths and value names are stored and looked up in this form, so "Run" and "RUN" meet in one
// entry. Only A to Z change; other bytes stay as they are.
std::string FakeRegistry::fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::uint32_t FakeRegistry::create_key(RegistryRoot, std::string_view path, RegistryAccess,
                                       RegistryKey* key) {
    std::lock_guard lock(mutex_);
    // An injected failure answers before anything is touched: no key is made, no handle is given
    // out and `key` keeps its old content.
    if (auto failing = failing_.find(Call::create_key); failing != failing_.end()) {
        return failing->second;
    }
    // Indexing makes an empty key when the path is new and leaves the values of an existing one
    // alone. The root is ignored, so one path under two roots is the same key.
    keys_[fold(path)];
    // Ids start at 1 and are not given out again, so a handle that was closed stays invalid.
    key->id = ++last_handle_;
    handles_[key->id] = fold(path);
    return registry_status::ok;
}

std::uint32_t FakeRegistry::set_value(RegistryKey key, std::string_view name, RegistryType type,
                                      std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (auto failing = failing_.find(Call::set_value); failing != failing_.end()) {
        return failing->second;
    }
    auto handle = handles_.find(key.id);
    if (handle == handles_.end()) {
        return registry_status::invalid_handle;
    }
    keys_[handle->second][fold(name)] = RegistryValue{type, {data.begin(), data.end()}};
    return registry_status::ok;
}

std::uint32_t FakeRegistry::delete_value(RegistryKey key, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto failing = failing_.find(Call::delete_value); failing != failing_.end()) {
        return failing->second;
    }
    auto handle = handles_.find(key.id);
    if (handle == handles_.end()) {
        return registry_status::invalid_handle;
    }
    return keys_[handle->second].erase(fold(name)) > 0 ? registry_status::ok
                                                       : registry_status::file_not_found;
}

void FakeRegistry::close_key(RegistryKey key) {
    std::lock_guard lock(mutex_);
    // Closing an unknown or already closed handle does nothing, and the key's values stay in
    // `keys_`.
    handles_.erase(key.id);
}

std::uint32_t FakeRegistry::get_value(RegistryRoot, std::string_view path, std::string_view name,
                                      std::optional<RegistryType> only, RegistryValue* value) {
    std::lock_guard lock(mutex_);
    if (auto failing = failing_.find(Call::get_value); failing != failing_.end()) {
        return failing->second;
    }
    auto key = keys_.find(fold(path));
    if (key == keys_.end()) {
        return registry_status::file_not_found;
    }
    auto found = key->second.find(fold(name));
    if (found == key->second.end()) {
        return registry_status::file_not_found;
    }
    // The type is compared before the size: with a dword filter, a string answers unsupported_type
    // and a dword of 3 bytes answers invalid_data. `value` is written only on success.
    if (only && found->second.type != *only) {
        return registry_status::unsupported_type;
    }
    if (only == RegistryType::dword && found->second.data.size() != 4) {
        return registry_status::invalid_data;
    }
    *value = found->second;
    return registry_status::ok;
}

void FakeRegistry::fail(Call call, std::uint32_t status) {
    std::lock_guard lock(mutex_);
    failing_[call] = status;
}

void FakeRegistry::put(std::string_view path, std::string_view name, RegistryType type,
                       std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    keys_[fold(path)][fold(name)] = RegistryValue{type, std::move(data)};
}

std::optional<RegistryValue> FakeRegistry::value(std::string_view path,
                                                 std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto key = keys_.find(fold(path));
    if (key == keys_.end()) {
        return std::nullopt;
    }
    auto found = key->second.find(fold(name));
    if (found == key->second.end()) {
        return std::nullopt;
    }
    return found->second;
}

int FakeRegistry::open_keys() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}

}  // namespace vpn::testing
