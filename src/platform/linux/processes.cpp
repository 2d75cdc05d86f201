/*
 * Turns a proc file system into two views: a walk over processes and a byte image of the UDP
 * socket table with owning pids. Taking a snapshot opens the root directory and hands it to a
 * walk, which reads process names one by one as it is advanced. A UDP table call reads the socket
 * text, parses its rows, then searches the descriptor links of processes to match socket inodes to
 * pids, and finally lays out the rows. Processes may vanish at any moment, so a failed read on one
 * of them skips that source or process instead of failing the whole operation. The root path is
 * passed in, and the system-wide accessors at the end bind it to /proc.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/fd_io.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "platform/linux/posix.h"
#include "platform/linux/proc_tables.h"
#include "platform/processes.h"

namespace vpn {
namespace linux_layer {
namespace {

// A status of the UDP table call other than success and "insufficient buffer".
constexpr std::uint32_t udp_table_not_supported = 50;
// The socket tables are text of about 150 bytes a row; this is far beyond what a 1 MiB image
// (the most the scan accepts) can describe.
constexpr std::size_t socket_table_read_limit = 32 << 20;
// Only argv[0] is used from this file, so the remainder of a long command line need not be read.
constexpr std::size_t cmdline_read_limit = 4096;
constexpr std::size_t comm_read_limit = 64;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A null handle stands for both a path that cannot be converted and a failed opendir, so callers
// have one thing to test. The closer does not run on a null handle, because unique_ptr skips its
// deleter then.
DirHandle open_dir(const std::filesystem::path& path) {
    auto native = native_path(path);
    return DirHandle(native ? ::opendir(native->c_str()) : nullptr);
}

// Up to `limit` bytes of a file; none when it cannot be opened or read.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit) {
    auto native = native_path(path);
    if (!native) {
        return std::nullopt;
    }
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
        return std::nullopt;
    }
    // Files under /proc commonly report a size of zero, so the content is read until end of file
    // instead of being sized beforehand.
    std::string bytes;
    std::uint8_t chunk[4096];
    while (bytes.size() < limit) {
        // Each request is cut to the room left, so the result never exceeds the limit: with a
        // limit of 64 the first request is for 64 bytes, not 4096. A read error drops the bytes
        // gathered so far.
        auto n = read_some(fd.get(), std::span(chunk, std::min(sizeof chunk, limit - bytes.size())),
                           no_deadline);
        if (n.is_error()) {
            return std::nullopt;
        }
        if (n.value() == 0) {
            break;
        }
        bytes.append(reinterpret_cast<const char*>(chunk), n.value());
    }
    return bytes;
}

std::optional<std::string> read_link(const std::filesystem::path& path) {
    auto native = native_path(path);
    if (!native) {
        return std::nullopt;
    }
    std::string target(4096, '\0');
    ssize_t n = ::readlink(native->c_str(), target.data(), target.size());
    // readlink neither adds a NUL nor reports truncation. A result that fills the whole buffer may
    // therefore have been cut, and is refused instead of being passed on as a wrong path.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// A /proc entry name that is a process id.
std::optional<std::uint32_t> parse_pid(std::string_view name) {
    // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the
    // 64-bit parse below. A name such as 9999999999 passes here and is turned down by the range
    // check. Entries such as "self", "." and ".." fail the digit test.
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(name.data(), name.data() + name.size(), value);
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A path without a slash is returned whole, while one ending in a slash gives an empty view.
// process_name takes an empty result as a sign to try its next source.
std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's file name: from the exe link, else argv[0], else the kernel's 15-byte command
// name (used last because it cuts longer names short). None when the process has gone.
std::optional<std::string> process_name(const std::filesystem::path& dir) {
    if (auto target = read_link(dir / "exe")) {
        std::string_view text = *target;
        constexpr std::string_view deleted = " (deleted)";
        // The kernel adds this suffix to the link once the running file has been unlinked, for
        // example when a program is replaced during an upgrade. "/usr/bin/app (deleted)" has to
        // become "app", or the process would no longer match its own name.
        if (text.ends_with(deleted)) {
            text.remove_suffix(deleted.size());
        }
        if (auto name = base_name(text); !name.empty()) {
            return std::string(name);
        }
    }
    if (auto cmdline = read_prefix(dir / "cmdline", cmdline_read_limit)) {
        // Arguments in cmdline are separated by NUL bytes, so argv[0] ends at the first one, or at
        // the end of the data when none was read. Kernel threads have an empty cmdline, which
        // gives an empty name here and moves on to comm.
        std::string_view argv0(cmdline->data(), strnlen(cmdline->data(), cmdline->size()));
        if (auto name = base_name(argv0); !name.empty()) {
            return std::string(name);
        }
    }
    auto comm = read_prefix(dir / "comm", comm_read_limit);
    if (!comm) {
        return std::nullopt;
    }
    if (comm->ends_with('\n')) {
        comm->pop_back();
    }
    return comm;
}

// A single forward pass over an open directory stream. Names are read when next() reaches an
// entry, not when the snapshot was taken, so the list is not frozen at one instant.
class ProcWalk final : public ProcessWalk {
public:
    ProcWalk(std::filesystem::path root, DirHandle dir)
        : root_(std::move(root)), dir_(std::move(dir)) {}

    std::optional<ProcessEntry> next() override {
        while (dirent* item = ::readdir(dir_.get())) {
            auto pid = parse_pid(item->d_name);
            if (!pid) {
                continue;
            }
            auto name = process_name(root_ / item->d_name);
            // An empty result from next() means the end of the walk, so a process that disappeared
            // must be passed over here and not returned as nothing.
            if (!name) {
                continue;
            }
            ProcessEntry entry;
            entry.pid = *pid;
            // The length limit counts UTF-16 units, so the conversion has to come before the cut.
            std::u16string units = utf16_from_utf8(*name);
            // Room for the terminating NUL, as the system's name field keeps it.
            units.resize(std::min(units.size(), process_name_units - 1));
            std::copy(units.begin(), units.end(), entry.exe.begin());
            return entry;
        }
        return std::nullopt;
    }

private:
    std::filesystem::path root_;
    DirHandle dir_;
};

class ProcProcessSnapshot final : public ProcessSnapshot {
public:
    explicit ProcProcessSnapshot(std::filesystem::path root) : root_(std::move(root)) {}

    // Each call opens its own directory stream, so separate walks do not disturb each other's
    // position. Failure to open the root is reported here, before a walk exists.
    Result<std::unique_ptr<ProcessWalk>> take() override {
        DirHandle dir = open_dir(root_);
        if (!dir) {
            return codes::unavailable;
        }
        return std::unique_ptr<ProcessWalk>(std::make_unique<ProcWalk>(root_, std::move(dir)));
    }

private:
    std::filesystem::path root_;
};

struct UdpSocket {
    // The address bytes in network order (4 or 16 of them).
    std::array<std::uint8_t, 16> address{};
    // Held as a plain number in host order and turned into network order only when the table row
    // is written.
    std::uint16_t port = 0;
    // Zero means there is no inode to look up; socket_owners leaves such sockets out of its
    // search.
    std::uint64_t inode = 0;
};

// Accepts the text only if all of it is hexadecimal and at most eight digits long: "14E9" gives
// 5353, while "14G9" stops early and is refused. Empty text fails as well, since from_chars finds
// no digits.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.size() > 8) {
        return std::nullopt;
    }
    return value;
}

// Runs of spaces count as one separator, as the kernel pads its columns. The returned views point
// into the line, so the text behind it must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') {
            ++at;
        }
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > at) {
            fields.push_back(line.substr(at, end - at));
        }
        at = end;
    }
    return fields;
}

// One row of /proc/net/udp or udp6: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode
// ...", the local address as the kernel prints it ("0100007F:14E9" is 127.0.0.1:5353: each
// 32-bit word of the address printed as the machine reads it, the port as a number).
std::optional<UdpSocket> parse_socket_line(std::string_view line, std::size_t address_bytes) {
    auto fields = split_fields(line);
    // The inode is the tenth field, index 9, so a shorter row cannot be used.
    if (fields.size() < 10) {
        return std::nullopt;
    }
    std::string_view local = fields[1];
    const std::size_t address_digits = address_bytes * 2;
    // The exact length is checked first so that the slices below stay in range: 8 digits, a colon
    // and 4 port digits make 13 characters for IPv4, and 32 + 5 = 37 for IPv6.
    if (local.size() != address_digits + 5 || local[address_digits] != ':') {
        return std::nullopt;
    }
    UdpSocket socket;
    for (std::size_t word = 0; word < address_bytes / 4; ++word) {
        auto value = parse_hex32(local.substr(word * 8, 8));
        if (!value) {
            return std::nullopt;
        }
        // The kernel printed the word as this machine reads it; storing it the same way gives
        // back the bytes in their original (network) order.
        std::memcpy(socket.address.data() + word * 4, &*value, 4);
    }
    auto port = parse_hex32(local.substr(address_digits + 1));
    if (!port || *port > 0xFFFF) {
        return std::nullopt;
    }
    socket.port = static_cast<std::uint16_t>(*port);
    std::string_view inode = fields[9];
    // Unlike the address and port, the inode is printed in decimal.
    auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), socket.inode);
    if (error != std::errc() || end != inode.data() + inode.size()) {
        return std::nullopt;
    }
    return socket;
}

void put_u32_le(std::uint8_t* at, std::uint32_t value) {
    const auto bytes = store_u32_le(value);
    std::copy(bytes.begin(), bytes.end(), at);
}

// Nothing is cached between calls: each one builds the image anew. The table can grow between a
// size query and the fetch that follows, so a caller must be ready to be told again that its
// buffer is too small.
class ProcUdpTable final : public UdpTable {
public:
    explicit ProcUdpTable(std::filesystem::path root) : root_(std::move(root)) {}

    std::uint32_t get_extended_udp_table(UdpFamily family, void* buffer,
                                         std::uint32_t* size) override {
        if (size == nullptr) {
            return udp_table_not_supported;
        }
        auto image = build_image(family);
        if (!image) {
            return udp_table_not_supported;
        }
        const auto needed = static_cast<std::uint32_t>(image->size());
        // A null buffer serves as a size query. Nothing is copied unless the whole image fits, and
        // the needed size is stored in both outcomes so that the caller can allocate or knows how
        // much was written.
        if (buffer == nullptr || *size < needed) {
            *size = needed;
            return udp_table_insufficient_buffer;
        }
        std::memcpy(buffer, image->data(), image->size());
        *size = needed;
        return udp_table_ok;
    }

private:
    std::optional<std::vector<std::uint8_t>> build_image(UdpFamily family) const {
        const bool v4 = family == UdpFamily::ipv4;
        // Asking for one byte beyond the limit tells a table that just fits from one that was cut.
        // A cut table is refused, since its missing rows would otherwise go unnoticed.
        auto text = read_prefix(root_ / "net" / (v4 ? "udp" : "udp6"), socket_table_read_limit + 1);
        if (!text || text->size() > socket_table_read_limit) {
            return std::nullopt;
        }
        std::vector<UdpSocket> sockets;
        std::string_view rest = *text;
        bool header = true;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // True for the first line only, which holds the column titles; exchange clears the
            // flag in the same step.
            if (std::exchange(header, false)) {
                continue;
            }
            // A row that cannot be parsed is left out without failing the table. The row count is
            // taken from the parsed sockets, so it still agrees with the rows written.
            if (auto socket = parse_socket_line(line, v4 ? 4 : 16)) {
                sockets.push_back(*socket);
            }
        }
        // Owners are found for all sockets in one pass over the processes, because a separate pass
        // for each socket would read every descriptor link again and again.
        const auto owners = socket_owners(sockets);

        const std::size_t row_size = v4 ? udp4_row_size : udp6_row_size;
        const std::size_t port_offset = v4 ? udp4_port_offset : udp6_port_offset;
        const std::size_t pid_offset = v4 ? udp4_pid_offset : udp6_pid_offset;
        // The vector starts zeroed, so row bytes that are not written below read as zero.
        std::vector<std::uint8_t> image(udp_table_header_size + sockets.size() * row_size);
        put_u32_le(image.data(), static_cast<std::uint32_t>(sockets.size()));
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            std::uint8_t* row = image.data() + udp_table_header_size + i * row_size;
            std::memcpy(row, sockets[i].address.data(), v4 ? 4 : 16);
            // The port is stored high byte first, 5353 (0x14E9) becoming 14 E9, whereas the row
            // count and the pid are stored low byte first.
            const auto port = store_u16_be(sockets[i].port);
            std::copy(port.begin(), port.end(), row + port_offset);
            auto owner = owners.find(sockets[i].inode);
            // No process has pid 0, so an owner we cannot see matches nothing.
            put_u32_le(row + pid_offset, owner == owners.end() ? 0 : owner->second);
        }
        return image;
    }

    // Socket inode to the first process holding a descriptor for it. Other users' descriptors
    // cannot be read without privileges; their sockets stay without an owner.
    std::map<std::uint64_t, std::uint32_t> socket_owners(
        const std::vector<UdpSocket>& sockets) const {
        std::set<std::uint64_t> wanted;
        for (const auto& socket : sockets) {
            if (socket.inode != 0) {
                wanted.insert(socket.inode);
            }
        }
        std::map<std::uint64_t, std::uint32_t> owners;
        if (wanted.empty()) {
            return owners;
        }
        DirHandle processes = open_dir(root_);
        // Only wanted inodes are ever added to owners, so equal sizes mean that each one has been
        // found and the remaining processes need not be read.
        while (processes && owners.size() < wanted.size()) {
            dirent* item = ::readdir(processes.get());
            if (item == nullptr) {
                break;
            }
            auto pid = parse_pid(item->d_name);
            if (!pid) {
                continue;
            }
            const auto fd_dir = root_ / item->d_name / "fd";
            // When the folder cannot be opened, because the process ended or access is denied, the
            // handle is null and the inner loop does not run.
            DirHandle fds = open_dir(fd_dir);
            while (fds) {
                dirent* fd = ::readdir(fds.get());
                if (fd == nullptr) {
                    break;
                }
                // The "." and ".." entries are not links, so read_link gives nothing and they are
                // skipped along with descriptors for ordinary files.
                auto target = read_link(fd_dir / fd->d_name);
                constexpr std::string_view prefix = "socket:[";
                if (!target || !target->starts_with(prefix) || !target->ends_with(']')) {
                    continue;
                }
                std::string_view digits(*target);
                // For "socket:[12345]" this takes 14 - 8 - 1 = 5 characters after the prefix,
                // giving "12345". The prefix ends in an opening bracket, so text that also ends in
                // a closing one has at least 9 characters and the subtraction cannot wrap.
                digits = digits.substr(prefix.size(), digits.size() - prefix.size() - 1);
                std::uint64_t inode = 0;
                auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), inode);
                if (error == std::errc() && end == digits.data() + digits.size() &&
                    wanted.contains(inode)) {
                    // emplace leaves an existing entry alone, so a socket shared across a fork
                    // stays with the pid met first in directory order.
                    owners.emplace(inode, *pid);
                }
            }
        }
        return owners;
    }

    std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<ProcessSnapshot> make_proc_process_snapshot(std::filesystem::path proc_root) {
    return std::make_unique<ProcProcessSnapshot>(std::move(proc_root));
}

std::unique_ptr<UdpTable> make_proc_udp_table(std::filesystem::path proc_root) {
    return std::make_unique<ProcUdpTable>(std::move(proc_root));
}

}  // namespace linux_layer

ProcessSnapshot& system_process_snapshot() {
    // The object is released from its smart pointer and never destroyed, so the reference stays
    // valid even for code running in static destructors at exit.
    static ProcessSnapshot* snapshot = linux_layer::make_proc_process_snapshot("/proc").release();
    return *snapshot;
}

UdpTable& system_udp_table() {
    // Kept until the process ends, like the snapshot above. The table changes no member after
    // construction, so calls share only the root path.
    static UdpTable* table = linux_layer::make_proc_udp_table("/proc").release();
    return *table;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace vpn
