/*
 * Checks that the production set fills its callbacks and binds its clocks and random source to the
 * system ones, that the fake sleep runs on fake time, and that the operation words line up with
 * the HostOperation enumerators. No host is loaded; the tests call the factories and the word
 * lookups directly.
 */
#include "host/host_dependencies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>

#include "host/host_operation.h"
#include "support/host_fakes.h"

namespace vpn {
namespace {

TEST(HostDependencies, ProductionSetFillsEverySeam) {
    HostDependencies deps = production_host_dependencies();
    EXPECT_TRUE(deps.load.api.save_credentials);
    EXPECT_TRUE(deps.load.api.record_event);
    ASSERT_NE(deps.service_pipe, nullptr);
    EXPECT_EQ(deps.service_pipe->config().socket_path, service_pipe_config_for_build().socket_path);
    EXPECT_EQ(deps.wall, &system_wall_clock());
    EXPECT_EQ(deps.monotonic, &system_monotonic_clock());
    EXPECT_EQ(deps.random, &system_random());
    EXPECT_TRUE(deps.sleep);
    EXPECT_TRUE(deps.start_host_journal);
    EXPECT_TRUE(deps.record_host_event);
    EXPECT_TRUE(deps.flush_host_journal);
    EXPECT_TRUE(deps.collect_host_journal_records);
    EXPECT_TRUE(deps.offer_runtime_record);
    EXPECT_TRUE(deps.scan_network_conflicts);
    EXPECT_TRUE(deps.execute_host_command);
    EXPECT_TRUE(deps.spawn_maintenance_loop);
}

TEST(HostDependencies, FakeSleepMovesBothClocks) {
    testing::FakeHostDependencies fakes;
    auto mono = fakes.monotonic.peek();
    auto wall = fakes.wall.peek_filetime();
    // Returns without real waiting. Both clocks must advance by the same two seconds, or a
    // deadline kept on one would disagree with a time read from the other.
    fakes.dependencies().sleep(std::chrono::seconds(2), {});
    EXPECT_EQ(fakes.monotonic.peek() - mono, std::chrono::seconds(2));
    EXPECT_EQ(fakes.wall.peek_filetime() - wall, 2 * filetime_ticks_per_second);
}

TEST(HostOperation, WordsAreExactAndIndexed) {
    ASSERT_EQ(host_operation_words.size(), 24u);
    // An enumerator's value is also its index in the word table, so a word added or moved in just
    // one of the two fails here.
    for (std::size_t i = 0; i < host_operation_words.size(); ++i) {
        auto op = visit_host_operation(host_operation_words[i]);
        ASSERT_TRUE(op.has_value()) << host_operation_words[i];
        EXPECT_EQ(static_cast<std::size_t>(op.value()), i);
        EXPECT_EQ(host_operation_word(op.value()), host_operation_words[i]);
    }
    EXPECT_EQ(visit_host_operation("status").value(), HostOperation::Status);
    EXPECT_EQ(visit_host_operation("update").value(), HostOperation::Update);
    // Matching is exact: a capital letter or a trailing space is enough to be refused.
    for (std::string_view bad : {"Connect", "connect ", "", "diagnostics", "reportDiagnostics"}) {
        auto op = visit_host_operation(bad);
        ASSERT_TRUE(op.is_error()) << bad;
        EXPECT_EQ(op.error(), codes::invalid_request);
    }
}

}  // namespace
}  // namespace vpn
