#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/processes.h"

namespace vpn::testing {

// A process list the test writes. Each take() walks a copy of the entries as they are then.
class FakeProcessSnapshot : public ProcessSnapshot {
public:
    // An entry whose name is `name` (UTF-16) followed by NULs.
    static ProcessEntry entry(std::uint32_t pid, std::u16string_view name);

    Result<std::unique_ptr<ProcessWalk>> take() override;

    void add(std::uint32_t pid, std::u16string_view name) { entries.push_back(entry(pid, name)); }

    std::vector<ProcessEntry> entries;
    bool fail = false;
    // Runs inside take(), before the walk is made; lets a test hold a scan in progress.
    std::function<void()> on_take;

    int takes() const { return takes_; }

private:
    int takes_ = 0;
};

// UDP table images the test writes, with the size handshake of the system call.
class FakeUdpTable : public UdpTable {
public:
    struct Family {
        std::vector<std::uint8_t> image;
        // What the size query answers instead of the image's size.
        std::optional<std::uint32_t> reported_size;
        // What the fetch answers instead of success.
        std::optional<std::uint32_t> fetch_status;
        // The byte count a successful fetch reports instead of the bytes copied.
        std::optional<std::uint32_t> returned_size;
        // Any answer but the two documented ones.
        bool fail = false;
        // The buffer capacity of each call (0 for a null buffer).
        std::vector<std::uint32_t> capacities;
    };

    // An image of rows with the given (port, pid) pairs; the port is written in network order.
    static std::vector<std::uint8_t> image(
        UdpFamily family, std::vector<std::pair<std::uint16_t, std::uint32_t>> rows);

    std::uint32_t get_extended_udp_table(UdpFamily family, void* buffer,
                                         std::uint32_t* size) override;

    Family ipv4;
    Family ipv6;
};

}  // namespace vpn::testing
