#pragma once

// Helpers shared by the Linux layers; not part of the platform interface.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/security.h"

namespace vpn::linux_layer {

// The path as the kernel takes it. None when it holds a NUL byte, which the kernel would read as
// the end of a different, shorter path.
std::optional<std::string> native_path(const std::filesystem::path& path);

// Reads an open file to its end into `out`. False when reading fails or the file holds more than
// `limit` bytes; one byte beyond the limit is asked for, so a file that grew since its size was
// checked is still refused. The buffer starts at `expected` (the size that check saw) plus one
// byte, and grows only for a file that grew.
template <typename Bytes>
bool read_to_end(int fd, std::size_t limit, Bytes& out, std::size_t expected) {
    out.resize((expected < limit ? expected : limit) + 1);
    std::size_t done = 0;
    while (true) {
        if (done == out.size()) {
            if (out.size() > limit) {
                break;
            }
            out.resize(out.size() > limit / 2 ? limit + 1 : out.size() * 2);
        }
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.resize(0);
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return done <= limit;
}

// One POSIX access-list entry as the kernel stores it in the system.posix_acl_access attribute.
struct PosixAclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};
// Parses the attribute's binary form; none when it is malformed.
std::optional<std::vector<PosixAclEntry>> parse_posix_acl(std::span<const std::uint8_t> bytes);

// The access list that mode bits (and an access ACL, when there is one) amount to.
std::vector<Ace> aces_from_mode(uid_t owner, gid_t group, mode_t mode, bool directory,
                                const std::vector<PosixAclEntry>& acl = {});

}  // namespace vpn::linux_layer
