#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vpn::webview {

// Held by the primary instance: the lock file and the listening socket. Later launches connect
// and hand over their arguments and working folder.
class InstanceGuard {
public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Launches that arrived before a handler was set are delivered to it at once. The handler
    // runs on the guard's own thread.
    void set_handler(Handler handler);
    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    friend class SingleInstance;
    InstanceGuard(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path);
    void serve();
    void deliver(std::vector<std::string> args, std::string cwd);

    UniqueFd lock_fd_;
    UniqueFd listen_fd_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::filesystem::path socket_path_;
    std::mutex mutex_;
    Handler handler_;
    std::vector<std::pair<std::vector<std::string>, std::string>> waiting_;
    std::jthread thread_;
};

struct InstanceClaim {
    // Set in the primary instance; empty when the launch was handed to a running one.
    std::unique_ptr<InstanceGuard> guard;
    bool forwarded() const { return guard == nullptr; }
};

class SingleInstance {
public:
    // Becomes the primary instance, or hands `args` and `cwd` to the running one. The lock and
    // socket live in `folder`, which the caller owns: the per-user runtime folder in the product
    // (platform/folders.h), which this library, needing base alone, does not reach itself.
    // While another launch holds the guard this never becomes a second primary: a message over
    // the limit fails at once with "launch arguments too long", and a holder that does not answer
    // within a few seconds (stopped, hung) gives "running instance unreachable". A holder that
    // has gone is replaced.
    static Result<InstanceClaim> claim(const std::string& app_id,
                                       const std::vector<std::string>& args, const std::string& cwd,
                                       const std::filesystem::path& folder);
};

// The message a later launch sends: a 4-byte big-endian length, then {"args":[...],"cwd":"..."}.
std::string encode_instance_message(const std::vector<std::string>& args, const std::string& cwd);
struct InstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};
// Strict: exactly those two keys, no repeats, every argument a string; else "single instance
// guard failed".
Result<InstanceMessage> decode_instance_message(std::string_view body);
inline constexpr std::size_t max_instance_message = 1 << 20;

}  // namespace vpn::webview
