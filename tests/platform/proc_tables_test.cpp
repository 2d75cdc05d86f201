/*
 * Checks the code that builds a process list and a UDP owner table from a /proc tree. Most of the
 * work runs on a small made-up tree, whose root is handed to the code under test; the last test
 * uses the real system. The UDP table joins two sources by socket inode: the net files give
 * address and inode, and the fd links show which process holds that inode.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "base/byte_order.h"
#include "base/unicode.h"
#include "platform/linux/proc_tables.h"
#include "platform/processes.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A /proc tree in miniature: process folders with the files the tables read, and the kernel's
// socket tables.
class ProcFixture {
public:
    // An unset member means that the file is not made at all, which differs from an empty one: pid
    // 103 has an empty cmdline, pid 104 has none.
    struct Process {
        std::optional<std::string> exe = std::nullopt;  // link target
        std::optional<std::string> cmdline = std::nullopt;
        std::optional<std::string> comm = std::nullopt;
        std::vector<std::string> fds = {};  // link targets
    };

    void add(std::uint32_t pid, const Process& p) {
        const fs::path dir = root.path() / std::to_string(pid);
        fs::create_directories(dir / "fd");
        if (p.exe) {
            // The target need not exist: a symbolic link only stores the text, and that text is
            // what is under test.
            fs::create_symlink(*p.exe, dir / "exe");
        }
        if (p.cmdline) {
            write_file(dir / "cmdline", *p.cmdline);
        }
        if (p.comm) {
            write_file(dir / "comm", *p.comm);
        }
        for (std::size_t i = 0; i < p.fds.size(); ++i) {
            // Numbering starts at 3, after the three standard streams, so the first entry becomes
            // fd/3.
            fs::create_symlink(p.fds[i], dir / "fd" / std::to_string(i + 3));
        }
    }

    void socket_table(const std::string& name, const std::vector<std::string>& rows) {
        fs::create_directories(root.path() / "net");
        // The table opens with a heading line, as the kernel's does, which the parser has to pass
        // over.
        std::string text =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
            "timeout inode ref pointer drops\n";
        for (const auto& row : rows) {
            text += row + "\n";
        }
        write_file(root.path() / "net" / name, text);
    }

    // Collects the snapshot by pid, so the order in which folders are listed does not matter. A
    // pid reported twice fails the check instead of quietly replacing the first.
    std::map<std::uint32_t, std::u16string> walk() {
        auto snapshot = linux_layer::make_proc_process_snapshot(root.path());
        auto walk = snapshot->take().release_value();
        std::map<std::uint32_t, std::u16string> names;
        while (auto entry = walk->next()) {
            EXPECT_FALSE(names.contains(entry->pid));
            // The name sits in a fixed-size field. If no NUL is found, the search stops at the
            // field's end, so the copy stays inside it.
            auto end = std::find(entry->exe.begin(), entry->exe.end(), u'\0');
            EXPECT_NE(end, entry->exe.end()) << "the name field keeps its NUL";
            names[entry->pid] = std::u16string(entry->exe.begin(), end);
        }
        return names;
    }

    // Public, so that tests can pass the path on and add entries that add() cannot make, such as a
    // folder called self.
    TempDir root;
};

// Only the local address and the inode vary. Split at spaces, the inode is the tenth field,
// although the heading names it twelfth, because the queue and timer pairs are each joined by a
// colon.
std::string udp_row(const std::string& local, std::uint64_t inode) {
    return "  12: " + local +
           " 00000000:0000 07 00000000:00000000 00:00000000 00000000   101  "
           "      0 " +
           std::to_string(inode) + " 2 0000000000000000 0";
}

// The caller must make sure that four bytes are left from at onwards; nothing is checked here.
std::uint32_t u32_le(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return load_u32_le(std::span<const std::uint8_t, 4>(bytes.data() + at, 4));
}

TEST(ProcProcessSnapshot, NamesComeFromTheExeLinkThenArgv0ThenComm) {
    ProcFixture proc;
    const std::string long_name(300, 'n');
    proc.add(100, {.exe = "/usr/sbin/openvpn", .comm = "openvpn\n"});
    // The kernel adds " (deleted)" once the program file has been removed, and the suffix must not
    // reach the name. comm holds at most 15 characters, so it could not supply the full name.
    proc.add(101, {.exe = "/opt/x/expressvpnservice (deleted)", .comm = "expressvpnservi\n"});
    // The length 34 is 26 + 1 + 6 + 1 and keeps both NULs. They separate the arguments, and only
    // the first argument names the program.
    proc.add(102, {.cmdline = std::string("/usr/bin/protonvpn-service\0--flag\0", 34),
                   .comm = "protonvpn-servi\n"});
    // Kernel threads look like this: with cmdline empty, comm is the last source left.
    proc.add(103, {.cmdline = "", .comm = "kworker/0:1\n"});
    proc.add(104, {});  // gone between the listing and the reads
    // Longer than the name field, so it is cut to process_name_units - 1 units, leaving room for
    // the NUL.
    proc.add(105, {.exe = "/bin/" + long_name});
    // The byte FF cannot occur in UTF-8 and becomes U+FFFD. The literal is split because b would
    // otherwise be read as another hex digit of the escape.
    proc.add(106, {.exe = "/bin/a\xFF"
                          "b"});
    fs::create_directories(proc.root.path() / "self");
    // Not a pid either: the number is above 4294967295, the largest 32-bit value, and must be
    // skipped rather than wrapped.
    fs::create_directories(proc.root.path() / "99999999999");

    const std::map<std::uint32_t, std::u16string> expected = {
        {100, u"openvpn"},
        {101, u"expressvpnservice"},
        {102, u"protonvpn-service"},
        {103, u"kworker/0:1"},
        {105, std::u16string(process_name_units - 1, u'n')},
        {106, u"a\uFFFDb"},
    };
    EXPECT_EQ(proc.walk(), expected);

    // Making the snapshot object succeeds without a tree; the error appears when it is taken.
    auto missing = linux_layer::make_proc_process_snapshot(proc.root.path() / "absent");
    EXPECT_TRUE(missing->take().is_error());
}

TEST(ProcUdpTable, SynthesisesTheOwnerPidTableFromTheKernelsSocketTables) {
    ProcFixture proc;
    // The pipe has the same number as the socket, so a match has to look at the kind of link as
    // well.
    proc.add(100, {.comm = "a\n", .fds = {"/dev/null", "socket:[111]", "pipe:[111]"}});
    proc.add(102, {.comm = "b\n", .fds = {"socket:[333]"}});
    proc.socket_table(
        "udp", {udp_row("0100007F:0035", 111), udp_row("00000000:14E9", 222), "  13: garbage"});
    proc.socket_table("udp6", {udp_row("00000000000000000000000001000000:0035", 333)});
    auto table = linux_layer::make_proc_udp_table(proc.root.path());

    std::uint32_t size = 0;
    // The usual first call: with no buffer, the table refuses and stores the size it needs.
    ASSERT_EQ(table->get_extended_udp_table(UdpFamily::ipv4, nullptr, &size),
              udp_table_insufficient_buffer);
    ASSERT_EQ(size, udp_table_header_size + 2 * udp4_row_size);
    // Four bytes longer than the 28 needed and filled with EE, so a write past the table's end
    // leaves a trace.
    std::vector<std::uint8_t> image(32, 0xEE);
    // One byte short of 28, the smallest shortage there is; the call must refuse and correct the
    // size.
    std::uint32_t capacity = 27;
    EXPECT_EQ(table->get_extended_udp_table(UdpFamily::ipv4, image.data(), &capacity),
              udp_table_insufficient_buffer);
    EXPECT_EQ(capacity, 28u);
    capacity = 32;
    ASSERT_EQ(table->get_extended_udp_table(UdpFamily::ipv4, image.data(), &capacity),
              udp_table_ok);
    EXPECT_EQ(capacity, 28u);
    EXPECT_EQ(u32_le(image, 0), 2u);
    const std::vector<std::uint8_t> first_row(image.begin() + 4, image.begin() + 16);
    // Address and port are in network order and the port is padded to four bytes, while the pid,
    // 100, is little-endian.
    EXPECT_EQ(first_row, (std::vector<std::uint8_t>{127, 0, 0, 1, 0x00, 0x35, 0, 0, 100, 0, 0, 0}));
    // The second row starts at 4 + 12 = 16; its port 14E9 is stored high byte first.
    EXPECT_EQ(image[16 + udp4_port_offset], 0x14);
    EXPECT_EQ(image[16 + udp4_port_offset + 1], 0xE9);
    EXPECT_EQ(u32_le(image, 16 + udp4_pid_offset), 0u) << "no process holds socket 222";
    EXPECT_EQ(image[28], 0xEE) << "nothing written past the table";

    std::vector<std::uint8_t> image6(32);
    capacity = 32;
    ASSERT_EQ(table->get_extended_udp_table(UdpFamily::ipv6, image6.data(), &capacity),
              udp_table_ok);
    EXPECT_EQ(capacity, 32u);
    EXPECT_EQ(u32_le(image6, 0), 1u);
    // The kernel prints four 32-bit words, so the final 01000000 stands for bytes 00 00 00 01, and
    // the 1 lands in the address's last byte.
    EXPECT_EQ(image6[4 + 15], 1) << "::1";
    EXPECT_EQ(image6[4 + udp6_port_offset], 0x00);
    EXPECT_EQ(image6[4 + udp6_port_offset + 1], 0x35);
    EXPECT_EQ(u32_le(image6, 4 + udp6_pid_offset), 102u);

    auto bare = linux_layer::make_proc_udp_table(proc.root.path() / "absent");
    size = 0;
    const auto status = bare->get_extended_udp_table(UdpFamily::ipv6, nullptr, &size);
    EXPECT_NE(status, udp_table_ok);
    // A missing tree must not look like a short buffer, or a caller that grows its buffer and
    // retries would keep going.
    EXPECT_NE(status, udp_table_insufficient_buffer);
}

TEST(ProcUdpTable, FindsThisProcessSocketOnTheRealSystem) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // The port was left at 0, so the kernel chose a free one; getsockname fetches it for the
    // search below.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    std::uint32_t size = 0;
    system_udp_table().get_extended_udp_table(UdpFamily::ipv4, nullptr, &size);
    // Other processes may open sockets between the two calls, so the buffer gets 1024 bytes of
    // slack.
    std::vector<std::uint8_t> image(size + 1024);
    size = static_cast<std::uint32_t>(image.size());
    ASSERT_EQ(system_udp_table().get_extended_udp_table(UdpFamily::ipv4, image.data(), &size),
              udp_table_ok);
    bool found = false;
    for (std::uint32_t i = 0; i < u32_le(image, 0); ++i) {
        const std::size_t row = 4 + i * udp4_row_size;
        std::uint16_t stored_port = 0;
        // memcpy avoids reading a 16-bit value through an unaligned pointer. Both ports are in
        // network order, so no swap is needed.
        std::memcpy(&stored_port, &image[row + udp4_port_offset], 2);
        found |= stored_port == address.sin_port &&
                 u32_le(image, row + udp4_pid_offset) == current_process_id();
    }
    ::close(fd);
    EXPECT_TRUE(found);

    auto walk = system_process_snapshot().take().release_value();
    bool self = false;
    while (auto entry = walk->next()) {
        self |= entry->pid == current_process_id();
    }
    EXPECT_TRUE(self);
}

}  // namespace
}  // namespace vpn
