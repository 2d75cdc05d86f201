/*
 * Checks how running programs and owners of the DNS port are turned into a short, ordered list of
 * network conflicts. The first test feeds single names to the matching function; the rest put fake
 * processes and fake UDP tables behind a scanner and check what comes out. A scan joins the two
 * sources by pid: the tables tell who holds port 53, the process list supplies the name. The
 * scanner keeps its last result for a time measured on the clock the tests set, so a test that
 * scans twice must move that clock to see new data.
 */
#include "host/network_conflicts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fake_processes.h"

namespace vpn {
namespace {

using testing::FakeProcessSnapshot;
using testing::FakeUdpTable;

constexpr std::uint32_t own_pid = 4242;
const std::string listener(evidence_dns_listener);
const std::string running(evidence_running_app);

// A monotonic clock the test can also move backwards, as a broken system clock might.
class SettableClock : public MonotonicClock {
public:
    std::chrono::nanoseconds now() override { return now_.load(); }
    void set(std::chrono::nanoseconds at) { now_ = at; }

private:
    // Atomic because the concurrency test reads the clock from scans on other threads. Starting at
    // one hour leaves room to step back without going below zero.
    std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
};

// A known program is reported merely for running, while an unknown one must also hold port 53.
// Several names therefore appear twice, with and without the port, to show which of the two rules
// decided.
TEST(MatchConflictingProcess, ClassifiesByWholeStemAndBoundsNames) {
    struct Case {
        std::string name;
        bool owns_port_53;
        std::optional<NetworkConflict> expected;  // pid 7 unless stated
    };
    const std::string name_128 = "x" + std::string(127, 'y');
    const std::string name_129 = name_128 + "z";
    // The first field is the display name and the second keeps the spelling that was passed in, so
    // "OPENVPN.EXE" gives "OpenVPN" plus "OPENVPN.EXE". The fixed 7 has to match the pid passed in
    // the loop below.
    auto conflict = [](std::string name, std::string process, const std::string& evidence) {
        return NetworkConflict{std::move(name), std::move(process), 7, evidence};
    };
    // One ".exe" is stripped before the lookup, so "openvpn.exe.exe" leaves "openvpn.exe", which
    // is no known stem. In UTF-8 the control characters U+0080 to U+009F are C2 80 to C2 9F, hence
    // the refusals at C2 85 and C2 9F; C2 A0 is the first code point past that range and is
    // accepted.
    const Case cases[] = {
        {"OPENVPN.EXE", false, conflict("OpenVPN", "OPENVPN.EXE", running)},
        {"adguardhome", true, conflict("AdGuard", "adguardhome", listener)},
        {"openvpn", false, conflict("OpenVPN", "openvpn", running)},
        {"Mullvad VPN.exe", false, conflict("Mullvad VPN", "Mullvad VPN.exe", running)},
        {"ProtonVPN.Client.Exe", false, conflict("Proton VPN", "ProtonVPN.Client.Exe", running)},
        {"tunnelbear.maintenance", false,
         conflict("TunnelBear", "tunnelbear.maintenance", running)},
        // Whole-stem matches only: no second extension, prefix or substring.
        {"openvpn.exe.exe", false, std::nullopt},
        {"openvpn.exe.exe", true, conflict("openvpn.exe.exe", "openvpn.exe.exe", listener)},
        {"openvpn-gui", false, std::nullopt},
        {"xopenvpn", false, std::nullopt},
        {".exe", false, std::nullopt},
        {"bash", false, std::nullopt},
        // Unknown listeners are named by their executable.
        {"systemd-resolved", true, conflict("systemd-resolved", "systemd-resolved", listener)},
        // The product's own programs, compared as whole names with their extension.
        {"vpn-service.exe", true, std::nullopt},
        {"VPN-Routing-Core.EXE", true, std::nullopt},
        {"vpn-routing-core", true, std::nullopt},
        {"vpn-service", true, conflict("vpn-service", "vpn-service", listener)},
        {"vpn-service", false, std::nullopt},
        // Length and control characters are checked before the listener rule.
        {name_128, true, conflict(name_128, name_128, listener)},
        {name_129, true, std::nullopt},
        {"open\tvpn", true, std::nullopt},
        {"a\x7f", true, std::nullopt},
        {"a\xC2\x85", true, std::nullopt},
        {"a\xC2\x9F", true, std::nullopt},
        {"a\xC2\xA0", true, conflict("a\xC2\xA0", "a\xC2\xA0", listener)},
        {"", true, conflict("", "", listener)},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::set<std::uint32_t> listeners;
        if (c.owns_port_53) {
            listeners.insert(7);
        }
        EXPECT_EQ(match_conflicting_process(7, c.name, listeners, own_pid), c.expected)
            << "name: " << c.name << " listener: " << c.owns_port_53;
    }
    // The caller's own pid is excluded even when both reasons to report it hold: a known name and
    // port 53.
    EXPECT_EQ(match_conflicting_process(own_pid, "openvpn", {own_pid}, own_pid), std::nullopt);
}

class ConflictScan : public ::testing::Test {
protected:
    // Built on first use and then kept, so repeated calls in one test share the stored result. The
    // sources are passed by address, which lets a test go on changing the fakes between scans.
    NetworkConflictScanner& scanner() {
        if (!scanner_) {
            scanner_.emplace(ConflictScanSources{
                .processes = &processes, .udp = &udp, .clock = &clock, .own_pid = own_pid});
        }
        return *scanner_;
    }

