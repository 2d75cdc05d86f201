#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"

namespace vpn {

// The name field of a process entry holds this many UTF-16 units, its NUL included when the name
// is shorter.
inline constexpr std::size_t process_name_units = 260;

// One running process as the system's process snapshot lists it.
struct ProcessEntry {
    std::uint32_t pid = 0;
    // The executable's file name (no folder), ended by the first NUL if there is one.
    std::array<char16_t, process_name_units> exe{};
};

// A walk over the processes that were running when the snapshot was taken.
class ProcessWalk {
public:
    virtual ~ProcessWalk() = default;
    // The next process, or none at the end of the walk.
    virtual std::optional<ProcessEntry> next() = 0;
};

class ProcessSnapshot {
public:
    virtual ~ProcessSnapshot() = default;
    // Fails when no snapshot can be taken.
    virtual Result<std::unique_ptr<ProcessWalk>> take() = 0;
};

enum class UdpFamily { ipv4, ipv6 };

// Status values of the owner-pid UDP table call, as the system gives them.
inline constexpr std::uint32_t udp_table_ok = 0;
inline constexpr std::uint32_t udp_table_insufficient_buffer = 122;

// Row layout of the owner-pid UDP table: after a 4-byte row count, fixed-size rows. The local
// port sits in the low 16 bits of a 32-bit field in network byte order (the first byte is the
// port's high byte); the count and the pid are little-endian 32-bit values.
inline constexpr std::size_t udp_table_header_size = 4;
inline constexpr std::size_t udp4_row_size = 12;
inline constexpr std::size_t udp4_port_offset = 4;
inline constexpr std::size_t udp4_pid_offset = 8;
inline constexpr std::size_t udp6_row_size = 28;
inline constexpr std::size_t udp6_port_offset = 20;
inline constexpr std::size_t udp6_pid_offset = 24;

// The local UDP sockets and the processes that own them.
class UdpTable {
public:
    virtual ~UdpTable() = default;
    // Copies the table for `family` into `buffer`, whose capacity is `*size` bytes. When it does
    // not fit (or `buffer` is null) answers udp_table_insufficient_buffer with the needed size in
    // `*size`; on udp_table_ok `*size` is the number of bytes written. Any other value is a
    // failure.
    virtual std::uint32_t get_extended_udp_table(UdpFamily family, void* buffer,
                                                 std::uint32_t* size) = 0;
};

// The system's process list and UDP table; no state of their own, safe from any thread.
ProcessSnapshot& system_process_snapshot();
UdpTable& system_udp_table();

// The id of this process.
std::uint32_t current_process_id();

// The process's memory and handle figures; each is none when its query fails.
struct ResourceSample {
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> peak_rss_bytes;
    std::optional<std::uint32_t> handle_count;
};

class ResourceSampler {
public:
    virtual ~ResourceSampler() = default;
    virtual ResourceSample sample() = 0;
};

// Reads /proc/self/status and counts /proc/self/fd. Never destroyed, so writers that outlive
// static teardown may still ask it.
ResourceSampler& system_resource_sampler();

}  // namespace vpn
