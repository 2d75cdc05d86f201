/*
 * Carries byte streams and length-prefixed frames over Unix domain sockets, in the role of named
 * pipes. A listener binds a path and accepts connections until another thread wakes it through an
 * eventfd; connections then read and write against deadlines. The sockets are non-blocking, so
 * waiting happens in wait_fd, and kernel errors are folded into a few pipe_codes. Listening
 * replaces a socket already at the path without asking whether it is in use, so a caller that must
 * not displace a live listener first takes the lock from claim_pipe_name.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "platform/identity.h"

namespace vpn {

namespace {

// The zeroed struct supplies the terminating NUL, so only the text is copied. On Linux sun_path
// has 108 bytes, which makes 107 the longest path accepted.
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

// Busy means a listener is there but its backlog is full, so trying again later can help;
// unavailable means nothing is listening at the path.
Result<PipeConnection> PipeConnection::connect(const std::filesystem::path& path,
                                               PipeDeadline deadline) {
    auto address = TRY(socket_address(path));
    PipeConnection connection(
        UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    if (!connection.is_open())
        return pipe_codes::failed;
    const int fd = connection.native_handle();
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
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
                // Writable only says the attempt is over. Whether it succeeded has to be read from
                // SO_ERROR.
                TRY(wait_fd(fd, FdEvent::Writable, deadline));
                int error = 0;
                socklen_t size = sizeof(error);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                    return error == EAGAIN ? pipe_codes::busy : pipe_codes::unavailable;
                return connection;
            }
            default:
                return pipe_codes::failed;
        }
    }
}

// The kernel recorded these credentials when the connection was set up, so a peer that changes its
// user afterwards still shows the earlier uid.
Result<uid_t> PipeConnection::peer_uid() const {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (!fd_.is_open() ||
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials))
        return pipe_codes::failed;
    return credentials.uid;
}

// Unlike sid_for_user, this gives root no special place: with trusted_uid 1000, peer 1000 gets the
// local system SID and peer 0 gets S-1-22-1-0.
std::string pipe_owner_sid(uid_t peer_uid, uid_t trusted_uid) {
    if (peer_uid == trusted_uid)
        return std::string(local_system_sid);
    return "S-1-22-1-" + std::to_string(peer_uid);
}

Result<std::string> PipeConnection::owner_sid(uid_t trusted_uid) const {
    return pipe_owner_sid(TRY(peer_uid()), trusted_uid);
}

Result<void> PipeConnection::write_all(std::span<const std::uint8_t> bytes, PipeDeadline deadline) {
    return vpn::write_all(fd_.get(), bytes, deadline);
}

Result<std::size_t> PipeConnection::read_some(std::span<std::uint8_t> out, PipeDeadline deadline,
                                              int wake_fd) {
    // With a wake descriptor, the wait covers both it and the socket, and a wake ends the read as
    // closed. Without one, only data, the peer or the deadline ends it.
    if (wake_fd >= 0 &&
        TRY(wait_fd(fd_.get(), FdEvent::Readable, deadline, wake_fd)) == Readiness::Woken)
        return pipe_codes::closed;
    std::size_t n = TRY(vpn::read_some(fd_.get(), out, deadline));
    bytes_read_ += n;
    return n;
}

Result<void> PipeConnection::read_exact(std::span<std::uint8_t> out, PipeDeadline deadline) {
    return vpn::read_exact(fd_.get(), out, deadline, &bytes_read_);
}

Result<void> PipeConnection::write_frame(std::span<const std::uint8_t> body, PipeDeadline deadline,
                                         FrameOrder order) {
    return vpn::write_frame(fd_.get(), body, order, deadline);
}

// Fits a connection that carries one frame, since bytes read past its end are dropped. If the
// first read brings 4096 bytes of a 10,000-byte body, 4092 are copied from the buffer and
// read_exact fetches the other 5908.
Result<void> PipeConnection::read_single_frame(std::string& body, std::size_t max_body,
                                               PipeDeadline deadline, FrameOrder order) {
    // A small reply arrives whole in the first read together with its length.
    std::array<std::uint8_t, 4096> first{};
    std::size_t have = 0;
    // A stream may split even the four length bytes, so reading goes on until they are all there.
    while (have < 4) {
        const std::size_t n = TRY(read_some(std::span(first).subspan(have), deadline));
        if (n == 0)
            return pipe_codes::closed;
        have += n;
    }
    const std::span<const std::uint8_t, 4> length(first.data(), 4);
    const std::uint32_t size =
        order == FrameOrder::LittleEndian ? load_u32_le(length) : load_u32_be(length);
    // Checked before the body is resized, so a length announced by the peer cannot force a large
    // allocation.
    if (size > max_body)
        return pipe_codes::frame_too_large;
    const std::size_t arrived = std::min<std::size_t>(have - 4, size);
    body.assign(reinterpret_cast<const char*>(first.data() + 4), arrived);
    body.resize(size);
    return read_exact({reinterpret_cast<std::uint8_t*>(body.data()) + arrived, size - arrived},
                      deadline);
}

Result<void> PipeConnection::wait_closed(PipeDeadline deadline, int wake_fd) {
    std::uint8_t scratch[512];
    for (;;) {
        auto ready = TRY(wait_fd(fd_.get(), FdEvent::Readable, deadline, wake_fd));
        if (ready == Readiness::Woken)
            return pipe_codes::closed;
        // Incoming bytes are read only to be thrown away. Left in the socket, they would keep it
        // readable and the loop would spin without seeing the close.
        ssize_t n = ::recv(fd_.get(), scratch, sizeof(scratch), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return ok();
    }
}

PipeListener::~PipeListener() {
    close();
}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
    if (this != &other) {
        // Closes its own socket and removes its own path first; after the moves that path would be
        // forgotten and the file left behind.
        close();
        fd_ = std::move(other.fd_);
        wake_fd_ = std::move(other.wake_fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

Result<PipeListener> PipeListener::listen(const std::filesystem::path& path, int backlog) {
    auto address = TRY(socket_address(path));
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link counts as a non-socket and is refused, like
    // any other file that is not a socket.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return pipe_codes::failed;
        ::unlink(path.c_str());
    }
    PipeListener listener;
    listener.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    listener.wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!listener.fd_.is_open() || !listener.wake_fd_.is_open())
        return pipe_codes::failed;
    if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0)
        return pipe_codes::failed;
    // Set only once bind has made the file. Failures before this leave the path alone, while later
    // ones remove the socket through the destructor.
    listener.path_ = path;
    // Only the owner may connect, as with the real service's pipe. The mode is set before listen(),
    // so nobody can connect through the wider mode bind() gave; changing the umask instead would
    // race with every other thread creating files and folders.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.fd_.get(), backlog) != 0)
        return pipe_codes::failed;
    return listener;
}

// Tries to accept before waiting, so a queued connection is served ahead of a pending wake, which
// stays set for a later call.
Result<PipeConnection> PipeListener::accept(PipeDeadline deadline) {
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return PipeConnection(UniqueFd(fd));
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // The connection stays queued and the socket readable, so looping here would spin; the
        // caller decides when to try again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            return pipe_codes::busy;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return pipe_codes::failed;
        if (TRY(wait_fd(fd_.get(), FdEvent::Readable, deadline, wake_fd_.get())) ==
            Readiness::Woken) {
            // Consume the wake so the next accept waits again.
            std::uint64_t count = 0;
            // One read resets the counter to zero, so several wakes before it count as one.
            [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof(count));
            return pipe_codes::closed;
        }
    }
}

// The eventfd remembers the wake: if no accept is waiting now, the next one that has to wait
// returns closed at once.
void PipeListener::wake() {
    if (wake_fd_.is_open()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof(one));
    }
}

Result<void> PipeListener::set_backlog(int backlog) {
    // listen() on a listening socket only changes its backlog.
    if (!fd_.is_open() || ::listen(fd_.get(), backlog) != 0)
        return pipe_codes::failed;
    return ok();
}

// The path is removed only while the socket is open, so a second close cannot delete a file that a
// newer listener has since put there.
void PipeListener::close() {
    if (fd_.is_open()) {
        fd_.reset();
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    wake_fd_.reset();
}

// For "/run/a" the lock file is "/run/a.lock". The claim lasts as long as the returned descriptor
// stays open, and the kernel drops it if the process dies. The file itself stays, because deleting
// it would let two processes lock different files under one name.
Result<UniqueFd> claim_pipe_name(const std::filesystem::path& path) {
    std::filesystem::path lock_path = path;
    lock_path += ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.is_open())
        return pipe_codes::unavailable;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return lock;
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? pipe_codes::busy : pipe_codes::unavailable;
    }
}

}  // namespace vpn
