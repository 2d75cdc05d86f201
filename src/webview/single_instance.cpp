#include "webview/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/byte_order.h"
#include "base/fd_io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/threads.h"
#include "webview/errors.h"
#include "webview/types.h"

namespace vpn::webview {

namespace {

// Each side of a hand-over gets this long for its whole exchange.
constexpr auto serve_limit = std::chrono::seconds(2);
constexpr auto send_limit = std::chrono::seconds(3);
// How long a later launch waits for a holder to listen or to let go of the lock: 40 x 50 ms.
constexpr int connect_attempts = 40;
constexpr auto connect_pause = std::chrono::milliseconds(50);

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool valid_app_id(const std::string& id) {
    if (id.empty() || id.size() > 64 || id.front() == '.') {
        return false;
    }
    for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// The primary's socket; a socket left by a crashed primary is replaced.
Result<UniqueFd> listen_on(const std::filesystem::path& socket_path, const sockaddr_un& address) {
    ::unlink(socket_path.c_str());
    UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_fd.is_open() ||
        ::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd.get(), 16) != 0) {
        return errors::instance_failed;
    }
    return listen_fd;
}

}  // namespace

std::string encode_instance_message(const std::vector<std::string>& args, const std::string& cwd) {
    JsonWriter body;
    body.begin_object();
    body.begin_array_field("args");
    for (const auto& arg : args) {
        body.string(arg);
    }
    body.end_array();
    body.string_field("cwd", cwd);
    body.end_object();
    const std::string& text = body.text();
    auto length = store_u32_be(static_cast<std::uint32_t>(text.size()));
    return std::string(length.begin(), length.end()) + text;
}

Result<InstanceMessage> decode_instance_message(std::string_view body) {
    auto value = TRY(read_json(body, errors::instance_failed));
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Refuse, errors::instance_failed));
    InstanceMessage message;
    for (const Json& item : *TRY(reader.required_array("args"))) {
        if (!item.is_string()) {
            return errors::instance_failed;
        }
        message.args.push_back(item.get<std::string>());
    }
    message.cwd = TRY(reader.required_string("cwd"));
    TRY(reader.finish());
    return message;
}

InstanceGuard::InstanceGuard(UniqueFd lock_fd, UniqueFd listen_fd,
                             std::filesystem::path socket_path)
    : lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      socket_path_(std::move(socket_path)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
    // A guard that cannot listen leaves every later launch unanswered, so a refused start ends
    // the process.
    thread_ = start_stoppable_thread(
        "instance-guard", [this](std::stop_token) { serve(); }, IfNoThread::EndProcess);
}

InstanceGuard::~InstanceGuard() {
    if (wake_write_.is_open()) {
        char byte = 1;
        (void)!::write(wake_write_.get(), &byte, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    ::unlink(socket_path_.c_str());
    // The lock file stays: removing it would let two launches lock different files.
}

void InstanceGuard::serve() {
    for (;;) {
        auto ready = wait_fd(listen_fd_.get(), FdEvent::Readable, no_deadline, wake_read_.get());
        if (ready.is_error() || ready.value() == Readiness::Woken) {
            return;
        }
        UniqueFd client(
            ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.is_open()) {
            continue;
        }
        // Only this user's own launches may talk to us.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != getuid()) {
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + serve_limit;
        std::string body;
        // The length is checked before anything is allocated for the body.
        if (read_frame(client.get(), body, FrameOrder::BigEndian, max_instance_message, deadline)
                .is_error()) {
            continue;
        }
        auto message = decode_instance_message(body);
        // Taken over before the answer, so a launch that has its "OK" is sure to be seen.
        if (message.has_value()) {
            deliver(std::move(message->args), std::move(message->cwd));
            (void)write_all(client.get(), as_bytes("OK"), deadline);
        }
    }
}

void InstanceGuard::deliver(std::vector<std::string> args, std::string cwd) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) {
            waiting_.emplace_back(std::move(args), std::move(cwd));
            return;
        }
        handler = handler_;
    }
    handler(std::move(args), std::move(cwd));
}

void InstanceGuard::set_handler(Handler handler) {
    std::vector<std::pair<std::vector<std::string>, std::string>> waiting;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        waiting.swap(waiting_);
    }
    for (auto& [args, cwd] : waiting) {
        handler(std::move(args), std::move(cwd));
    }
}

Result<InstanceClaim> SingleInstance::claim(const std::string& app_id,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd,
                                            const std::filesystem::path& folder) {
    if (!valid_app_id(app_id) || folder.empty()) {
        return errors::instance_failed;
    }
    auto lock_path = folder / (app_id + ".lock");
    auto socket_path = folder / (app_id + ".sock");
    sockaddr_un address;
    if (!fill_address(address, socket_path)) {
        return errors::instance_failed;
    }

    UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd.is_open()) {
        return errors::instance_failed;
    }
    std::optional<std::string> message;
    // A holder may still be starting (it locks before its socket listens) or on its way out (its
    // socket goes before its lock), so both the lock and the socket are tried again for a while.
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listen_fd = TRY(listen_on(socket_path, address));
            InstanceClaim claim;
            claim.guard.reset(
                new InstanceGuard(std::move(lock_fd), std::move(listen_fd), socket_path));
            return claim;
        }
        if (errno != EWOULDBLOCK) {
            return errors::instance_failed;
        }
        if (!message) {
            message = encode_instance_message(args, cwd);
            // The holder would refuse it unread; sending it could only make this launch wait.
            if (message->size() - 4 > max_instance_message) {
                return errors::instance_message_too_long;
            }
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.is_open()) {
            return errors::instance_failed;
        }
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The holder's socket took the connection: a holder that then does not take the
            // message in time is stopped or hung, and asking again would only wait longer.
            const auto deadline = std::chrono::steady_clock::now() + send_limit;
            std::array<std::uint8_t, 2> reply{};
            bool delivered = write_all(fd.get(), as_bytes(*message), deadline).has_value() &&
                             read_exact(fd.get(), reply, deadline).has_value() && reply[0] == 'O' &&
                             reply[1] == 'K';
            if (delivered) {
                return InstanceClaim{};
            }
            return errors::instance_unreachable;
        }
        std::this_thread::sleep_for(connect_pause);
    }
    return errors::instance_unreachable;
}

}  // namespace vpn::webview
