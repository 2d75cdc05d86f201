#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vpn {

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends before it; 0 once passed.
int remaining_ms(PipeDeadline deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

enum class Ready { Yes, Woken };

// Waits for `events` on `fd` (or for `wake_fd` to become readable) until the deadline.
Result<Ready> wait_for(int fd, short events, PipeDeadline deadline, int wake_fd = -1) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int timeout = remaining_ms(deadline);
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return pipe_codes::failed;
        }
        if (wake_fd >= 0 && (fds[1].revents & POLLIN))
            return Ready::Woken;
        if (n > 0 && fds[0].revents != 0)
            return Ready::Yes;
        // poll can wake a little early on a coarse clock; only the deadline itself ends the wait.
        if (std::chrono::steady_clock::now() >= deadline)
            return pipe_codes::timed_out;
    }
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The kernel needs room for the terminating NUL; a NUL inside would name another socket.
    if (text.empty() || text.size() >= sizeof(address.sun_path) ||
        text.find('\0') != std::string::npos)
        return pipe_codes::unavailable;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

}  // namespace

PipeConnection::~PipeConnection() {
    close();
}

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void PipeConnection::close() {
    if (fd_ >= 0) {
        // EINTR still releases the descriptor on Linux, so there is nothing to retry.
        ::close(fd_);
        fd_ = -1;
    }
}

Result<PipeConnection> PipeConnection::connect(const std::filesystem::path& path,
                                               PipeDeadline deadline) {
    auto address = TRY(socket_address(path));
    PipeConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection.is_open())
        return pipe_codes::failed;
    for (;;) {
        if (::connect(connection.fd_, reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) == 0)
            return connection;
        switch (errno) {
            case EINTR:
                continue;
            // A non-blocking local connect reports a full backlog as EAGAIN.
            case EAGAIN:
                return pipe_codes::busy;
            case ENOENT:
            case ECONNREFUSED:
            case ENOTDIR:
            case ENOTSOCK:
                return pipe_codes::unavailable;
            case EINPROGRESS: {
                TRY(wait_for(connection.fd_, POLLOUT, deadline));
                int error = 0;
                socklen_t size = sizeof(error);
                if (::getsockopt(connection.fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
                    error != 0)
                    return error == EAGAIN ? pipe_codes::busy : pipe_codes::unavailable;
                return connection;
            }
            default:
                return pipe_codes::failed;
        }
    }
}

Result<uid_t> PipeConnection::peer_uid() const {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials))
        return pipe_codes::failed;
    return credentials.uid;
}

Result<void> PipeConnection::write_all(std::span<const std::uint8_t> bytes, PipeDeadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not a SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return pipe_codes::failed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == EPIPE || errno == ECONNRESET ? pipe_codes::closed : pipe_codes::failed;
        TRY(wait_for(fd_, POLLOUT, deadline));
    }
    return ok();
}

Result<std::size_t> PipeConnection::read_some(std::span<std::uint8_t> out, PipeDeadline deadline) {
    for (;;) {
        ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return std::size_t{0};
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return pipe_codes::failed;
        TRY(wait_for(fd_, POLLIN, deadline));
    }
}

Result<void> PipeConnection::read_exact(std::span<std::uint8_t> out, PipeDeadline deadline) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = TRY(read_some(out.subspan(done), deadline));
        if (n == 0)
            return pipe_codes::closed;
        done += n;
    }
    return ok();
}

Result<void> PipeConnection::wait_closed(PipeDeadline deadline, int wake_fd) {
    std::uint8_t scratch[512];
    for (;;) {
        auto ready = TRY(wait_for(fd_, POLLIN, deadline, wake_fd));
        if (ready == Ready::Woken)
            return pipe_codes::closed;
        ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return ok();
    }
}

PipeListener::~PipeListener() {
    close();
}

PipeListener::PipeListener(PipeListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      path_(std::move(other.path_)) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        wake_fd_ = std::exchange(other.wake_fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Result<PipeListener> PipeListener::listen(const std::filesystem::path& path, int backlog) {
    auto address = TRY(socket_address(path));
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return pipe_codes::failed;
        ::unlink(path.c_str());
    }
    PipeListener listener;
    listener.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    listener.wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listener.fd_ < 0 || listener.wake_fd_ < 0)
        return pipe_codes::failed;
    if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return pipe_codes::failed;
    listener.path_ = path;
    // Only the owner may connect, as with the real service's pipe. The mode is set before listen(),
    // so nobody can connect through the wider mode bind() gave; changing the umask instead would
    // race with every other thread creating files and folders.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.fd_, backlog) != 0)
        return pipe_codes::failed;
    return listener;
}

Result<PipeConnection> PipeListener::accept(PipeDeadline deadline) {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return PipeConnection(fd);
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return pipe_codes::failed;
        if (TRY(wait_for(fd_, POLLIN, deadline, wake_fd_)) == Ready::Woken) {
            // Consume the wake so the next accept waits again.
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof(count));
            return pipe_codes::closed;
        }
    }
}

void PipeListener::wake() {
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
    }
}

Result<void> PipeListener::set_backlog(int backlog) {
    // listen() on a listening socket only changes its backlog.
    if (fd_ < 0 || ::listen(fd_, backlog) != 0)
        return pipe_codes::failed;
    return ok();
}

void PipeListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
}

}  // namespace vpn
