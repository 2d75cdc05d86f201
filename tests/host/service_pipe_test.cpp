/*
 * Runs the client side of the service connection against a fake service listening on a Unix socket
 * in a temporary folder. An exchange connects, checks who owns the other end, writes one
 * length-prefixed JSON request and reads one reply in the same framing, all under a single time
 * limit. Tests queue a fault or change the config first, then build a client from it, and wait for
 * the fake to record the exchange before they look at the bytes it received. Later suites cover
 * the trace scope, the listener's file mode, the default config and the fake service itself.
 */
#include "host/service_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/trace_scope.h"
#include "platform/identity.h"
#include "support/eventually.h"
#include "support/fake_vpn_service.h"
#include "support/temp_dir.h"
#include "support/update_signer.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using testing::FakeFault;
using testing::FakeFaultKind;
using testing::FakeVpnService;

const std::string profile_json =
    R"({"deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566","revision":7,)"
    R"("serverPublicKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","endpointAddress":"8.8.4.4",)"
    R"("endpointPort":51820,"ipv4Address":"10.64.0.2","ipv6Address":"fd7e:7461:6c76:6f01::2",)"
    R"("dnsServers":["10.64.0.1"],"mtu":1380,"leaseExpiresAt":1900000000})";
const std::string private_key = "oAQYPkUMIivPAXlLLE0XAiLMZgZYZKMKZCllTfshHm4=";
// Same id as "deviceID" in profile_json, so a status reply after a start can be compared with it.
const Uuid device_id = Uuid::parse("6f1c2a9e-3b1d-4c5e-9f00-112233445566").value();
const Uuid trace_id = Uuid::parse("0a1b2c3d-4e5f-4061-8272-839495a6b7c8").value();

// The key can be replaced by text of any length, which is how the size tests reach an exact
// request size. The policy holds one rule, and the state machine test counts on that number.
Command start_command(std::string_view key = private_key) {
    Command::Start start;
    start.profile = read_profile(read_json(profile_json, codes::invalid_response).value()).value();
    start.private_key = SecureString(key.begin(), key.end());
    start.policy = PolicyInput{{make_default_rules()[0]}};
    return start;
}

// Uses the same serializer as the client, so the result can be compared byte for byte with the
// body the fake received.
std::string plain_text(const Command& command) {
    SecureString buffer;
    serialize_service_command(command, buffer);
    return std::string(buffer.begin(), buffer.end());
}

// Builds the wrapper by hand around the plain command, which pins down its key order and the
// absence of spaces.
std::string traced_text(const Command& command) {
    return R"({"operation":"traced","traceID":")" + trace_id.to_string() + R"(","command":)" +
           plain_text(command) + "}";
}

// A valid reply, padded with JSON whitespace to exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
    std::string body = R"({"phase":"disconnected","connected":false,"version":"0.2.35",)"
                       R"("statisticsAvailable":false,"receivedBytes":0,"sentBytes":0})";
    // resize would cut the object short if size were below its length; the callers ask for 65,536
    // bytes and more.
    body.resize(size, ' ');
    return body;
}

std::vector<std::string> bodies(const std::vector<FakeExchange>& exchanges) {
    std::vector<std::string> out;
    for (const auto& e : exchanges)
        out.push_back(e.request_body);
    return out;
}

class ServicePipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        config.socket_path = service.socket_path();
        // The fake runs inside this test process, so its socket belongs to the current user and
        // not to the default uid 0. The limits below are shorter than the defaults to keep failing
        // cases quick.
        config.trusted_uid = ::geteuid();
        config.exchange_limit = 2s;
        config.busy_window = 1s;
    }

    // Reads config at the time of the call, so a test has to finish its changes before calling
    // this.
    ServicePipeClient client() const { return ServicePipeClient(config); }

    // Declared before the service because the socket path is built from it; members are
    // initialised in this order and destroyed in reverse, so the folder outlives the service.
    vpn::testing::TempDir dir;
    // Secrets are kept here so that tests can compare whole request bodies and the received key.
    // The masking test turns this off.
    FakeVpnService service{dir / "service.sock", [] {
                               testing::FakeServiceSettings s;
                               s.keep_secrets = true;
                               return s;
                           }()};
    ServicePipeConfig config;
};

