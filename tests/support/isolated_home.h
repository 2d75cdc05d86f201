#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace vpn::testing {

// Gives a test process its own home and XDG folders, so that no web storage or setting leaks
// between runs or into the user's own. Register once per executable with
// ::testing::AddGlobalTestEnvironment(new IsolatedHome).
class IsolatedHome : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::filesystem::path root_;
};

}  // namespace vpn::testing
