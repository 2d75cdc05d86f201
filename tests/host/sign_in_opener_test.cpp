#include "host/sign_in_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/sign_in.h"
#include "support/eventually.h"
#include "support/fake_launcher.h"
#include "support/fake_operator_api.h"
#include "support/fake_process.h"

namespace vpn {
namespace {

using testing::FakeOperatorApi;
using testing::FakeProcessRunner;
using testing::FakeProgramLauncher;

class SignInOpenerTest : public ::testing::Test {
protected:
    SignInOpenerTest() { cloud.add_user(42, "alice"); }

    // Built from the fixture's one pending sign-in, so the state in the resulting redirect matches
    // when the tests read it back.
    std::string authorize_url() const {
        return build_authorize_url(pending, cloud.endpoints().sign_in_base);
    }

    // Must stay above transport, whose initializer asks the cloud for its transport settings.
    FakeOperatorApi cloud;
    std::shared_ptr<HttpTransport> transport =
        make_curl_transport(cloud.transport_config()).release_value();
    FakeProcessRunner runner;
    const PendingSignIn pending = create_pending_sign_in().release_value();
};

TEST_F(SignInOpenerTest, SecondLaunchCarriesTheRedirectTheClientAccepts) {
    ASSERT_TRUE(follow_sign_in(*transport, runner, authorize_url(), "/opt/client").has_value());
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakeProcessRunner::Kind::Launch);
    ASSERT_EQ(calls[0].request.argv.size(), 2u);
    EXPECT_EQ(calls[0].request.argv[0], "/opt/client");
    // The second launch keeps this process's environment, so it finds the running instance.
    EXPECT_FALSE(calls[0].request.environment.has_value());
    EXPECT_TRUE(read_sign_in_callback(pending, calls[0].request.argv[1]).has_value());
}

TEST_F(SignInOpenerTest, ARefusalIsHandedOverAndAPageThatDoesNotRedirectIsNot) {
    cloud.set_refuse_sign_in(true);
    // A refusal is still a redirect, only with an error in it, so following it succeeds and the
    // second launch has to report the cancellation.
    ASSERT_TRUE(follow_sign_in(*transport, runner, authorize_url(), "/opt/client").has_value());
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(read_sign_in_callback(pending, runner.calls()[0].request.argv[1]).error(),
              codes::cancelled);

    // Without the PKCE challenge the page answers 400.
    const std::string broken = "https://id.test/oidc/authorize?response_type=code&state=x";
    EXPECT_EQ(follow_sign_in(*transport, runner, broken, "/opt/client").error(),
              codes::invalid_response);
    // Still the one launch from the refusal: a page without a redirect starts nothing.
    EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(SignInOpenerTest, LauncherFollowsOnlyTheAuthorizePageOfTheSignInServer) {
    FakeProgramLauncher inner;
    auto launcher =
        make_sign_in_following_launcher(transport, runner, inner, "id.test", "/opt/client");
    // Results above 32 mean success, as with ShellExecute. These three calls miss on the path, the
    // host and the verb in turn, so each must go through to the inner launcher.
    EXPECT_GT(launcher->shell_execute("open", "https://id.test/account", std::nullopt, 1), 32);
    EXPECT_GT(launcher->shell_execute("open", "https://web.test/oidc/authorize", std::nullopt, 1),
              32);
    EXPECT_GT(launcher->shell_execute("runas", "/opt/setup", "--install", 1), 32);
    EXPECT_EQ(inner.calls().size(), 3u);

    EXPECT_GT(launcher->shell_execute("open", authorize_url(), std::nullopt, 1), 32);
    // The follow runs on a thread of its own.
    testing::eventually([&] { return !runner.calls().empty(); });
    // Guards the index below in case the wait ran out with no launch.
    ASSERT_EQ(runner.calls().size(), 1u);
    // Still three: the authorize page was followed and not also opened by the inner launcher.
    EXPECT_EQ(inner.calls().size(), 3u);
    EXPECT_TRUE(read_sign_in_callback(pending, runner.calls()[0].request.argv[1]).has_value());
}

}  // namespace
}  // namespace vpn
