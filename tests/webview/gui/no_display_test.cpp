// Without a display the GTK runtime says so, and the GUI tests skip with that reason instead of
// failing or crashing on a runtime that was never built.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "conformance/harness.h"
#include "webview/errors.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::webview::testing {
namespace {

TEST(GtkRuntime, WithoutADisplayTheBuildSaysSo) {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
        GTEST_SKIP() << "a display is set; GuiTestsSkipWithoutADisplay runs this without one";
    auto runtime = gtk::build_gtk_runtime(test_config(), {});
    ASSERT_TRUE(runtime.is_error());
    EXPECT_EQ(runtime.error(), errors::no_display);
}

TEST(GtkRuntime, GuiTestsSkipWithoutADisplay) {
    // This executable again, with no display of any kind.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + self +
                                "' --gtest_filter='GtkRuntime.WithoutADisplayTheBuildSaysSo:"
                                "Conformance.SizePositionAndDecorationsRoundTrip:GtkPage."
                                "PageSetsItsTitleThroughTheBootstrap' "
                                "2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("[  SKIPPED ] 2 tests"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipped\nno display"), std::string::npos) << out;
}

}  // namespace
}  // namespace vpn::webview::testing
