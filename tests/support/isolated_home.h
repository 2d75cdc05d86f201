#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace vpn::testing {

// Gives the test process its own home and XDG folders for its whole run, so that no web storage
// or desktop setting leaks between runs or into the user's own. Register it once per executable:
// ::testing::AddGlobalTestEnvironment(new IsolatedHome).
class IsolatedHome : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::filesystem::path root_;
};

}  // namespace vpn::testing
