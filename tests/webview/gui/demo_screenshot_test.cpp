// The demo under the test display: three windows with their pages, captured from the screen.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace {

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

TEST(WebviewDemo, ShowsThreeRenderedWindows) {
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (xvfb-run)";
    vpn::testing::TempDir dir;
    auto ready = dir / "ready";
    auto shot = dir / "shot.png";
    std::string ready_arg = ready.string();
    std::vector<char*> argv{const_cast<char*>(WEBVIEW_DEMO), const_cast<char*>("--ready-file"),
                            ready_arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, WEBVIEW_DEMO, nullptr, nullptr, argv.data(), environ), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool was_ready = std::filesystem::exists(ready);
    // Let the last frames reach the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int captured = std::system(("import -window root " + shot.string()).c_str());
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    ASSERT_TRUE(was_ready) << "the pages never finished their bridge checks";
    ASSERT_EQ(captured, 0);
    // A blank screen has one colour; three rendered pages have text, a background and edges.
    int colours =
        std::atoi(command_output("convert " + shot.string() + " -format %k info:").c_str());
    EXPECT_GT(colours, 20);
    // The page background colour must be on screen: the style sheet came through the scheme.
    std::string page_colour = command_output("convert " + shot.string() +
                                             " -crop 1x1+100+300 -format '%[pixel:p{0,0}]' info:");
    EXPECT_NE(page_colour.find("200,230,255"), std::string::npos) << page_colour;
}

}  // namespace