    // Declared before the scanner that points at them, so they are destroyed after it.
    FakeProcessSnapshot processes;
    FakeUdpTable udp;
    SettableClock clock;

private:
    std::optional<NetworkConflictScanner> scanner_;
};

TEST_F(ConflictScan, FindsPort53OwnersInEitherFamilyByNetworkOrderPort) {
    processes.add(10, u"unbound");
    processes.add(11, u"dnsmasq");
    processes.add(12, u"named");
    processes.add(13, u"openvpn");
    udp.ipv6.image = FakeUdpTable::image(UdpFamily::ipv6, {{53, 10}});
    // The third row gets port 0 only as a filler that the write below replaces. Its owner,
    // dnsmasq, must stay out of the result. Port 5353 does not count as DNS either, so openvpn is
    // listed for running, not for listening.
    udp.ipv4.image = FakeUdpTable::image(UdpFamily::ipv4, {{53, 12}, {5353, 13}, {0, 11}});
    // Row 3 holds 53 as a raw little-endian number (port 13568 in network order): not DNS.
    udp.ipv4.image[4 + 2 * udp4_row_size + udp4_port_offset] = 53;

    const std::vector<NetworkConflict> expected = {
        {"named", "named", 12, listener},
        {"unbound", "unbound", 10, listener},
        {"OpenVPN", "openvpn", 13, running},
    };
    EXPECT_EQ(scanner().scan(), expected);
    // The size handshake: a null buffer first, then the size rounded up to 8 bytes.
    EXPECT_EQ(udp.ipv4.capacities, (std::vector<std::uint32_t>{0, 40}));
    // A table is a 4-byte row count followed by its rows. Three IPv4 rows of 12 bytes make 4 + 36
    // = 40, and one IPv6 row of 28 makes 32. Both are multiples of 8 already, so the rounding adds
    // nothing here.
    EXPECT_EQ(udp.ipv6.capacities, (std::vector<std::uint32_t>{0, 32}));
}

TEST_F(ConflictScan, DistrustsTheTableItGetsBack) {
    processes.add(20, u"resolver");
    using Image = std::vector<std::uint8_t>;
    // "found" tells whether pid 20 is still reported. "fetched" tells whether the second call, the
    // one with a real buffer, is made at all after the size query.
    struct Case {
        const char* what;
        std::function<void(FakeUdpTable::Family&, const Image& one_row)> setup;
        bool found;
        bool fetched;
    };
    // An overstated row count or returned size must be cut down to what the buffer holds, so the
    // one real row is still found. Sizes of 3 bytes and of 1 MiB + 1 are rejected straight after
    // the query, while 4 bytes and exactly 1 MiB are the accepted extremes.
    const Case cases[] = {
        {"a row count far beyond the buffer",
         [](auto& t, const Image& row) {
             t.image = row;
             t.image[0] = t.image[1] = t.image[2] = t.image[3] = 0xFF;
         },
         true, true},
        {"a returned size beyond the allocation",
         [](auto& t, const Image& row) {
             t.image = row;
             t.returned_size = 1u << 20;
         },
         true, true},
        {"a returned size below the header",
         [](auto& t, const Image& row) {
             t.image = row;
             t.returned_size = 2;
         },
         false, true},
        {"a size of 4 (no rows)",
         [](auto& t, const Image&) {
             t.image = {0, 0, 0, 0};
         },
         false, true},
        {"a size of 3",
         [](auto& t, const Image&) {
             t.image = {0, 0, 0};
         },
         false, false},
        {"a size of 1 MiB",
         [](auto& t, const Image& row) {
             t.image = row;
             t.image.resize(1u << 20);
         },
         true, true},
        {"a size of 1 MiB + 1",
         [](auto& t, const Image& row) {
             t.image = row;
             t.image.resize((1u << 20) + 1);
         },
         false, false},
        {"a table that grew after the size query",
         [](auto& t, const Image& row) {
             t.image = row;
             t.fetch_status = udp_table_insufficient_buffer;
         },
         false, true},
        {"a failing call", [](auto& t, const Image&) { t.fail = true; }, false, false},
    };
    for (const auto& c : cases) {
        for (UdpFamily family : {UdpFamily::ipv4, UdpFamily::ipv6}) {
            const char* name = family == UdpFamily::ipv4 ? " (IPv4)" : " (IPv6)";
            FakeUdpTable table;
            auto& broken = family == UdpFamily::ipv4 ? table.ipv4 : table.ipv6;
            c.setup(broken, FakeUdpTable::image(family, {{53, 20}}));
            // A new scanner for each case: the clock stands still here, so a shared one would
            // answer from the result it stored for the previous case.
            NetworkConflictScanner scanner(
                {.processes = &processes, .udp = &table, .clock = &clock, .own_pid = own_pid});
            EXPECT_EQ(scanner.scan().size(), c.found ? 1u : 0u) << c.what << name;
            EXPECT_EQ(broken.capacities.size(), c.fetched ? 2u : 1u) << c.what << name;
        }
    }
}

TEST_F(ConflictScan, WalksAtMost8192EntriesAndTheLaterDuplicateWins) {
    // These 8,190 entries plus the two for pid 5 fill the limit of 8,192 exactly, which puts
    // nordvpnd one place beyond it.
    for (std::uint32_t pid = 1; pid <= 8'190; ++pid) {
        processes.add(100'000 + pid, u"idle");
    }
    processes.add(5, u"openvpn");
    processes.add(5, u"bash");      // replaces openvpn
    processes.add(6, u"nordvpnd");  // entry 8,193: never read
    EXPECT_EQ(processes.entries.size(), 8'193u);
    EXPECT_EQ(scanner().scan(), std::vector<NetworkConflict>{});

    // Removing one entry from the front moves nordvpnd to place 8,192, the last one read. The
    // clock must move as well, or the stored empty result would be returned.
    processes.entries.erase(processes.entries.begin());
    clock.set(std::chrono::hours(2));
    EXPECT_EQ(scanner().scan(),
              (std::vector<NetworkConflict>{{"NordVPN", "nordvpnd", 6, running}}));
}

TEST_F(ConflictScan, NamesAreDecodedUpToTheFirstNulWithReplacement) {
    ProcessEntry full = FakeProcessSnapshot::entry(30, u"");
    full.exe.fill(u'a');  // no NUL at all: all 260 units, too long to report
    processes.entries.push_back(full);
    // The explicit length of 11 keeps the NUL and the "x" after it in the string; decoding has to
    // stop after the nine letters of "wireguard".
    processes.entries.push_back(
        FakeProcessSnapshot::entry(31, std::u16string(u"wireguard\0x", 11)));
    // 0xD800 is half of a surrogate pair and has no partner here, so it decodes to U+FFFD, the
    // bytes EF BF BD.
    processes.entries.push_back(
        FakeProcessSnapshot::entry(32, std::u16string{u'd', char16_t(0xD800), u'x'}));
    // Pid 30 owns port 53 as well, so its absence from the result is due to the length of its name
    // alone.
    udp.ipv4.image = FakeUdpTable::image(UdpFamily::ipv4, {{53, 30}, {53, 32}});
    const std::vector<NetworkConflict> expected = {
        {"d\xEF\xBF\xBDx", "d\xEF\xBF\xBDx", 32, listener},
        {"WireGuard", "wireguard", 31, running},
    };
    EXPECT_EQ(scanner().scan(), expected);
}

TEST_F(ConflictScan, SortsListenersFirstThenNameThenPidAndKeepsSix) {
    // Two names share the display name "Clash / Mihomo" and two entries share "Mullvad VPN", so
    // pid has to settle the order within each pair. With the two listeners there are nine
    // candidates; sing-box, tunnelbear.service and xray sort last and are cut.
    const std::pair<std::uint32_t, std::u16string> running_programs[] = {
        {90, u"xray"},     {80, u"mullvad-daemon"}, {70, u"mullvad-daemon"},     {60, u"clash"},
        {50, u"sing-box"}, {40, u"Clash-Meta.exe"}, {35, u"tunnelbear.service"},
    };
    for (const auto& [pid, name] : running_programs) {
        processes.add(pid, name);
    }
    processes.add(99, u"zz-dns");
    processes.add(98, u"AdGuardHome.exe");
    processes.add(own_pid, u"openvpn");
    udp.ipv4.image = FakeUdpTable::image(UdpFamily::ipv4, {{53, 99}, {53, 98}, {53, own_pid}});
    const std::vector<NetworkConflict> expected = {
        {"AdGuard", "AdGuardHome.exe", 98, listener},
        {"zz-dns", "zz-dns", 99, listener},
        {"Clash / Mihomo", "Clash-Meta.exe", 40, running},
        {"Clash / Mihomo", "clash", 60, running},
        {"Mullvad VPN", "mullvad-daemon", 70, running},
        {"Mullvad VPN", "mullvad-daemon", 80, running},
    };
    EXPECT_EQ(scanner().scan(), expected);
}

TEST_F(ConflictScan, AFailedSnapshotFindsNothing) {
    processes.fail = true;
    // A port owner alone is not enough: without the process list there is no name to report for
    // pid 10.
    udp.ipv4.image = FakeUdpTable::image(UdpFamily::ipv4, {{53, 10}});
    EXPECT_EQ(scanner().scan(), std::vector<NetworkConflict>{});
}

TEST_F(ConflictScan, ReusesAResultUnderFiveSecondsOldOrWhenTheClockWentBack) {
    using namespace std::chrono_literals;
    processes.add(10, u"openvpn");
    const auto first = scanner().scan();
    ASSERT_EQ(first.size(), 1u);
    // The clock has not moved since the scan, so this is also the time at which the result was
    // stored.
    const auto stored = clock.now();
    processes.add(11, u"nordvpn");

    clock.set(stored + 4'999ms);
    EXPECT_EQ(scanner().scan(), first);
    clock.set(stored - 1s);
    EXPECT_EQ(scanner().scan(), first);
    EXPECT_EQ(processes.takes(), 1);

    // Exactly five seconds is already too old. The new scan sees nordvpn, which the two reused
    // results above did not contain.
    clock.set(stored + 5s);
    EXPECT_EQ(scanner().scan().size(), 2u);
    EXPECT_EQ(processes.takes(), 2);
}

TEST_F(ConflictScan, ACallerArrivingDuringAScanWaitsAndReusesItsResult) {
    processes.add(10, u"openvpn");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the first scan inside the snapshot until the test lets go. The check on the count
    // keeps a later snapshot from setting the promise again, which would throw.
    processes.on_take = [&] {
        if (processes.takes() == 1) {
            entered.set_value();
            released.wait();
        }
    };
    // Created here on the test thread, because the lazy construction in scanner() has no lock.
    auto& shared = scanner();
    auto first = std::async(std::launch::async, [&] { return shared.scan(); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return shared.scan(); });
    // Give the second caller time to reach the scanner while the first scan is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(processes.takes(), 1);
}

}  // namespace
}  // namespace vpn
