/*
 * Serves process lists and UDP tables from data the test sets. A snapshot hands out a walk over
 * its own copy of the entries, while the table fake copies a byte image into the caller's buffer
 * and can misreport sizes or fail at either stage of the exchange.
 */
#include "support/fake_processes.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace vpn::testing {
namespace {

class VectorWalk : public ProcessWalk {
public:
    explicit VectorWalk(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
    std::optional<ProcessEntry> next() override {
        if (at_ == entries_.size()) {
            return std::nullopt;
        }
        return entries_[at_++];
    }

private:
    std::vector<ProcessEntry> entries_;
    std::size_t at_ = 0;
};

void put_u32_le(std::uint8_t* at, std::uint32_t value) {
    const auto bytes = store_u32_le(value);
    std::copy(bytes.begin(), bytes.end(), at);
}

}  // namespace

ProcessEntry FakeProcessSnapshot::entry(std::uint32_t pid, std::u16string_view name) {
    ProcessEntry e;
    e.pid = pid;
    // A name longer than the field is cut to fit, which leaves no terminating NUL.
    std::copy_n(name.begin(), std::min(name.size(), e.exe.size()), e.exe.begin());
    return e;
}

Result<std::unique_ptr<ProcessWalk>> FakeProcessSnapshot::take() {
    ++takes_;
    // Runs before the failure flag and the entries are read, so changes the hook makes to them
    // apply to this same take().
    if (on_take) {
        on_take();
    }
    if (fail) {
        return codes::unavailable;
    }
    return std::unique_ptr<ProcessWalk>(std::make_unique<VectorWalk>(entries));
}

// Builds a little-endian row count, then the rows, with bytes not written here left zero. Port 443
// is stored as 01 BB, while pid 443 becomes BB 01 00 00.
std::vector<std::uint8_t> FakeUdpTable::image(
    UdpFamily family, std::vector<std::pair<std::uint16_t, std::uint32_t>> rows) {
    const bool v4 = family == UdpFamily::ipv4;
    const std::size_t row_size = v4 ? udp4_row_size : udp6_row_size;
    const std::size_t port_at = v4 ? udp4_port_offset : udp6_port_offset;
    const std::size_t pid_at = v4 ? udp4_pid_offset : udp6_pid_offset;
    std::vector<std::uint8_t> bytes(udp_table_header_size + rows.size() * row_size);
    put_u32_le(bytes.data(), static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::uint8_t* row = bytes.data() + udp_table_header_size + i * row_size;
        const auto port = store_u16_be(rows[i].first);
        std::copy(port.begin(), port.end(), row + port_at);
        put_u32_le(row + pid_at, rows[i].second);
    }
    return bytes;
}

std::uint32_t FakeUdpTable::get_extended_udp_table(UdpFamily family, void* buffer,
                                                   std::uint32_t* size) {
    Family& table = family == UdpFamily::ipv4 ? ipv4 : ipv6;
    // Logged before any failure is answered; for a null buffer the incoming size is ignored.
    table.capacities.push_back(buffer == nullptr ? 0 : *size);
    if (table.fail) {
        return 31;
    }
    const auto needed =
        table.reported_size.value_or(static_cast<std::uint32_t>(table.image.size()));
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return udp_table_insufficient_buffer;
    }
    if (table.fetch_status) {
        return *table.fetch_status;
    }
    // Bounded by the caller's capacity because reported_size may understate the image: with 20
    // reported for 28 bytes, a 20-byte buffer gets the first 20.
    std::memcpy(buffer, table.image.data(), std::min<std::size_t>(table.image.size(), *size));
    *size = table.returned_size.value_or(static_cast<std::uint32_t>(table.image.size()));
    return udp_table_ok;
}

}  // namespace vpn::testing
