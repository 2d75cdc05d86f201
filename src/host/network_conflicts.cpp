/*
 * Finds running programs that can disturb the tunnel, either because they own UDP port 53 or
 * because their executable name is a known one. A scan takes the process list first, then the IPv4
 * and IPv6 socket tables, and puts each named pid through match_conflicting_process with the
 * merged set of port owners. The matches are sorted so that cutting the list drops the least
 * important ones. Callers of scan_network_conflicts share one scanner, whose mutex guards the
 * cached list and the instant it was stored.
 */
#include "host/network_conflicts.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <utility>

#include "base/byte_order.h"
#include "base/unicode.h"

namespace vpn {
namespace {

// The stem is compared as a whole with a lower-cased name, so an entry with a capital letter would
// not match. Two processes of one product give two conflicts with the same display name.
struct Product {
    std::string_view stem;
    std::string_view display_name;
};

// Executable names (lower case, without ".exe") of VPN, proxy and DNS software.
constexpr std::array<Product, 43> product_table{{
    {"xray", "Xray"},
    {"v2ray", "V2Ray"},
    {"clash", "Clash / Mihomo"},
    {"mihomo", "Clash / Mihomo"},
    {"clash-meta", "Clash / Mihomo"},
    {"sing-box", "sing-box"},
    {"openvpn", "OpenVPN"},
    {"openvpnserv", "OpenVPN"},
    {"ovpnconnector", "OpenVPN"},
    {"openvpnconnect", "OpenVPN"},
    {"wireguard", "WireGuard"},
    {"wireguard-go", "WireGuard"},
    {"tunnelblick", "Tunnelblick"},
    {"outline", "Outline"},
    {"outlineservice", "Outline"},
    {"windscribe", "Windscribe"},
    {"windscribeservice", "Windscribe"},
    {"windscribe-service", "Windscribe"},
    {"expressvpn", "ExpressVPN"},
    {"expressvpnd", "ExpressVPN"},
    {"expressvpnservice", "ExpressVPN"},
    {"protonvpn", "Proton VPN"},
    {"protonvpnservice", "Proton VPN"},
    {"protonvpn.client", "Proton VPN"},
    {"protonvpn-service", "Proton VPN"},
    {"nordvpn", "NordVPN"},
    {"nordvpnd", "NordVPN"},
    {"nordvpn-service", "NordVPN"},
    {"mullvad vpn", "Mullvad VPN"},
    {"mullvad-daemon", "Mullvad VPN"},
    {"cloudflare warp", "Cloudflare WARP"},
    {"warp-svc", "Cloudflare WARP"},
    {"dnscrypt-proxy", "DNSCrypt"},
    {"yogadns", "YogaDNS"},
    {"yogadnsservice", "YogaDNS"},
    {"nextdns", "NextDNS"},
    {"adguard", "AdGuard"},
    {"adguardhome", "AdGuard"},
    {"adguardsvc", "AdGuard"},
    {"tunnelbear", "TunnelBear"},
    {"tunnelbearvpn", "TunnelBear"},
    {"tunnelbear.service", "TunnelBear"},
    {"tunnelbear.maintenance", "TunnelBear"},
}};

// This product's own programs, compared as whole lower-cased names.
constexpr std::array<std::string_view, 3> own_executables{"vpn-service.exe", "vpn-routing-core.exe",
                                                          "vpn-routing-core"};

// Host byte order, so a table's port goes through network_order_port before it is compared with
// this.
constexpr std::uint16_t dns_port = 53;

// Text that is not valid UTF-8 counts as having one, so the caller refuses it too. The test needs
// decoded characters: U+00C0 is stored as the bytes C3 80, and a check on single bytes would
// mistake 80 for a control character.
bool has_control_character(std::string_view name) {
    auto decoded = decode_utf8(name);
    if (decoded.is_error()) {
        return true;
    }
    return std::any_of(decoded.value().begin(), decoded.value().end(),
                       [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
}

// Changes A to Z only, whatever the locale; bytes of non-ASCII characters stay as they are and the
// length is kept.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The caller must make sure that four bytes are readable here; the span is built from a bare
// pointer and checks nothing.
std::uint32_t u32_at(const std::uint8_t* at) {
    return load_u32_le(std::span<const std::uint8_t, 4>(at, 4));
}

// The port field holds the port's high byte first (network order); comparing the raw 32-bit
// value with 53 would match port 13568 instead.
std::uint16_t network_order_port(const std::uint8_t* at) {
    return load_u16_be(std::span<const std::uint8_t, 2>(at, 2));
}

// Port owners come first, then names, then pids. Pids are unique within a scan, being map keys, so
// no two entries tie and the order is the same on each run.
bool sorts_before(const NetworkConflict& a, const NetworkConflict& b) {
    const bool a_listener = a.evidence == evidence_dns_listener;
    const bool b_listener = b.evidence == evidence_dns_listener;
    if (a_listener != b_listener) {
        return a_listener;
    }
    // std::string compares its chars as unsigned bytes.
    if (a.name != b.name) {
        return a.name < b.name;
    }
    return a.pid < b.pid;
}

}  // namespace

std::optional<NetworkConflict> match_conflicting_process(
    std::uint32_t pid, std::string_view name, const std::set<std::uint32_t>& dns_listener_pids,
    std::uint32_t own_pid) {
    // Names come from whoever started the process and end up on screen: bound them first, even
    // for listeners.
    if (pid == own_pid || name.size() > max_conflict_name_bytes || has_control_character(name)) {
        return std::nullopt;
    }
    // Used for comparing only; the result reports the name in its original case.
    const std::string lower = ascii_lower(name);
    // Compared with the suffix still on and before the port is looked at, so our own service is
    // not reported even when it owns port 53.
    if (std::find(own_executables.begin(), own_executables.end(), lower) != own_executables.end()) {
        return std::nullopt;
    }
    const bool listener = dns_listener_pids.contains(pid);
    const std::string evidence(listener ? evidence_dns_listener : evidence_running_app);
    // Without a name there is nothing to look up, but owning port 53 is evidence enough by itself.
    if (name.empty()) {
        if (listener) {
            return NetworkConflict{.name = "", .process = "", .pid = pid, .evidence = evidence};
        }
        return std::nullopt;
    }
    // A view into `lower`, which must stay alive and unchanged while the stem is in use.
    std::string_view stem = lower;
    // Removes one suffix at most: "tunnelbear.service.exe" becomes "tunnelbear.service", which is
    // a table entry of its own. A bare ".exe" leaves an empty stem, which matches nothing.
    if (lower.size() > 3 && stem.ends_with(".exe")) {
        stem.remove_suffix(4);
    }
    auto product = std::find_if(product_table.begin(), product_table.end(),
                                [&](const Product& p) { return p.stem == stem; });
    if (product != product_table.end()) {
        return NetworkConflict{.name = std::string(product->display_name),
                               .process = std::string(name),
                               .pid = pid,
                               .evidence = evidence};
    }
    // An unknown program is reported only as a port owner; a known product is reported either way.
    if (listener) {
        return NetworkConflict{.name = std::string(name),
                               .process = std::string(name),
                               .pid = pid,
                               .evidence = evidence};
    }
    return std::nullopt;
}

std::vector<NetworkConflict> NetworkConflictScanner::scan() {
    std::lock_guard lock(mutex_);
    const auto now = sources_.clock->now();
    // A clock that reads earlier than the stored instant cannot say how old the result is.
    if (cached_at_ && (now < *cached_at_ || now - *cached_at_ < conflict_cache_lifetime)) {
        return cached_;
    }
    cached_ = scan_now();
    // Read again so that the age counts from the end of the scan. Measured from `now`, a scan of
    // six seconds would be stale as soon as it was stored, and a waiting caller would scan again.
    cached_at_ = sources_.clock->now();
    return cached_;
}

std::vector<NetworkConflict> NetworkConflictScanner::scan_now() {
    std::map<std::uint32_t, std::string> processes;
    if (auto walk = sources_.processes->take(); walk.has_value()) {
        // Bounds the entries read, not the distinct pids, so the walk ends even if the snapshot
        // keeps delivering.
        for (std::size_t walked = 0; walked < max_scanned_processes; ++walked) {
            auto entry = walk.value()->next();
            if (!entry) {
                break;
            }
            // The name ends at the first NUL; without one, find returns the end and the whole
            // array is taken.
            const auto& units = entry->exe;
            const auto length = static_cast<std::size_t>(
                std::find(units.begin(), units.end(), u'\0') - units.begin());
            // A later entry for the same pid replaces the earlier one.
            processes[entry->pid] = utf8_from_utf16(std::u16string_view(units.data(), length));
        }
    }

    std::set<std::uint32_t> listeners = dns_listener_pids(UdpFamily::ipv4);
    // A pid that owns the port in both families stays in the set once.
    listeners.merge(dns_listener_pids(UdpFamily::ipv6));

    std::vector<NetworkConflict> found;
    // Driven by the process list: a port owner whose pid is not in the snapshot yields nothing.
    for (const auto& [pid, name] : processes) {
        if (auto conflict = match_conflicting_process(pid, name, listeners, sources_.own_pid)) {
            found.push_back(std::move(*conflict));
        }
    }
    // Must come before the cut. With two port owners and seven known apps, both owners and the
    // first four apps by name remain.
    std::sort(found.begin(), found.end(), sorts_before);
    if (found.size() > max_network_conflicts) {
        found.resize(max_network_conflicts);
    }
    return found;
}

std::set<std::uint32_t> NetworkConflictScanner::dns_listener_pids(UdpFamily family) {
    std::set<std::uint32_t> pids;
    std::uint32_t needed = 0;
    const std::uint32_t asked = sources_.udp->get_extended_udp_table(family, nullptr, &needed);
    // The first call passes no buffer and only learns the size. The lower bound guarantees that
    // the row count read below lies inside the buffer; the upper one limits the allocation.
    if ((asked != udp_table_insufficient_buffer && asked != udp_table_ok) ||
        needed < min_udp_table_bytes || needed > max_udp_table_bytes) {
        return pids;
    }
    // 64-bit cells keep the table aligned as the system's allocator would.
    const std::uint32_t allocated = (needed + 7) / 8 * 8;
    // The size is rounded up to whole cells: 60 needed bytes become 64, or 8 cells, all zero at
    // the start.
    std::vector<std::uint64_t> cells(allocated / 8);
    auto* table = reinterpret_cast<std::uint8_t*>(cells.data());
    std::uint32_t returned = allocated;
    // `returned` goes in as the buffer's size and comes back as the table's. Any failure here,
    // such as a table that no longer fits, gives an empty set.
    if (sources_.udp->get_extended_udp_table(family, table, &returned) != udp_table_ok) {
        return pids;
    }
    const bool v4 = family == UdpFamily::ipv4;
    const std::size_t row_size = v4 ? udp4_row_size : udp6_row_size;
    const std::size_t port_offset = v4 ? udp4_port_offset : udp6_port_offset;
    const std::size_t pid_offset = v4 ? udp4_pid_offset : udp6_pid_offset;
    // The row count is only a claim: never read past what was allocated and filled.
    const std::size_t filled = std::min(allocated, returned);
    // The header test keeps the unsigned subtraction from wrapping, and the division drops a
    // partial row. If 100 bytes followed the header and rows took 12, 8 would fit, and a claimed
    // count of 1000 would be cut to 8.
    const std::size_t room =
        filled < udp_table_header_size ? 0 : (filled - udp_table_header_size) / row_size;
    const std::size_t rows = std::min<std::size_t>(u32_at(table), room);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t* row = table + udp_table_header_size + i * row_size;
        if (network_order_port(row + port_offset) == dns_port) {
            pids.insert(u32_at(row + pid_offset));
        }
    }
    return pids;
}

std::vector<NetworkConflict> scan_network_conflicts() {
    // Lives for the whole process (never destroyed), so a scan still running at exit is safe.
    static auto* scanner = new NetworkConflictScanner();
    // The static is initialised once even when first calls race, so all callers share one cache.
    return scanner->scan();
}

}  // namespace vpn
