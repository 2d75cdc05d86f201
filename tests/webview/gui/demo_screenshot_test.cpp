// The demo on a display of its own: three windows with their pages, captured from the screen.
// Other GUI tests run side by side on the shared test display, so their windows could cover the
// demo's; a private X server keeps the capture about the demo alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/x_server.h"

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
    if (!vpn::testing::XServer::available())
        GTEST_SKIP() << "needs Xvfb";
    vpn::testing::TempDir dir;
    const std::string ready = (dir / "ready").string();
    const std::string shot = (dir / "shot.png").string();
    // Start the demo, wait (at most 60 s) until every page has finished its bridge checks, capture
    // the screen once the frames are there, then end the demo.
    const auto script = dir / "capture.sh";
    vpn::testing::write_file(
        script, std::string("\"$1\" --ready-file \"$2\" & pid=$!\n") +
                    "for i in $(seq 600); do [ -f \"$2\" ] && break; sleep 0.1; done\n"
                    // Under load the last frames can take a while to reach the
                    // screen: capture until the page colour shows, at most 30 s. The
                    // colour is looked for anywhere: the pages' lists grow by a line a
                    // second, so any one point may by then lie under their text.
                    "end=$(($(date +%s) + 30))\n"
                    "while :; do\n"
                    "  import -window root \"$3\"; status=$?\n"
                    "  [ $status -ne 0 ] && break\n"
                    "  convert \"$3\" -unique-colors txt:- | grep -q '(200,230,255)' && break\n"
                    "  [ $(date +%s) -ge $end ] && break\n"
                    "  sleep 0.2\n"
                    "done\n"
                    "kill $pid; wait $pid\n"
                    "exit $status\n");
    std::string error;
    const auto display = vpn::testing::XServer::start(1920, 1080, error);
    ASSERT_TRUE(display) << error;
    // The server takes local connections without a cookie; the shared display's would not do.
    const std::string command = "env -u XAUTHORITY -u WAYLAND_DISPLAY DISPLAY=" + display->name() +
                                " sh '" + script.string() + "' '" + WEBVIEW_DEMO + "' '" + ready +
                                "' '" + shot + "' >/dev/null 2>&1";
    int captured = std::system(command.c_str());

    ASSERT_TRUE(std::filesystem::exists(ready)) << "the pages never finished their bridge checks";
    ASSERT_EQ(captured, 0);
    // A blank screen has one colour; three rendered pages have text, a background and edges.
    int colours = std::atoi(command_output("convert " + shot + " -format %k info:").c_str());
    EXPECT_GT(colours, 20);
    // The page background colour must be on screen: the style sheet came through the scheme.
    std::string page_colours = command_output("convert " + shot + " -unique-colors txt:-");
    EXPECT_NE(page_colours.find("(200,230,255)"), std::string::npos)
        << "no pixel of the page colour in the capture";
}

}  // namespace
