#include "webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "webview/errors.h"

namespace vpn::webview {

namespace {

using Json = nlohmann::json;

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool read_all(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void set_timeouts(int fd, int millis) {
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool valid_app_id(const std::string& id) {
    if (id.empty() || id.size() > 64 || id.front() == '.')
        return false;
    for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

std::string encode_instance_message(const std::vector<std::string>& args, const std::string& cwd) {
    std::string body =
        Json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    uint32_t size = uint32_t(body.size());
    std::string framed = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    return framed + body;
}

bool decode_instance_message(std::string_view body, std::vector<std::string>& args,
                             std::string& cwd) {
    Json message = Json::parse(body, nullptr, false);
    if (message.is_discarded() || !message.is_object() || message.size() != 2)
        return false;
    auto a = message.find("args");
    auto c = message.find("cwd");
    if (a == message.end() || !a->is_array() || c == message.end() || !c->is_string())
        return false;
    std::vector<std::string> parsed;
    for (const auto& item : *a) {
        if (!item.is_string())
            return false;
        parsed.push_back(item.get<std::string>());
    }
    args = std::move(parsed);
    cwd = c->get<std::string>();
    return true;
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    if (pipe2(wake_fd_, O_CLOEXEC) != 0)
        wake_fd_[0] = wake_fd_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

InstanceGuard::~InstanceGuard() {
    if (wake_fd_[1] >= 0) {
        char byte = 1;
        (void)!::write(wake_fd_[1], &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    for (int fd : wake_fd_) {
        if (fd >= 0)
            ::close(fd);
    }
    // The lock file stays: removing it would let two launches lock different files.
    ::close(lock_fd_);
}

void InstanceGuard::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        int ready = ::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Only this user's own launches may talk to us.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != getuid()) {
            ::close(client);
            continue;
        }
        set_timeouts(client, 2000);
        unsigned char header[4];
        std::vector<std::string> args;
        std::string cwd;
        bool good = read_all(client, reinterpret_cast<char*>(header), 4);
        if (good) {
            uint32_t size = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 |
                            uint32_t(header[2]) << 8 | header[3];
            std::string body(size, '\0');
            good = size <= kMaxInstanceMessage && read_all(client, body.data(), size) &&
                   decode_instance_message(body, args, cwd);
        }
        // Taken over before the answer, so a launch that has its "OK" is sure to be seen.
        if (good) {
            deliver(std::move(args), std::move(cwd));
            write_all(client, "OK", 2);
        }
        ::close(client);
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
    for (auto& [args, cwd] : waiting)
        handler(std::move(args), std::move(cwd));
}

Result<std::filesystem::path> SingleInstance::default_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode))
            return std::filesystem::path(runtime);
    }
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vpn-instance-" + std::to_string(getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errors::instance_failed;
    // Someone else may have made it first: it must be our own private folder, not a link.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0)
        return errors::instance_failed;
    return folder;
}

Result<InstanceClaim> SingleInstance::claim(const std::string& app_id,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd, std::filesystem::path folder) {
    if (!valid_app_id(app_id))
        return errors::instance_failed;
    if (folder.empty())
        folder = TRY(default_folder());
    auto lock_path = folder / (app_id + ".lock");
    auto socket_path = folder / (app_id + ".sock");
    sockaddr_un address;
    if (!fill_address(address, socket_path))
        return errors::instance_failed;

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
        return errors::instance_failed;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // A socket left by a crashed primary is replaced.
        ::unlink(socket_path.c_str());
        int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0 ||
            ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
            if (listen_fd >= 0)
                ::close(listen_fd);
            ::close(lock_fd);
            return errors::instance_failed;
        }
        InstanceClaim claim;
        claim.guard.reset(new InstanceGuard(lock_fd, listen_fd, socket_path));
        return claim;
    }
    ::close(lock_fd);
    if (errno != EWOULDBLOCK)
        return errors::instance_failed;

    // The primary may still be starting: it holds the lock before its socket listens.
    std::string message = encode_instance_message(args, cwd);
    for (int attempt = 0; attempt < 40; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return errors::instance_failed;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            set_timeouts(fd, 3000);
            char reply[2];
            bool delivered = write_all(fd, message.data(), message.size()) &&
                             read_all(fd, reply, 2) && reply[0] == 'O' && reply[1] == 'K';
            ::close(fd);
            if (delivered)
                return InstanceClaim{};
        } else {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return errors::instance_failed;
}

}  // namespace vpn::webview