TEST_F(ServicePipeTest, StatusRoundTripOverLittleEndianFrames) {
    auto reply = client().exchange_service_message(Command::Status{});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->phase, "disconnected");
    EXPECT_EQ(reply->version, "0.2.35");
    ASSERT_TRUE(service.wait_for_exchanges(1));
    auto seen = service.exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_body, R"({"operation":"status"})");
    // The extra 4 bytes are the length that precedes the body.
    EXPECT_EQ(seen[0].bytes_received, 4 + seen[0].request_body.size());
}

// The error code separates two kinds of failure. A connection that ends before a whole reply has
// arrived is service_unavailable, while a reply that arrives but breaks the rules on size or
// content is invalid_response.
TEST_F(ServicePipeTest, ReplyFramesAndBodies) {
    struct Case {
        const char* name;
        FakeFault fault;
        std::optional<ErrorCode> expected;  // none: a Reply
    };
    // 65,536 bytes is the largest body accepted. A length of 65,537 and a length of 0 are both
    // turned down as invalid. The slow case waits 1 ms per byte and still fits the fixture's
    // 2-second limit, because the reply is short.
    const Case cases[] = {
        {"largest body", {FakeFaultKind::RawBody, reply_of_size(65'536)}, std::nullopt},
        {"one byte over, refused before the body is read",
         {FakeFaultKind::AnnounceLength, reply_of_size(65'537), 65'537},
         codes::invalid_response},
        {"empty body", {FakeFaultKind::AnnounceLength, "", 0}, codes::invalid_response},
        {"closed inside the length", {FakeFaultKind::CloseMidLength}, codes::service_unavailable},
        {"closed inside the body", {FakeFaultKind::CloseMidBody}, codes::service_unavailable},
        {"closed without a reply", {FakeFaultKind::CloseWithoutReply}, codes::service_unavailable},
        {"closed before the request",
         {FakeFaultKind::CloseBeforeRequest},
         codes::service_unavailable},
        {"malformed JSON",
         {FakeFaultKind::RawBody, R"({"phase":"connected",)"},
         codes::invalid_response},
        {"missing required key",
         {FakeFaultKind::RawBody, R"({"phase":"disconnected","connected":false,"version":"0.2.35",)"
                                  R"("statisticsAvailable":false,"receivedBytes":0})"},
         codes::invalid_response},
        {"second object after the reply",
         {FakeFaultKind::RawBody, R"({"a":1} {"b":2})"},
         codes::invalid_response},
        {"unknown keys are skipped",
         {FakeFaultKind::RawBody,
          R"({"future":{"x":[1,2]},"phase":"disconnected","connected":false,"version":"9",)"
          R"("statisticsAvailable":false,"receivedBytes":0,"sentBytes":0,"more":[null]})"},
         std::nullopt},
        {"slow byte-by-byte reply", {FakeFaultKind::SlowWrite, "", 0, 1ms}, std::nullopt},
        {"late reply within the limit", {FakeFaultKind::Delay, "", 0, 100ms}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each queued fault applies to the one exchange that follows, so the cases do not affect
        // each other.
        service.push_fault(c.fault);
        auto reply = client().exchange_service_message(Command::Status{});
        if (c.expected) {
            ASSERT_TRUE(reply.is_error());
            EXPECT_EQ(reply.error(), *c.expected);
        } else {
            EXPECT_TRUE(reply.has_value()) << reply.error();
        }
    }
}

TEST_F(ServicePipeTest, OwnerOtherThanTheServiceGetsNoByte) {
    // Any uid other than the socket's real owner will do. The command carries a private key, and
    // the zero byte count below shows that the owner is checked before the first write.
    config.trusted_uid = ::geteuid() + 1;
    auto reply = client().send_service_command(start_command());
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error(), codes::permission_denied);
    ASSERT_TRUE(service.wait_for_exchanges(1));
    auto seen = service.exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes_received, 0u);
}

TEST_F(ServicePipeTest, OwnerTextRules) {
    struct Case {
        const char* name;
        Result<std::optional<std::string>> owner;
        std::optional<ErrorCode> expected;
    };
    const std::string system(local_system_sid);
    // Length is counted in UTF-16 units and has to stay below 192. With 191 the text is accepted
    // for comparison and fails only because it differs, giving permission_denied; 192 gives
    // invalid_configuration. An astral character takes two units, so 96 of them also reach 192.
    // "S-1-5-1" shows that the comparison covers the whole text and not a prefix.
    const Case cases[] = {
        {"LocalSystem", std::optional(system), std::nullopt},
        {"query failed", ErrorCode("anything"), codes::permission_denied},
        {"no owner", std::optional<std::string>(), codes::permission_denied},
        {"another user", std::optional<std::string>("S-1-22-1-1000"), codes::permission_denied},
        {"prefix of LocalSystem", std::optional<std::string>("S-1-5-1"), codes::permission_denied},
        {"191 units fit", std::optional(std::string(191, '1')), codes::permission_denied},
        {"192 units do not", std::optional(std::string(192, '1')), codes::invalid_configuration},
        {"96 astral characters are 192 units", std::optional([] {
             std::string s;
             for (int i = 0; i < 96; ++i)
                 s += "\xF0\x9F\x98\x80";
             return s;
         }()),
         codes::invalid_configuration},
        {"not UTF-8", std::optional<std::string>("S-1-5-\xFF"), codes::invalid_configuration},
    };
    std::size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the loop variable by reference, which holds because the query is replaced at
        // the start of each round and used only within it.
        config.owner_query = [&](const PipeConnection&) { return c.owner; };
        auto reply = client().exchange_service_message(Command::Stop{});
        // A refused owner still costs a connection, so the expected count rises for each case and
        // back() below is the exchange that belongs to this one.
        ++connections;
        ASSERT_TRUE(service.wait_for_exchanges(connections));
        if (c.expected) {
            ASSERT_TRUE(reply.is_error());
            EXPECT_EQ(reply.error(), *c.expected);
            EXPECT_EQ(service.exchanges().back().bytes_received, 0u);
        } else {
            EXPECT_TRUE(reply.has_value()) << reply.error();
        }
    }
}

TEST_F(ServicePipeTest, RequestBufferIsWipedOnEveryPath) {
    std::vector<std::pair<std::size_t, bool>> wipes;  // capacity, all zero
    // Called with the buffer after it was cleared. Its size is the capacity, so the check also
    // covers bytes beyond the end of the request text.
    config.on_request_wiped = [&](std::span<const char> buffer) {
        wipes.emplace_back(buffer.size(), std::all_of(buffer.begin(), buffer.end(),
                                                      [](char c) { return c == 0; }));
    };
    // Success, a refused owner (nothing serialised yet) and a time-out.
    ASSERT_TRUE(client().exchange_service_message(start_command()).has_value());
    config.trusted_uid = ::geteuid() + 1;
    EXPECT_EQ(client().exchange_service_message(start_command()).error(), codes::permission_denied);
    config.trusted_uid = ::geteuid();
    config.exchange_limit = 200ms;
    // The request goes out and no answer comes, so the wipe has to happen on the time-out path
    // too. The limit was lowered to 200 ms just above to keep this wait short.
    service.push_fault({FakeFaultKind::NeverAnswer});
    EXPECT_EQ(client().exchange_service_message(start_command()).error(),
              codes::service_unavailable);

    ASSERT_EQ(wipes.size(), 3u);
    EXPECT_GE(wipes[0].first, plain_text(start_command()).size());
    // The refused exchange never serialised anything, yet its buffer already has room for at least
    // 128 bytes: it is set up before the owner check.
    EXPECT_GE(wipes[1].first, 128u);
    for (const auto& [capacity, zero] : wipes)
        EXPECT_TRUE(zero);
    // The service got the key intact, so the clearing touched the client's buffer after the write
    // and not before it.
    EXPECT_EQ(service.last_private_key(), SecureString(private_key.begin(), private_key.end()));
}

TEST_F(ServicePipeTest, OversizedRequestIsRefusedAfterTheOwnerCheckWithoutWriting) {
    // Size of the request with an empty key. An "A" needs no escaping in JSON, so each one adds
    // exactly one byte, and a key of 65,537 - base characters gives a request of 65,537 bytes, one
    // too many.
    const std::size_t base = plain_text(start_command("")).size();
    const std::string key(65'537 - base, 'A');
    ASSERT_EQ(plain_text(start_command(key)).size(), 65'537u);
    std::size_t wiped_capacity = 0;
    bool zero = false;
    config.on_request_wiped = [&](std::span<const char> buffer) {
        wiped_capacity = buffer.size();
        zero = std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; });
    };
    std::atomic<int> owner_checks = 0;
    // Counts the calls to show the order of steps: the owner is asked once and accepted, and only
    // then does the size lead to invalid_request. Had size come first, the count would be 0.
    config.owner_query = [&](const PipeConnection&) {
        ++owner_checks;
        return Result<std::optional<std::string>>(std::optional<std::string>("S-1-5-18"));
    };

    auto reply = client().exchange_service_message(start_command(key));
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error(), codes::invalid_request);
    EXPECT_EQ(owner_checks, 1);
    ASSERT_TRUE(service.wait_for_exchanges(1));
    EXPECT_EQ(service.exchanges()[0].bytes_received, 0u);
    // The whole oversized request was serialised before it was refused, so the buffer that held
    // the key has to be cleared here as well.
    EXPECT_GE(wiped_capacity, 65'537u);
    EXPECT_TRUE(zero);

    // One byte less is the largest request that goes out.
    const std::string fits(65'536 - base, 'A');
    EXPECT_TRUE(client().exchange_service_message(start_command(fits)).has_value());
}

TEST_F(ServicePipeTest, TracedWrapperThatWouldNotFitGoesPlain) {
    service.update([](auto& s) { s.supports_diagnostic_trace = true; });
    const std::size_t base = plain_text(start_command("")).size();
    // The wrapper adds 82 bytes with a 36-character trace id, so 65,500 becomes 65,582. The plain
    // form fits under 65,536 and the traced form does not.
    const Command start = start_command(std::string(65'500 - base, 'A'));
    ASSERT_GT(traced_text(start).size(), 65'536u);

    TraceScope scope(trace_id);
    auto reply = client().send_service_command(start);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The first exchange is the status probe that asks whether tracing is supported; the second is
    // the command. The service does support it here, so the plain body in second place is due to
    // size alone.
    ASSERT_TRUE(service.wait_for_exchanges(2));
    auto seen = service.exchanges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].request_body, plain_text(start));
    EXPECT_FALSE(seen[1].trace_id);
}

// Goes through 5 commands, inside and outside a scope, with 3 probe outcomes: 30 combinations. A
// trace id is sent when the command is start, policy or stop, a scope is active and the probe
// reports support. In the remaining combinations the plain command goes out, and a failed probe
// does not fail the command.
TEST_F(ServicePipeTest, TraceMatrix) {
    enum class Probe { Supported, Unsupported, Fails };
    const std::pair<const char*, Command> commands[] = {
        {"start", start_command()},
        {"policy", Command::Policy{device_id, PolicyInput{}}},
        {"stop", Command::Stop{}},
        {"status", Command::Status{}},
        {"diagnostics", Command::Diagnostics{}},
    };
    const std::string status = R"({"operation":"status"})";
    for (const auto& [name, command] : commands) {
        const bool traceable = std::string_view(name) == "start" ||
                               std::string_view(name) == "policy" ||
                               std::string_view(name) == "stop";
        for (bool in_scope : {true, false}) {
            for (Probe probe : {Probe::Supported, Probe::Unsupported, Probe::Fails}) {
                SCOPED_TRACE(std::string(name) + (in_scope ? " in scope" : " outside") + " probe " +
                             std::to_string(static_cast<int>(probe)));
                const bool probes = traceable && in_scope;
                service.update(
                    [&](auto& s) { s.supports_diagnostic_trace = probe == Probe::Supported; });
                // Queued only when a probe will take place. Otherwise the fault would stay in the
                // queue and could hit the status command of a later round.
                if (probe == Probe::Fails && probes)
                    service.push_fault({FakeFaultKind::CloseWithoutReply, "", 0, 0ms, "status"});
                // The fake's log grows across all rounds, so this marks where the current round
                // begins; the comparison below takes only what came after it.
                const std::size_t before = service.connection_count();

                std::optional<TraceScope> scope;
                if (in_scope)
                    scope.emplace(trace_id);
                auto reply = client().send_service_command(command);
                scope.reset();
                ASSERT_TRUE(reply.has_value()) << reply.error();

                std::vector<std::string> expected;
                if (probes)
                    expected.push_back(status);
                // A new client is built for each round, so each traceable command inside a scope
                // sends its own probe and nothing learned earlier shortens the list.
                expected.push_back(probes && probe == Probe::Supported ? traced_text(command)
                                                                       : plain_text(command));
                ASSERT_TRUE(service.wait_for_exchanges(before + expected.size()));
                auto seen = service.exchanges();
                ASSERT_EQ(seen.size(), before + expected.size());
                EXPECT_EQ(bodies({seen.begin() + static_cast<long>(before), seen.end()}), expected);
            }
        }
    }
}

TEST_F(ServicePipeTest, OneLimitCoversTheWholeExchange) {
    config.exchange_limit = 300ms;
    // Silence, and a reply trickling in slower than the limit even though every byte is prompt.
    const FakeFault faults[] = {{FakeFaultKind::NeverAnswer},
                                {FakeFaultKind::SlowWrite, "", 0, 20ms}};
    for (const auto& fault : faults) {
        service.push_fault(fault);
        const auto began = std::chrono::steady_clock::now();
        auto reply = client().exchange_service_message(Command::Status{});
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error(), codes::service_unavailable);
        // The lower bound shows that the client really waited for the limit instead of failing
        // early; the generous upper bound allows for a slow machine.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 5s);
    }
}

TEST_F(ServicePipeTest, BusyServiceIsTriedAgainWithinTheWindow) {
    service.set_busy(true);
    // Frees the service after 150 ms, well inside the fixture's 1-second busy window, so a client
    // that keeps trying gets through.
    std::thread release([&] {
        std::this_thread::sleep_for(150ms);
        service.set_busy(false);
    });
    auto reply = client().exchange_service_message(Command::Status{});
    // Joined before the assertion: a failing ASSERT returns from the test at once, and destroying
    // a thread that is still joinable ends the process.
    release.join();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(service.wait_for_exchanges(1));
    // Attempts made while the service was busy do not count as connections, so one is expected
    // despite the retries.
    EXPECT_EQ(service.connection_count(), 1u);
}

TEST_F(ServicePipeTest, BusyBeyondTheWindowOrTheLimitIsUnavailable) {
    service.set_busy(true);
    struct Case {
        std::chrono::milliseconds window, limit;
    };
    // Whichever of the two times is shorter ends the retries: the window after 100 ms in the first
    // case, the overall limit after 150 ms in the second.
    for (auto c : {Case{100ms, 2s}, Case{2s, 150ms}}) {
        config.busy_window = c.window;
        config.exchange_limit = c.limit;
        const auto began = std::chrono::steady_clock::now();
        auto reply = client().exchange_service_message(Command::Status{});
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error(), codes::service_unavailable);
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::min(c.window, c.limit));
    }
    service.set_busy(false);
    EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(ServicePipeTest, NoServiceIsUnavailableWithoutWaiting) {
    // One path does not exist and the other is a folder, not a socket. Both are reported in the
    // same way as a service that is down.
    for (const auto& path : {dir / "missing.sock", dir.path()}) {
        config.socket_path = path;
        auto reply = client().exchange_service_message(Command::Status{});
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error(), codes::service_unavailable);
    }
    // 200 characters do not fit in a Unix socket address, whose path field holds 108 bytes on
    // Linux.
    config.socket_path = std::string(200, 'x');
    EXPECT_EQ(client().exchange_service_message(Command::Status{}).error(),
              codes::service_unavailable);
}

TEST_F(ServicePipeTest, ParallelExchangesEachOwnAConnection) {
    service.push_fault({FakeFaultKind::Delay, "", 0, 200ms});  // one slow peer holds no one up
    std::vector<std::thread> threads;
    std::atomic<int> answered = 0;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            // Threads count successes instead of asserting, and the test thread compares the total
            // after the joins. They all read config through client(), so it must not change while
            // they run.
            if (client().exchange_service_message(Command::Status{}).has_value())
                ++answered;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(answered, 16);
    ASSERT_TRUE(service.wait_for_exchanges(16));
    EXPECT_EQ(service.connection_count(), 16u);
}

TEST(TraceScope, NestsAndStaysOnItsThread) {
    const Uuid other = Uuid::parse("11111111-2222-4333-8444-555555555555").value();
    EXPECT_FALSE(TraceScope::current());
    {
        TraceScope outer(trace_id);
        {
            TraceScope inner(other);
            EXPECT_EQ(TraceScope::current(), other);
            // Starts with a value, so finding it empty afterwards proves that the other thread
            // wrote to it and saw no scope of its own.
            std::optional<Uuid> seen_elsewhere = trace_id;
            std::thread([&] { seen_elsewhere = TraceScope::current(); }).join();
            EXPECT_FALSE(seen_elsewhere);
        }
        // Leaving the inner scope brings the outer id back instead of clearing it.
        EXPECT_EQ(TraceScope::current(), trace_id);
    }
    EXPECT_FALSE(TraceScope::current());
}

// Other threads create folders 0700 while a listener opens; the process umask must never move.
TEST(PipeListener, OwnerOnlySocketWithoutTouchingTheUmask) {
    vpn::testing::TempDir dir;
    // Reads the mask from /proc because the umask() call can report the old value only by setting
    // a new one, which is the very change this test looks for.
    auto umask_now = [] {
        std::string status = vpn::testing::read_file("/proc/self/status");
        auto at = status.find("Umask:");
        return at == std::string::npos ? std::string()
                                       : status.substr(at, status.find('\n', at) - at);
    };
    const std::string before = umask_now();
    // If the line were missing, both sides of the later comparison would be empty and the test
    // would pass without checking anything.
    ASSERT_FALSE(before.empty());
    std::atomic<bool> done = false;
    std::atomic<int> changed = 0;
    // The mask belongs to the whole process, so a short change made inside listen() would be
    // visible from this thread. Polling can miss a brief change, hence the 300 rounds below.
    std::thread watcher([&] {
        while (!done)
            if (umask_now() != before)
                ++changed;
    });
    for (int i = 0; i < 300; ++i) {
        // The listener is destroyed at the end of each round and the same path is used again, so
        // this also shows that a path left by an earlier listener does not block the next one.
        auto listener = PipeListener::listen(dir / "owner.sock");
        ASSERT_TRUE(listener.has_value());
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "owner.sock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    done = true;
    watcher.join();
    EXPECT_EQ(changed, 0);
}

TEST(ServicePipeConfig, ProductDefaults) {
    // Left untouched, unlike the fixture's config, so these are the values a client gets when
    // nothing is set. Uid 0 is root.
    ServicePipeConfig config;
    EXPECT_EQ(config.socket_path, "/run/talvovpn/TalvoVPN.v1");
    EXPECT_EQ(config.trusted_uid, 0u);
    EXPECT_EQ(config.exchange_limit, 5s);
    EXPECT_EQ(config.busy_window, 2s);
    EXPECT_EQ(config.busy_pause, 25ms);
}

// The fake service itself: later suites lean on its state machine.
class FakeServiceTest : public ServicePipeTest {
protected:
    // Records a failure but still returns, because ASSERT cannot be used in a function with a
    // return value. The caller then goes on with a default Reply, so optional fields have to be
    // checked before they are read.
    Reply send(const Command& command) {
        auto reply = client().exchange_service_message(command);
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply.has_value() ? reply.value() : Reply{};
    }
};

TEST_F(FakeServiceTest, ConnectionStateMachine) {
    service.update([](auto& s) { s.connect_delay = 100ms; });
    EXPECT_EQ(send(start_command()).phase, "connecting");
    // Longer than the 100 ms connect delay, so the next status finds the connection up.
    std::this_thread::sleep_for(150ms);
    Reply first = send(Command::Status{});
    Reply second = send(Command::Status{});
    EXPECT_TRUE(second.connected);
    // The counter has to rise between two status requests sent back to back, which gives later
    // tests traffic figures that move.
    EXPECT_GT(second.received_bytes, first.received_bytes);
    EXPECT_EQ(second.device_id, device_id);
    EXPECT_EQ(second.filtering_enabled, true);
    ASSERT_TRUE(second.policy);
    EXPECT_EQ(second.policy->rules.size(), 1u);

    service.drop("routingFailed");
    Reply dropped = send(Command::Status{});
    EXPECT_EQ(dropped.phase, "disconnected");
    EXPECT_EQ(dropped.error, "routingFailed");

    // A drop leaves its error behind in the status, while a stop also removes the policy and the
    // device id.
    Reply stopped = send(Command::Stop{});
    EXPECT_EQ(stopped.phase, "disconnected");
    EXPECT_FALSE(stopped.policy);
    EXPECT_FALSE(stopped.device_id);
}

TEST_F(FakeServiceTest, DiagnosticsPagingWithTokens) {
    service.update([](auto& s) {
        s.diagnostic_pages = {{true, false, "a\n"}, {true, false, "b\n"}, {true, true, "c\n"}};
    });
    // The first request has no token and starts at 0; the reply hands out the token that the
    // following requests repeat. Reading goes on while a reply names a next offset, so the three
    // pages join to "a\nb\nc\n".
    Reply page = send(Command::DiagnosticsPage{std::nullopt, 0});
    ASSERT_TRUE(page.diagnostic_page);
    const auto token = page.diagnostic_page->token;
    std::string text = page.diagnostic_page->snapshot.jsonl;
    while (page.diagnostic_page && page.diagnostic_page->next_offset) {
        page = send(Command::DiagnosticsPage{token, *page.diagnostic_page->next_offset});
        ASSERT_TRUE(page.diagnostic_page);
        text += page.diagnostic_page->snapshot.jsonl;
    }
    EXPECT_EQ(text, "a\nb\nc\n");
    // Offset 1 exists, but trace_id is not the token that was handed out, so the request fails on
    // the token.
    Reply mismatch = send(Command::DiagnosticsPage{trace_id, 1});
    EXPECT_FALSE(mismatch.diagnostic_page);
    EXPECT_EQ(mismatch.error, "invalid_request");
}

TEST_F(FakeServiceTest, UpdateStagesRestartAndConfirm) {
    const testing::UpdateSigner signer;
    constexpr std::uint64_t now = 1'700'000'000;
    service.update([&](auto& s) {
        s.update_phases = {{"downloading", "0.2.36", 40, std::nullopt},
                           {"ready", "0.2.36", 100, std::nullopt}};
        s.restart_delay = 100ms;
        s.update_public_key = signer.public_key();
        // A fixed time, the same one the manifest is made for, keeps the result independent of the
        // real clock.
        s.unix_now = [] { return now; };
    });
    const std::string payload = write_json_compact(testing::valid_update_manifest(now));
    const SignedUpdate envelope{payload, signer.sign(payload)};
    // The service proves the envelope itself: another key's signature is refused and not kept.
    const Reply refused =
        send(Command::PrepareUpdate{SignedUpdate{payload, testing::UpdateSigner().sign(payload)}});
    EXPECT_EQ(refused.error, "updateInvalid");
    EXPECT_FALSE(service.prepared_update());
    // The refused envelope has not started the phases either: a status request still shows no
    // progress.
    EXPECT_FALSE(send(Command::Status{}).update_progress);

    send(Command::PrepareUpdate{envelope});
    EXPECT_EQ(service.prepared_update(), envelope);
    // Two phases were configured, and by this status request the fake has already reached the
    // second.
    EXPECT_EQ(send(Command::Status{}).update_progress->phase, "ready");
    send(Command::InstallUpdate{});
    // The service goes away and comes back with the new version.
    Result<Reply> reply = codes::service_unavailable;
    testing::eventually([&] {
        // Calls the client directly because send() records a test failure for an exchange without
        // a reply, and such failures are expected while the service restarts.
        reply = client().exchange_service_message(Command::Status{});
        return reply.has_value() && reply->version == "0.2.36";
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->version, "0.2.36");
    send(Command::ConfirmUpdate{"0.2.36"});
    EXPECT_EQ(service.confirm_update_count(), 1u);
}

TEST_F(FakeServiceTest, ControlRequestsOfTheWrongShapeChangeNothing) {
    // Some of these objects carry a valid new version next to a value of the wrong type. They show
    // that a request is applied as a whole or not at all, since the version checks after the loop
    // still expect the original one.
    const nlohmann::json bad[] = {
        nlohmann::json::array({1}),
        {{"op", 5}},
        {{"op", "settings"}, {"version", "0.9.9"}, {"connectDelayMs", "soon"}},
        {{"op", "settings"}, {"version", "0.9.9"}, {"diagnosticPages", "a"}},
        {{"op", "settings"}, {"updatePhases", {{{"phase", "ready"}, {"percent", 300}}}}},
        {{"op", "fault"}, {"kind", "delay"}, {"delayMs", "x"}},
    };
    for (const auto& request : bad) {
        SCOPED_TRACE(request.dump());
        EXPECT_EQ(service.control(request)["ok"], false);
    }
    EXPECT_EQ(service.settings().version, "0.2.35");
    EXPECT_TRUE(service.settings().update_phases.empty());
    EXPECT_EQ(send(Command::Status{}).version, "0.2.35");
}

TEST_F(FakeServiceTest, StrictReadingAndSecretMasking) {
    service.update([](auto& s) { s.keep_secrets = false; });
    // A request still carrying the export's "version" key is refused and recorded as such.
    PipeConnection raw =
        PipeConnection::connect(config.socket_path, std::chrono::steady_clock::now() + 1s)
            .release_value();
    const std::string body = R"({"operation":"diagnostics","version":"1"})";
    // Writes the little-endian length by hand. Only the lowest byte is filled in, which is enough
    // for this body of 41 bytes but would be wrong from 256 on.
    std::uint8_t length[4] = {static_cast<std::uint8_t>(body.size()), 0, 0, 0};
    ASSERT_TRUE(raw.write_all(length, std::chrono::steady_clock::now() + 1s).has_value());
    ASSERT_TRUE(raw.write_all({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                              std::chrono::steady_clock::now() + 1s)
                    .has_value());
    ASSERT_TRUE(service.wait_for_exchanges(1));
    EXPECT_TRUE(service.exchanges()[0].refused);

    send(start_command());
    ASSERT_TRUE(service.wait_for_exchanges(2));
    // Index 1, because the refused request above is recorded too and takes index 0.
    const FakeExchange start = service.exchanges()[1];
    EXPECT_EQ(start.request_body.find(private_key), std::string::npos);
    // The mask has as many asterisks as the key had characters, so the recorded body keeps its
    // length. The parsed command and the stored last key are emptied as well.
    EXPECT_NE(start.request_body.find(std::string(private_key.size(), '*')), std::string::npos);
    EXPECT_TRUE(std::get<Command::Start>(start.command->variant).private_key.empty());
    EXPECT_TRUE(service.last_private_key().empty());
}

}  // namespace
}  // namespace vpn
