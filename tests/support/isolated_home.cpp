/*
 * Creates a fresh folder tree, points HOME and the XDG variables at it, and removes the tree at
 * the end.
 */
#include "support/isolated_home.h"

#include <cstdlib>
#include <string>

namespace vpn::testing {

void IsolatedHome::SetUp() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "isolated-home-XXXXXX").string();
    // mkdtemp replaces the X's inside this buffer, so it must be writable.
    root_ = mkdtemp(pattern.data());
    for (const char* name : {"home", "data", "config", "cache", "runtime"})
        std::filesystem::create_directories(root_ / name);
    // The XDG rules ask for a runtime folder that only its owner can reach.
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
}

void IsolatedHome::TearDown() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

}  // namespace vpn::testing
